// The controlling terminal as screen and keyboard: its type and size, raw
// mode and its restoration, hand-over to the shell on a suspend, the screen
// shown again after a resize or a resume, and key input with the short pause
// that tells ESC from a sequence, after the keys waiting in the keyboard
// buffer (those typed while a child program ran and not read by it).
#include "platform/hooks.h"
#include "platform/number.h"
#include "platform/refusal.h"
#include "platform/terminal/control.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum {
    ESC_DELAY_MS = 25,       // silence after which pending bytes are all there is
    ESC_DELAY_MAX_MS = 10000,
    INPUT_BUFFER = 64,       // at least DECODE_SEQUENCE_MAX
    MESSAGE_MAX = 160,
    CODESET_MAX = 64,        // the longest character set name taken from the locale
    BACKGROUND_LOOK_MS = 500, // how often one whose stop is refused looks
};

// Terminal types that cannot place the cursor, as line editors list them.
static const char* const unaddressable_terminals[] = {"dumb", "cons25", "emacs"};

// The terminal and the modes to give back.
struct Terminal {
    int fd = -1;                          // /dev/tty, or -1 when not taken
    struct termios saved;                 // its modes before we took it
    struct termios raw;                   // the modes we run it in
    volatile sig_atomic_t in_raw_mode;    // our modes are in force
    volatile sig_atomic_t ended;          // handed back for good
    volatile sig_atomic_t away;           // the shell has it (a suspend, or a continue in
                                          //   the background): nothing is sent or set
    bool small;                           // smaller than the screen: a notice shows
    int escape_delay_ms;                  // the pause that ends a sequence
};

// Bytes read from the keyboard and not yet decoded.
struct KeyInput {
    unsigned char pending[INPUT_BUFFER];
    size_t count;
    KeyDecoder decoder;
    bool paused;            // the pause has passed since the last byte came
    long long last_byte_ms; // when the last bytes came
    bool gone;              // end of input or hang-up: no byte will come
    // Keys decoded and not yet read (typed while a child program ran and
    // not read by it), which come before anything typed since.
    KeyBuffer buffer;
};

static Terminal terminal;
static KeyInput input;

// ---- Start-up ----

static size_t append_text(char* out, size_t length, const char* text)
{
    while (*text != '\0' && length < MESSAGE_MAX - 1)
        out[length++] = *text++;
    return length;
}

static size_t append_number(char* out, size_t length, unsigned number)
{
    char digits[NUMBER_TEXT_MAX + 1];
    digits[format_number(digits, number)] = '\0';
    return append_text(out, length, digits);
}

// One line on standard error; the caller goes on without a terminal. The
// size is named when `with_size` is set, even a size of 0 x 0 (a terminal
// that reports none). Each refusal fits REFUSAL_LINE_MAX with sizes of up
// to five digits, the most a terminal reports.
static int refuse(const char* first, bool with_size, unsigned columns, unsigned rows,
                  const char* last)
{
    char line[MESSAGE_MAX];
    size_t length = append_text(line, 0, first);
    if (with_size) {
        length = append_number(line, length, columns);
        length = append_text(line, length, " columns x ");
        length = append_number(line, length, rows);
        length = append_text(line, length, " rows");
    }
    line[length] = '\0';
    refusal_write(line, "", last);
    if (terminal.fd >= 0)
        close(terminal.fd);
    terminal.fd = -1;
    return -1;
}

static void make_raw_modes()
{
    terminal.raw = terminal.saved;
    terminal.raw.c_iflag &= ~(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
    terminal.raw.c_oflag &= ~OPOST;
    terminal.raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    terminal.raw.c_cflag |= CS8;
    terminal.raw.c_cc[VMIN] = 1;
    terminal.raw.c_cc[VTIME] = 0;
}

// Whether `fd` is this session's controlling terminal, the one /dev/tty
// names. (The descriptor of /dev/tty itself stats as /dev/tty, not as the
// device behind it, so comparing inodes would not tell.)
static bool is_controlling_terminal(int fd, pid_t session)
{
    return session > 0 && tcgetsid(fd) == session;  // fails on anything but a terminal
}

static bool terminal_takes_utf8()
{
    return locale_names_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

// Where the terminal does not take UTF-8, the glyphs go out, and typed text
// comes in, in the locale's own character set: its tables are made now,
// before anything is shown or read.
static void begin_narrow_glyphs()
{
    char codeset[CODESET_MAX];
    locale_codeset(codeset, sizeof codeset);
    cp437_begin_narrow(codeset);
}

static void reset_input()
{
    input.count = 0;
    key_decoder_reset(&input.decoder);
    input.paused = false;
    input.last_byte_ms = 0;
    input.gone = false;
    key_buffer_clear(&input.buffer);
}

// The terminal's type from TERM, when it is one that cannot place the
// cursor; null otherwise. An unset TERM is taken as a VT100.
static const char* unaddressable_type()
{
    const char* type = std::getenv("TERM");
    if (type == nullptr)
        return nullptr;
    for (const char* name : unaddressable_terminals)
        if (std::strcmp(type, name) == 0)
            return name;
    return nullptr;
}

// ESCDELAY in milliseconds, as curses reads it; the default when it is not
// a plain number.
static int escape_delay()
{
    const char* text = std::getenv("ESCDELAY");
    if (text == nullptr || *text == '\0')
        return ESC_DELAY_MS;
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return ESC_DELAY_MS;
        if (value <= ESC_DELAY_MAX_MS)
            value = value * 10 + (*text - '0');
    }
    return value > ESC_DELAY_MAX_MS ? ESC_DELAY_MAX_MS : static_cast<int>(value);
}

static bool too_small(const struct winsize& size)
{
    return size.ws_col < SCREEN_COLUMNS || size.ws_row < SCREEN_ROWS;
}

static void terminal_stop();
static int terminal_wait_key(int timeout_ms);
static long long monotonic_ms();

int terminal_begin()
{
    signals_begin();
    platform_hooks.end_terminal = terminal_end;
    platform_hooks.stop_terminal = terminal_stop;
    reset_input();
    terminal.ended = 0;
    terminal.away = 0;
    terminal.small = false;
    terminal.escape_delay_ms = escape_delay();
    terminal.fd = -1;
    if (const char* type = unaddressable_type()) {
        char first[MESSAGE_MAX];
        size_t length = append_text(first, 0, "a terminal of type ");
        length = append_text(first, length, type);
        first[length] = '\0';
        return refuse(first, false, 0, 0, " cannot place the cursor");
    }
    terminal.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0)
        return refuse("no terminal (/dev/tty cannot be opened); it needs one of 80 x 25",
                      false, 0, 0, "");
    struct winsize size;
    if (tcgetattr(terminal.fd, &terminal.saved) != 0 || ioctl(terminal.fd, TIOCGWINSZ, &size) != 0)
        return refuse("/dev/tty is not a terminal; it needs one of 80 x 25", false, 0, 0, "");
    if (too_small(size))
        return refuse("a terminal of ", true, size.ws_col, size.ws_row,
                      "; it needs 80 x 25 or more");
    make_raw_modes();
    if (tcsetattr(terminal.fd, TCSANOW, &terminal.raw) != 0)
        return refuse("the terminal's modes cannot be set", false, 0, 0, "");
    terminal.in_raw_mode = 1;
    pid_t session = getsid(0);
    console_use_keys(terminal_wait_key, is_controlling_terminal(STDOUT_FILENO, session),
                     is_controlling_terminal(STDIN_FILENO, session));
    bool utf8 = terminal_takes_utf8();
    if (!utf8) {
        begin_narrow_glyphs();
        input.decoder.narrow = cp437_narrow_keys();
    }
    screen_begin(terminal.fd, size.ws_row, utf8);
    return 0;
}

// ---- Resize and resume ----

// The one line a terminal too small for the screen shows.
static void show_size_notice(const struct winsize& size)
{
    char line[MESSAGE_MAX];
    size_t length = append_text(line, 0, "terminal ");
    length = append_number(line, length, size.ws_col);
    length = append_text(line, length, " x ");
    length = append_number(line, length, size.ws_row);
    length = append_text(line, length, ", needs 80 x 25; ESC leaves");
    line[length] = '\0';
    screen_show_notice(line, size.ws_col);
}

// Shows the screen again for the terminal's size now, or the notice while
// it is too small.
static void fit_screen()
{
    struct winsize size;
    if (ioctl(terminal.fd, TIOCGWINSZ, &size) != 0)
        return;
    if (too_small(size)) {
        terminal.small = true;
        show_size_notice(size);
        return;
    }
    terminal.small = false;
    screen_repaint(size.ws_row);
}

// Whether another process group holds the terminal: the shell, or a job
// in the foreground while this one runs in the background. A terminal that
// answers nothing (hung up) counts as ours, so that its end is read.
static bool in_background()
{
    pid_t group = tcgetpgrp(terminal.fd);
    return group > 0 && group != getpgrp();
}

// A resume takes the terminal back, since the shell has had it, but only in
// the foreground: a continue in the background (bg, or the kill of a
// stopped job, which sends its signal with a continue) leaves the terminal
// to the shell, and what came with it is let in first. After a resize
// nothing shown is trusted, and after a resume anything may have been
// written meanwhile.
static void take_signals()
{
    bool continued = signals_take_continued();
    if (terminal.ended)
        return;
    if (continued) {
        signals_let_through();
        signals_take_continued();  // the continue itself, held until now
        if (in_background())
            terminal.away = 1;
    }
    if (terminal.away) {
        if (in_background())
            return;  // a resize waits too
        terminal.away = 0;
        continued = true;
    }
    if (continued) {
        tcsetattr(terminal.fd, TCSANOW, &terminal.raw);
        terminal.in_raw_mode = 1;
    }
    bool resized = signals_take_resized();
    if (continued || resized)
        fit_screen();
}

// ---- A child program's terminal ----

int terminal_descriptor()
{
    return terminal.ended || terminal.away ? -1 : terminal.fd;
}

const struct termios* terminal_user_modes()
{
    return terminal.fd >= 0 ? &terminal.saved : nullptr;
}

void terminal_take_signals()
{
    if (terminal.fd >= 0)
        take_signals();
}

int terminal_escape_delay_ms()
{
    return terminal.escape_delay_ms;
}

long long terminal_clock_ms()
{
    return monotonic_ms();
}

KeyBuffer* terminal_key_buffer()
{
    return &input.buffer;
}

void terminal_keep_undecided(const unsigned char* bytes, size_t count)
{
    if (count > INPUT_BUFFER - input.count)
        count = INPUT_BUFFER - input.count;
    if (count == 0)
        return;
    std::memcpy(input.pending + input.count, bytes, count);
    input.count += count;
    input.last_byte_ms = monotonic_ms();
    input.paused = false;
}

// The oldest key of the keyboard buffer, taken from it; DECODE_NONE when it
// is empty.
static int take_buffered_key()
{
    if (key_buffer_count(&input.buffer) == 0)
        return DECODE_NONE;
    int key = key_buffer_at(&input.buffer, 0)->word;
    key_buffer_drop(&input.buffer, 1);
    return key;
}

// ---- Hand-over ----

// Also the path of a terminating signal, which comes only in a wait, when
// the writer's state is whole. A resize that came while the screen was not
// shown (a rewrite) is painted first; a terminal the shell has is left as
// it is.
void terminal_end()
{
    if (terminal.fd < 0 || terminal.ended)
        return;
    terminal.ended = 1;
    if (terminal.away)
        return;
    if (signals_take_resized() || signals_resize_held())
        fit_screen();
    screen_step_end(STEP_END);
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    terminal.in_raw_mode = 0;
}

// On a suspend: restores the terminal's modes and scroll region and puts the
// cursor on the screen's last row; the next key wait takes it back. Only
// async-signal-safe calls: the suspend's handler is the caller.
static void terminal_stop()
{
    if (terminal.fd < 0 || terminal.ended || terminal.away || !terminal.in_raw_mode)
        return;
    char bytes[32];
    size_t length = screen_format_suspend(bytes, sizeof bytes);
    if (length > 0) {
        ssize_t ignored = write(terminal.fd, bytes, length);
        (void)ignored;
    }
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    terminal.in_raw_mode = 0;
    terminal.away = 1;
}

// ---- Keys ----

// In the background the terminal is the shell's: the process stops there as
// a terminal program does that wants it (the shell's fg continues a stopped
// job, not a running one). Where a stop is refused (an orphaned process
// group) it looks again now and then. What came meanwhile is let in.
static void stop_until_foreground()
{
    raise(SIGTTOU);
    signals_let_through();
    if (in_background())
        signals_pause(BACKGROUND_LOOK_MS);
}

static long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Decodes what is pending; a key, or DECODE_NONE when more bytes are needed.
static int decode_pending()
{
    for (;;) {
        int key = DECODE_NONE;
        size_t used = decode_key(&input.decoder, input.pending, input.count,
                                 input.paused || input.gone, &key);
        std::memmove(input.pending, input.pending + used, input.count - used);
        input.count -= used;
        if (key != DECODE_NONE)
            return key;
        if (used == 0)
            return DECODE_NONE;
    }
}

// Reads what the terminal has; notes the end of input.
static void read_bytes()
{
    ssize_t got = read(terminal.fd, input.pending + input.count, INPUT_BUFFER - input.count);
    if (got > 0) {
        input.count += static_cast<size_t>(got);
        input.last_byte_ms = monotonic_ms();
        input.paused = false;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        input.gone = true;
        signals_let_through();  // the hang-up's SIGHUP ends the process now
    }
}

// When the next wait ends: at the pause after pending bytes, at the
// deadline, whichever is first; -1 for never.
static long long wake_time(long long deadline)
{
    bool deciding = input.count > 0 || key_decoder_in_sequence(&input.decoder);
    long long wake = deciding ? input.last_byte_ms + terminal.escape_delay_ms : -1;
    if (deadline >= 0 && (wake < 0 || deadline < wake))
        wake = deadline;
    return wake;
}

// While the terminal is too small, ESC still leaves and every other key is
// dropped: nothing is acted on unseen. The console services' source of keys.
static int terminal_wait_key(int timeout_ms)
{
    if (terminal.fd < 0)
        return WAIT_GONE;
    long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        take_signals();
        if (terminal.away) {
            stop_until_foreground();
            continue;
        }
        int key = take_buffered_key();
        if (key == DECODE_NONE)
            key = decode_pending();
        if (key != DECODE_NONE && (!terminal.small || key == BIOS_WORD_ESC))
            return key;
        if (key != DECODE_NONE)
            continue;
        if (input.gone)
            return WAIT_GONE;
        long long wake = wake_time(deadline);
        long long now = monotonic_ms();
        int wait = wake < 0 ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        if (wait != 0)
            screen_step_end(STEP_WAIT);
        int answer = signals_wait_readable(terminal.fd, wait);
        if (answer > 0) {
            read_bytes();
        } else if (answer == 0) {
            now = monotonic_ms();
            bool deciding = input.count > 0 || key_decoder_in_sequence(&input.decoder);
            if (deciding && now >= input.last_byte_ms + terminal.escape_delay_ms)
                input.paused = true;
            else if (deadline >= 0 && now >= deadline)
                return WAIT_TIMEOUT;
        } else if (errno != EINTR) {
            input.gone = true;
        }
    }
}
