// The BIOS video and keyboard services and the DOS console and standard
// handles, on the screen and on keys from the source that the terminal (or a
// test's in-memory console) puts in platform_hooks.
#include "platform/hooks.h"
#include "platform/terminal.h"
#include "platform/terminal/control.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

enum {
    LINE_LIMIT = 127,        // characters of one line of console input, as DOS
    STDIN_BUFFER = 512,
    STDOUT_BUFFER = 1024,
};

// Where the console services go.
struct Console {
    bool stdout_on_screen = true;   // standard output is the screen
    bool stdin_on_keyboard = true;  // standard input is the keyboard
    int key_ahead = -1;             // a key taken early by bios_key_ready
};

// One line of console input being handed out.
struct ConsoleLine {
    char text[LINE_LIMIT + 1];  // the characters and the '\n' that ends them
    size_t length;
    size_t next;                // index of the next character to hand out
};

// Redirected standard input, read in blocks.
struct StdinBlock {
    unsigned char bytes[STDIN_BUFFER];
    size_t count;
    size_t next;
    bool ended;                 // end of input (or a Ctrl-Z) was met
};

static Console console;
static ConsoleLine line;
static StdinBlock stdin_block;

void console_use_keys(KeySource source, bool stdout_on_screen, bool stdin_on_keyboard)
{
    platform_hooks.key_source = source;
    console.stdout_on_screen = stdout_on_screen;
    console.stdin_on_keyboard = stdin_on_keyboard;
    console.key_ahead = -1;
    line.length = line.next = 0;
    stdin_block.count = stdin_block.next = 0;
    stdin_block.ended = false;
}

// ---- Keys ----

// The next key as a BIOS word, waiting at most `timeout_ms` (-1: forever);
// WAIT_GONE when no key will come.
static int wait_key(int timeout_ms)
{
    if (console.key_ahead >= 0) {
        int key = console.key_ahead;
        console.key_ahead = -1;
        return key;
    }
    if (platform_hooks.key_source == nullptr)
        return WAIT_GONE;
    return platform_hooks.key_source(timeout_ms);
}

uint16_t bios_read_key()
{
    int key = wait_key(-1);
    return static_cast<uint16_t>(key < 0 ? static_cast<int>(BIOS_WORD_ESC) : key);
}

// A gone keyboard counts as ready: a read returns ESC at once.
bool bios_key_ready(int timeout_ms)
{
    if (console.key_ahead >= 0)
        return true;
    int key = wait_key(timeout_ms < 0 ? 0 : timeout_ms);
    if (key == WAIT_TIMEOUT)
        return false;
    if (key >= 0)
        console.key_ahead = key;
    return true;
}

int dos_read_char_no_echo()
{
    return bios_read_key() & 0xFF;
}

// ---- Screen ----

void bios_set_video_mode(int)
{
    screen_clear();
}

void bios_set_cursor_position(int row, int column)
{
    screen_set_cursor(row, column);
}

// ---- Standard output ----

static void write_stdout_raw(const char* bytes, size_t count)
{
    while (count > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // a failed write on standard output is ignored
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

void dos_display_char(char c)
{
    if (!console.stdout_on_screen) {
        write_stdout_raw(&c, 1);
        return;
    }
    screen_put(static_cast<unsigned char>(c));
}

void dos_display_string(const char* text)
{
    size_t length = 0;
    while (text[length] != '$' && text[length] != '\0')
        ++length;
    if (!console.stdout_on_screen) {
        write_stdout_raw(text, length);
        return;
    }
    for (size_t i = 0; i < length; ++i)
        screen_put(static_cast<unsigned char>(text[i]));
}

// Redirected: the bytes with CR before each LF, in blocks.
static void write_stdout_text(const char* bytes, size_t count)
{
    char block[STDOUT_BUFFER];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (used + 2 > sizeof block) {
            write_stdout_raw(block, used);
            used = 0;
        }
        if (bytes[i] == '\n')
            block[used++] = '\r';
        block[used++] = bytes[i];
    }
    write_stdout_raw(block, used);
}

void dos_write_stdout(const char* bytes, size_t count)
{
    if (!console.stdout_on_screen) {
        write_stdout_text(bytes, count);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == '\n')
            screen_put('\r');
        screen_put(static_cast<unsigned char>(bytes[i]));
    }
}

// ---- Standard input ----

static void echo(const char* text)
{
    for (; *text != '\0'; ++text)
        screen_put(static_cast<unsigned char>(*text));
}

// Reads one line from the keyboard as DOS's buffered input does: printable
// characters are stored and echoed, Backspace erases the last one, ESC
// starts the line again, Enter ends it; other keys are ignored and a full
// line rings the bell. False at the end of input, the partial line dropped.
static bool read_console_line()
{
    line.length = line.next = 0;
    for (;;) {
        int key = wait_key(-1);
        if (key < 0) {
            line.length = 0;
            return false;
        }
        unsigned char c = key & 0xFF;
        if (c == '\r' || c == '\n') {
            echo("\r\n");
            line.text[line.length++] = '\n';
            return true;
        }
        if (c == '\b') {
            if (line.length > 0) {
                --line.length;
                echo("\b \b");
            }
        } else if (c == 0x1B) {
            echo("\\\r\n");
            line.length = 0;
        } else if (c >= 0x20 && c != 0x7F) {
            char typed[2] = {static_cast<char>(c), '\0'};
            if (line.length == LINE_LIMIT) {
                echo("\a");
            } else {
                line.text[line.length++] = static_cast<char>(c);
                echo(typed);
            }
        }
    }
}

// Redirected: bytes of the stream, CR dropped, a Ctrl-Z ending the text.
static int read_stdin_byte()
{
    for (;;) {
        if (stdin_block.ended)
            return DOS_EOF;
        if (stdin_block.next == stdin_block.count) {
            screen_step_end(STEP_WAIT);  // the read may wait for the user
            ssize_t got = read(STDIN_FILENO, stdin_block.bytes, sizeof stdin_block.bytes);
            if (got < 0 && errno == EINTR)
                continue;
            stdin_block.ended = got <= 0;
            stdin_block.count = got > 0 ? static_cast<size_t>(got) : 0;
            stdin_block.next = 0;
            continue;
        }
        unsigned char c = stdin_block.bytes[stdin_block.next++];
        if (c == 0x1A)
            stdin_block.ended = true;
        else if (c != '\r')
            return c;
    }
}

int dos_read_stdin_char()
{
    if (!console.stdin_on_keyboard)
        return read_stdin_byte();
    if (line.next == line.length && !read_console_line())
        return DOS_EOF;
    return static_cast<unsigned char>(line.text[line.next++]);
}
