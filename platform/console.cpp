// The BIOS video and keyboard services and the DOS console and standard
// handles, on the terminal or on the in-memory console of the tests, whose
// scripted key queue and screen inspection live here too.
#include "platform/internal.h"
#include "platform/keyboard.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/terminal.h"
#include "platform/testing.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

enum {
    KEY_QUEUE_SIZE = 4096,
    LINE_LIMIT = 127,        // characters of one line of console input, as DOS
    STDIN_BUFFER = 512,
    STDOUT_BUFFER = 1024,
};

// Where the console services go.
struct Console {
    bool on_terminal = false;       // the terminal; else the in-memory console
    bool stdout_on_screen = true;   // standard output is the screen
    bool stdin_on_keyboard = true;  // standard input is the keyboard
    int key_ahead = -1;             // a key taken early by bios_key_ready
};

// The scripted keys of the in-memory console, a ring; keys pushed when it is
// full are dropped.
struct KeyQueue {
    uint16_t words[KEY_QUEUE_SIZE];
    size_t head;   // index of the oldest key
    size_t count;  // keys queued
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
static KeyQueue queue;
static void (*key_read_hook)();  // a test's look at the screen at each key read
static ConsoleLine line;
static StdinBlock stdin_block;

static void reset_console(bool on_terminal)
{
    console.on_terminal = on_terminal;
    console.stdout_on_screen = true;
    console.stdin_on_keyboard = true;
    console.key_ahead = -1;
    queue.head = queue.count = 0;
    key_read_hook = nullptr;
    line.length = line.next = 0;
    stdin_block.count = stdin_block.next = 0;
    stdin_block.ended = false;
}

void console_use_terminal(bool stdout_is_terminal, bool stdin_is_terminal)
{
    reset_console(true);
    console.stdout_on_screen = stdout_is_terminal;
    console.stdin_on_keyboard = stdin_is_terminal;
}

void console_begin_memory()
{
    reset_console(false);
    screen_begin(-1, SCREEN_ROWS, true);
}

// ---- Keys ----

// The next key as a BIOS word, waiting at most `timeout_ms` (-1: forever);
// KEY_WAIT_GONE when no key will come.
static int wait_key(int timeout_ms)
{
    if (console.key_ahead >= 0) {
        int key = console.key_ahead;
        console.key_ahead = -1;
        return key;
    }
    if (console.on_terminal)
        return terminal_wait_key(timeout_ms);
    screen_present();
    if (key_read_hook != nullptr)
        key_read_hook();
    if (queue.count == 0)
        return KEY_WAIT_GONE;
    uint16_t word = queue.words[queue.head];
    queue.head = (queue.head + 1) % KEY_QUEUE_SIZE;
    --queue.count;
    return word;
}

uint16_t bios_read_key()
{
    int key = wait_key(-1);
    return static_cast<uint16_t>(key < 0 ? static_cast<int>(BIOS_WORD_ESC) : key);
}

// A gone keyboard counts as ready: a read returns ESC at once.
int bios_key_ready(int timeout_ms)
{
    if (console.key_ahead >= 0)
        return 1;
    int key = wait_key(timeout_ms < 0 ? 0 : timeout_ms);
    if (key == KEY_WAIT_TIMEOUT)
        return 0;
    if (key >= 0)
        console.key_ahead = key;
    return 1;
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
            return -1;
        if (stdin_block.next == stdin_block.count) {
            screen_present();  // the read may wait for the user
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
        return -1;
    return static_cast<unsigned char>(line.text[line.next++]);
}

// ---- The in-memory console's hooks ----

void test_push_bios_key(uint16_t bios_word)
{
    if (queue.count == KEY_QUEUE_SIZE)
        return;
    queue.words[(queue.head + queue.count) % KEY_QUEUE_SIZE] = bios_word;
    ++queue.count;
}

void test_push_key(int key_code)
{
    test_push_bios_key(bios_word_for_key_code(key_code));
}

void test_push_text(const char* text)
{
    for (; *text != '\0'; ++text)
        test_push_key(static_cast<unsigned char>(*text));
}

void test_set_key_read_hook(void (*hook)())
{
    key_read_hook = hook;
}

int test_keys_left()
{
    return static_cast<int>(queue.count) + (console.key_ahead >= 0 ? 1 : 0);
}

unsigned char test_screen_char(int row, int column)
{
    return screen_cell(row, column);
}

int test_cursor_row()
{
    return screen_cursor_row();
}

int test_cursor_column()
{
    return screen_cursor_column();
}

void test_screen_row(int row, char out[81])
{
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
        unsigned char c = screen_cell(row, column);
        out[column] = c == 0 ? ' ' : static_cast<char>(c);
    }
    out[SCREEN_COLUMNS] = '\0';
}

void test_fill_screen(char c)
{
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column)
            screen_store(row, column, static_cast<unsigned char>(c));
}
