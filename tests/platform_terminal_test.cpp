// The real terminal path on a pseudo-terminal: refusing a missing or small
// terminal, raw mode and its restoration (at the end, on SIGTERM), keys read
// through the pause, hang-up, and the standard handles.
#include "platform/host.h"
#include "platform/terminal.h"
#include "platform/terminal/control.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// A child process with a pseudo-terminal as its controlling terminal.
struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    int slave = -1;   // kept open here so the terminal's modes can be read
    int report = -1;  // what the child reports (key words, lines)
    int error = -1;   // its standard error
};

enum StdoutTo { STDOUT_TERMINAL, STDOUT_PIPE };

// Runs `body` in a child whose controlling terminal is a new pty of the size
// given; `stdout_pipe` receives its standard output when not the terminal.
PtyChild start_child(unsigned short columns, unsigned short rows, StdoutTo out,
                     void (*body)(int report_fd), int* stdout_pipe = nullptr)
{
    PtyChild child;
    struct winsize size = {rows, columns, 0, 0};
    int report[2], error[2], output[2];
    if (openpty(&child.master, &child.slave, nullptr, nullptr, &size) != 0 || pipe(report) != 0 ||
        pipe(error) != 0 || pipe(output) != 0)
        return child;
    child.pid = fork();
    if (child.pid == 0) {
        setsid();
        ioctl(child.slave, TIOCSCTTY, 0);
        dup2(child.slave, 0);
        dup2(out == STDOUT_TERMINAL ? child.slave : output[1], 1);
        dup2(error[1], 2);
        for (int fd : {child.master, child.slave, report[0], error[0], error[1], output[0], output[1]})
            close(fd);
        body(report[1]);
        _exit(0);
    }
    close(report[1]);
    close(error[1]);
    close(output[1]);
    child.report = report[0];
    child.error = error[0];
    if (stdout_pipe != nullptr)
        *stdout_pipe = output[0];
    else
        close(output[0]);
    return child;
}

// Reads `fd` until `wanted` has come (or wait_limit_ms() has passed); returns
// all read.
std::string read_until(int fd, const std::string& wanted)
{
    std::string got;
    for (long long end = now_ms() + wait_limit_ms(); now_ms() < end && got.find(wanted) == std::string::npos;) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        char bytes[4096];
        ssize_t n = read(fd, bytes, sizeof bytes);
        if (n <= 0)
            break;
        got.append(bytes, static_cast<size_t>(n));
    }
    return got;
}

// The child's exit status; a child still running after wait_limit_ms() is
// killed and gives -1, so that a fault cannot hang the suite.
int wait_status(pid_t pid)
{
    int status = -1;
    for (long long end = now_ms() + wait_limit_ms(); now_ms() < end;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

void send(int fd, const char* bytes)
{
    ssize_t ignored = write(fd, bytes, std::strlen(bytes));
    (void)ignored;
}

void report_text(int fd, const std::string& text)
{
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
}

bool raw_mode(int slave)
{
    struct termios modes;
    tcgetattr(slave, &modes);
    return (modes.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (modes.c_oflag & OPOST) == 0;
}

void close_child(PtyChild& child)
{
    for (int fd : {child.master, child.slave, child.report, child.error})
        if (fd >= 0)
            close(fd);
}

// ---- Refusals ----

void begin_and_report(int report_fd)
{
    report_text(report_fd, terminal_begin() == 0 ? "began" : "refused");
}

struct SmallTerminalCase {
    const char* what;
    unsigned short columns, rows;
    const char* line;
};

const SmallTerminalCase SMALL_TERMINAL_CASES[] = {
    {"70 x 20", 70, 20, "treld-start: a terminal of 70 columns x 20 rows; it needs 80 x 25 or more\n"},
    // A pseudo-terminal whose size was never set reports 0 x 0.
    {"size never set", 0, 0, "treld-start: a terminal of 0 columns x 0 rows; it needs 80 x 25 or more\n"},
    // The longest such line still fits an 80-column terminal unwrapped.
    {"the longest line", 65535, 24,
     "treld-start: a terminal of 65535 columns x 24 rows; it needs 80 x 25 or more\n"},
};

class SmallTerminal : public testing::TestWithParam<SmallTerminalCase> {};

TEST_P(SmallTerminal, IsRefusedWithOneLine)
{
    const SmallTerminalCase& c = GetParam();
    PtyChild child = start_child(c.columns, c.rows, STDOUT_TERMINAL, begin_and_report);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_status(child.pid), 0);
    EXPECT_EQ(read_until(child.report, "refused"), "refused");
    EXPECT_EQ(read_until(child.error, "\n"), c.line);
    EXPECT_FALSE(raw_mode(child.slave));
    close_child(child);
}

INSTANTIATE_TEST_SUITE_P(TerminalBegin, SmallTerminal, testing::ValuesIn(SMALL_TERMINAL_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST(TerminalBegin, NoTerminalIsRefusedWithOneLine)
{
    int error[2];
    ASSERT_EQ(pipe(error), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a new session has no controlling terminal
        dup2(error[1], 2);
        _exit(terminal_begin() == -1 ? 0 : 1);
    }
    close(error[1]);
    EXPECT_EQ(wait_status(pid), 0);
    std::string line = read_until(error[0], "\n");
    EXPECT_EQ(line.rfind("treld-start: no terminal", 0), 0u) << line;
    EXPECT_EQ(line, "treld-start: no terminal (/dev/tty cannot be opened); it needs one of 80 x 25\n");
    close(error[0]);
}

// ---- Keys and modes ----

// The key word of Ctrl-C, which ends show_text_then_read_keys.
const uint16_t CTRL_C_KEY = 0x2E03;

// Well within the 25 ms pause after an ESC that the program takes when
// ESCDELAY does not set one.
const long long WITHIN_THE_PAUSE_MS = 15;

void show_text_then_read_keys(int report_fd)
{
    if (terminal_begin() != 0)
        _exit(1);
    bios_set_video_mode(2);
    dos_write_stdout("Hi", 2);
    for (uint16_t word = 0; word != CTRL_C_KEY;) {
        word = bios_read_key();
        report_text(report_fd, std::string(reinterpret_cast<char*>(&word), sizeof word));
    }
    dos_exit(0);
}

// The key words a child reported, `count` of them or fewer after
// wait_limit_ms().
std::vector<uint16_t> read_words(int fd, size_t count)
{
    std::string bytes;
    for (long long end = now_ms() + wait_limit_ms(); now_ms() < end && bytes.size() < 2 * count;) {
        struct pollfd ready = {fd, POLLIN, 0};
        char chunk[64];
        ssize_t n = poll(&ready, 1, 50) > 0 ? read(fd, chunk, sizeof chunk) : 0;
        if (n > 0)
            bytes.append(chunk, static_cast<size_t>(n));
    }
    std::vector<uint16_t> words(bytes.size() / 2);
    std::memcpy(words.data(), bytes.data(), words.size() * 2);
    return words;
}

TEST(TerminalKeys, RawModeKeysThroughThePauseAndRestoredModes)
{
    PtyChild child = start_child(80, 25, STDOUT_TERMINAL, show_text_then_read_keys);
    ASSERT_GT(child.pid, 0);
    std::string shown = read_until(child.master, "Hi");
    EXPECT_NE(shown.find("\x1b[2J\x1b[HHi"), std::string::npos) << "standard output on the screen";
    EXPECT_TRUE(raw_mode(child.slave));
    // Each key is read back before the next is sent, so that the pause, and
    // not how soon either process runs, decides how the bytes are read.
    send(child.master, "\x1b[A");
    EXPECT_EQ(read_words(child.report, 1), (std::vector<uint16_t>{0x4800}));
    send(child.master, "\x1b");
    EXPECT_EQ(read_words(child.report, 1), (std::vector<uint16_t>{0x011B})) << "ESC alone after the pause";
    // The rest of a sequence 2 ms after its ESC, within the pause: one key.
    // A try in which this process was held between its two writes for as
    // long as the pause says nothing, and is made again.
    std::vector<uint16_t> joined;
    for (int attempt = 0; attempt < 3; ++attempt) {
        long long sent = now_ms();
        send(child.master, "\x1b");
        usleep(2 * 1000);
        send(child.master, "[B");
        long long gap = now_ms() - sent;
        joined = read_words(child.report, 1);
        if (joined == std::vector<uint16_t>{0x5000} || gap < WITHIN_THE_PAUSE_MS)
            break;
        read_words(child.report, 2);  // what the split sequence gave: '[' and 'B'
    }
    EXPECT_EQ(joined, (std::vector<uint16_t>{0x5000})) << "a sequence split within the pause";
    send(child.master, "\x03");
    EXPECT_EQ(read_words(child.report, 1), (std::vector<uint16_t>{CTRL_C_KEY}));
    EXPECT_EQ(wait_status(child.pid), 0);
    EXPECT_FALSE(raw_mode(child.slave));
    close_child(child);
}

// ESCDELAY of 2 s: an ESC that the rest of a key's sequence follows 200 ms
// later is still that key; an ESC alone is ESC once the 2 s have passed.
void read_keys_with_a_long_escape_delay(int report_fd)
{
    setenv("ESCDELAY", "2000", 1);
    show_text_then_read_keys(report_fd);
}

TEST(TerminalKeys, EscapeDelayComesFromEscdelay)
{
    PtyChild child = start_child(80, 25, STDOUT_TERMINAL, read_keys_with_a_long_escape_delay);
    ASSERT_GT(child.pid, 0);
    read_until(child.master, "Hi");
    send(child.master, "\x1b");
    usleep(200 * 1000);
    send(child.master, "[A");
    EXPECT_EQ(read_words(child.report, 1), (std::vector<uint16_t>{0x4800}));
    send(child.master, "\x1b");
    EXPECT_EQ(read_words(child.report, 1), (std::vector<uint16_t>{0x011B}));
    send(child.master, "ab\x03");
    EXPECT_EQ(read_words(child.report, 3), (std::vector<uint16_t>{0x1E61, 0x3062, CTRL_C_KEY}));
    EXPECT_EQ(wait_status(child.pid), 0);
    close_child(child);
}

void report_two_keys(int report_fd)
{
    if (terminal_begin() != 0)
        _exit(1);
    report_text(report_fd, "ready");
    for (int i = 0; i < 2; ++i) {
        uint16_t word = bios_read_key();
        report_text(report_fd, std::string(reinterpret_cast<char*>(&word), sizeof word));
    }
    _exit(3);
}

// Without the hang-up signal, the reads meet the end of input.
void report_two_keys_without_sighup(int report_fd)
{
    sigset_t hang_up;
    sigemptyset(&hang_up);
    sigaddset(&hang_up, SIGHUP);
    sigprocmask(SIG_BLOCK, &hang_up, nullptr);
    report_two_keys(report_fd);
}

void hang_up(PtyChild& child)
{
    close(child.master);
    close(child.slave);
    child.master = child.slave = -1;
}

TEST(TerminalKeys, EndOfInputGivesEscOnEveryRead)
{
    PtyChild child = start_child(80, 25, STDOUT_TERMINAL, report_two_keys_without_sighup);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_until(child.report, "ready"), "ready");
    hang_up(child);
    EXPECT_EQ(read_words(child.report, 2), (std::vector<uint16_t>{0x011B, 0x011B}));
    EXPECT_EQ(wait_status(child.pid), 3);
    close_child(child);
}

// The kernel wakes a reader of the terminal before it sends the hang-up
// signal, so a key wait may meet the end of input first (EndOfInputGivesEscOnEveryRead
// shows what it then gives). This one waits, with the held signals let in, on
// a pipe that never becomes readable: only the signal can end it.
void wait_for_a_signal(int report_fd)
{
    int never[2];
    if (terminal_begin() != 0 || pipe(never) != 0)
        _exit(1);
    report_text(report_fd, "ready");
    signals_wait_readable(never[0], -1);
    _exit(3);
}

TEST(TerminalKeys, HangUpEndsTheProcessWithStatusZero)
{
    PtyChild child = start_child(80, 25, STDOUT_TERMINAL, wait_for_a_signal);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_until(child.report, "ready"), "ready");
    hang_up(child);
    EXPECT_EQ(wait_status(child.pid), 0);
    close_child(child);
}

TEST(TerminalKeys, SigtermRestoresTheTerminal)
{
    PtyChild child = start_child(80, 30, STDOUT_TERMINAL, report_two_keys);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_until(child.report, "ready"), "ready");
    EXPECT_EQ(read_until(child.master, "\x1b[1;25r"), "\x1b[1;25r") << "a scroll region on a tall terminal";
    EXPECT_TRUE(raw_mode(child.slave));
    kill(child.pid, SIGTERM);
    EXPECT_EQ(wait_status(child.pid), 0);
    EXPECT_FALSE(raw_mode(child.slave));
    EXPECT_EQ(read_until(child.master, "\x1b[r"), "\x1b[r") << "region lifted, which homes the cursor where it was";
    close_child(child);
}

// ---- Standard handles ----

void write_redirected(int)
{
    if (terminal_begin() != 0)
        _exit(1);
    dos_write_stdout("a\nb", 3);
    dos_display_char('\n');
    dos_display_string("c\x1b$d");
    dos_exit(0);
}

TEST(StandardHandles, RedirectedOutputGetsTheBytesAsDosSendsThem)
{
    int output = -1;
    PtyChild child = start_child(80, 25, STDOUT_PIPE, write_redirected, &output);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(wait_status(child.pid), 0);
    EXPECT_EQ(read_until(output, "c\x1b"), "a\r\nb\nc\x1b");
    close(output);
    close_child(child);
}

void read_a_line(int report_fd)
{
    if (terminal_begin() != 0)
        _exit(1);
    report_text(report_fd, "ready");
    std::string got;
    for (int c = dos_read_stdin_char(); c != '\n' && c != -1; c = dos_read_stdin_char())
        got += static_cast<char>(c);
    report_text(report_fd, "[" + got + "]");
    dos_exit(0);
}

TEST(StandardHandles, TerminalLineInputEchoesAndEdits)
{
    PtyChild child = start_child(80, 25, STDOUT_TERMINAL, read_a_line);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(read_until(child.report, "ready"), "ready");
    // Each key is its own step here, so each echo shows as it is typed.
    send(child.master, "ab");
    std::string echoed = read_until(child.master, "ab");
    send(child.master, "\x7f");
    echoed += read_until(child.master, "\b \b");
    send(child.master, "c\r");
    EXPECT_EQ(read_until(child.report, "]"), "[ac]");
    echoed += read_until(child.master, "c");
    EXPECT_NE(echoed.find("ab\b \bc"), std::string::npos) << echoed;
    EXPECT_EQ(wait_status(child.pid), 0);
    close_child(child);
}

}  // namespace
