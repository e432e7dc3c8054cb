// The controlling terminal as screen and keyboard: its size, raw mode and
// its restoration (also on SIGTERM and SIGHUP), hand-over to child programs,
// and key input with the short pause that tells ESC from a sequence.
#include "platform/internal.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum {
    ESC_PAUSE_MS = 25,    // silence after which pending bytes are all there is
    KEY_BUFFER = 64,      // at least KEY_SEQUENCE_MAX
    MESSAGE_MAX = 160,
};

// The terminal and the modes to give back.
struct Terminal {
    int fd = -1;                          // /dev/tty, or -1 when not taken
    struct termios saved;                 // its modes before we took it
    struct termios raw;                   // the modes we run it in
    volatile sig_atomic_t in_raw_mode;    // our modes are in force
    volatile sig_atomic_t ended;          // handed back for good
};

// Bytes read from the keyboard and not yet decoded.
struct KeyInput {
    unsigned char pending[KEY_BUFFER];
    size_t count;
    KeyDecoder decoder;
    bool paused;            // the pause has passed since the last byte came
    long long last_byte_ms; // when the last bytes came
    bool gone;              // end of input or hang-up: no byte will come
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
    char digits[12];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0 && length < MESSAGE_MAX - 1)
        out[length++] = digits[--count];
    return length;
}

// One line on standard error; the caller goes on without a terminal. The
// size is named when `with_size` is set, even a size of 0 x 0 (a terminal
// that reports none).
static int refuse(const char* first, bool with_size, unsigned columns, unsigned rows,
                  const char* last)
{
    char line[MESSAGE_MAX];
    size_t length = append_text(line, 0, "treld-start: ");
    length = append_text(line, length, first);
    if (with_size) {
        length = append_number(line, length, columns);
        length = append_text(line, length, " columns x ");
        length = append_number(line, length, rows);
        length = append_text(line, length, " rows");
    }
    length = append_text(line, length, last);
    line[length++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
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

static void on_terminate(int)
{
    terminal_end();
    _exit(0);
}

// A write to a closed pipe then fails with EPIPE, which the output services
// ignore, instead of ending the process with the terminal still raw. A
// handler, unlike SIG_IGN, is not inherited by a child program.
static void on_broken_pipe(int)
{
}

static void install_signal_handlers()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigfillset(&action.sa_mask);
    action.sa_handler = on_terminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    action.sa_handler = on_broken_pipe;
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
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

static void reset_input()
{
    input.count = 0;
    key_decoder_reset(&input.decoder);
    input.paused = false;
    input.last_byte_ms = 0;
    input.gone = false;
}

int terminal_begin()
{
    reset_input();
    terminal.ended = 0;
    terminal.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0)
        return refuse("no terminal (/dev/tty cannot be opened)", false, 0, 0,
                      "; it needs a terminal of at least 80 columns x 25 rows");
    struct winsize size;
    if (tcgetattr(terminal.fd, &terminal.saved) != 0 || ioctl(terminal.fd, TIOCGWINSZ, &size) != 0)
        return refuse("/dev/tty is not a terminal", false, 0, 0,
                      "; it needs a terminal of at least 80 columns x 25 rows");
    if (size.ws_col < SCREEN_COLUMNS || size.ws_row < SCREEN_ROWS)
        return refuse("the terminal is ", true, size.ws_col, size.ws_row,
                      "; it needs at least 80 columns x 25 rows");
    make_raw_modes();
    if (tcsetattr(terminal.fd, TCSANOW, &terminal.raw) != 0)
        return refuse("the terminal's modes cannot be set", false, 0, 0, "");
    terminal.in_raw_mode = 1;
    install_signal_handlers();
    pid_t session = getsid(0);
    console_use_terminal(is_controlling_terminal(STDOUT_FILENO, session),
                         is_controlling_terminal(STDIN_FILENO, session));
    screen_begin(terminal.fd, size.ws_row, terminal_takes_utf8());
    return 0;
}

// ---- Hand-over ----

void terminal_suspend()
{
    if (terminal.fd < 0 || !terminal.in_raw_mode)
        return;
    screen_release();
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    terminal.in_raw_mode = 0;
}

void terminal_resume()
{
    if (terminal.fd < 0 || terminal.ended || terminal.in_raw_mode)
        return;
    tcsetattr(terminal.fd, TCSANOW, &terminal.raw);
    terminal.in_raw_mode = 1;
    screen_forget();
}

// Only async-signal-safe calls: a signal handler may be the caller.
void terminal_end()
{
    if (terminal.fd < 0 || terminal.ended)
        return;
    terminal.ended = 1;
    if (!terminal.in_raw_mode)
        return;  // a child has the terminal, in its normal modes
    char bytes[32];
    size_t length = screen_format_restore(bytes, sizeof bytes);
    if (length > 0) {
        ssize_t ignored = write(terminal.fd, bytes, length);
        (void)ignored;
    }
    tcsetattr(terminal.fd, TCSANOW, &terminal.saved);
    terminal.in_raw_mode = 0;
}

// ---- Keys ----

static long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Decodes what is pending; a key, or KEY_NONE when more bytes are needed.
static int decode_pending()
{
    for (;;) {
        int key = KEY_NONE;
        size_t used = decode_key(&input.decoder, input.pending, input.count,
                                 input.paused || input.gone, &key);
        std::memmove(input.pending, input.pending + used, input.count - used);
        input.count -= used;
        if (key != KEY_NONE)
            return key;
        if (used == 0)
            return KEY_NONE;
    }
}

// Reads what the terminal has; notes the end of input.
static void read_bytes()
{
    ssize_t got = read(terminal.fd, input.pending + input.count, KEY_BUFFER - input.count);
    if (got > 0) {
        input.count += static_cast<size_t>(got);
        input.last_byte_ms = monotonic_ms();
        input.paused = false;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        input.gone = true;
    }
}

// When the next wait ends: at the pause after pending bytes, at the
// deadline, whichever is first; -1 for never.
static long long wake_time(long long deadline)
{
    bool deciding = input.count > 0 || key_decoder_in_sequence(&input.decoder);
    long long wake = deciding ? input.last_byte_ms + ESC_PAUSE_MS : -1;
    if (deadline >= 0 && (wake < 0 || deadline < wake))
        wake = deadline;
    return wake;
}

int terminal_wait_key(int timeout_ms)
{
    if (terminal.fd < 0)
        return KEY_WAIT_GONE;
    long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
    for (;;) {
        int key = decode_pending();
        if (key != KEY_NONE)
            return key;
        if (input.gone)
            return KEY_WAIT_GONE;
        long long wake = wake_time(deadline);
        long long now = monotonic_ms();
        int wait = wake < 0 ? -1 : static_cast<int>(wake > now ? wake - now : 0);
        if (wait != 0)
            screen_show_cursor();
        struct pollfd ready = {terminal.fd, POLLIN, 0};
        int answer = poll(&ready, 1, wait);
        if (answer > 0) {
            read_bytes();
        } else if (answer == 0) {
            now = monotonic_ms();
            bool deciding = input.count > 0 || key_decoder_in_sequence(&input.decoder);
            if (deciding && now >= input.last_byte_ms + ESC_PAUSE_MS)
                input.paused = true;
            else if (deadline >= 0 && now >= deadline)
                return KEY_WAIT_TIMEOUT;
        } else if (errno != EINTR) {
            input.gone = true;
        }
    }
}
