// Faults met by the real treld-start binary on a pseudo-terminal: SIGTERM
// and a hang-up in the middle of the form, a symbolic link or a leftover
// copy at temp.tmp, several launchers rewriting one directory at once, and
// hostile text in a definition file. Nothing may be lost, the terminal is
// given back, and the bytes sent to it are only the writer's own.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The package of the real-terminal tests: C:\TRELD with the main program,
// a logo that prints a line and ends, the template; D:\DESIGNS with its
// definition file; the working directory C:\WORK.
struct Package {
    DosTree tree;
    Package()
    {
        make_dir(tree.host("c/TRELD"));
        make_dir(tree.host("c/WORK"));
        make_dir(tree.host("d/DESIGNS"));
        write_file(tree.host("c/TRELD/TRELD1.EXE"), "");
        write_file(tree.host("c/TRELD/LOGO.EXE"), "#!/bin/sh\necho LOGO-WAS-HERE\n");
        chmod(tree.host("c/TRELD/LOGO.EXE").c_str(), 0755);
        write_file(tree.host("c/TRELD/treld.def"), TEMPLATE);
        write_file(design_def(), DESIGN_OLD);
    }
    std::string design_def() const { return tree.host("d/DESIGNS/treld.def"); }
    std::string work_def() const { return tree.host("c/WORK/treld.def"); }
    static constexpr const char* TEMPLATE =
        "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n";
    static constexpr const char* DESIGN_OLD =
        "X=1\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n";
};

// The design directory's and the working directory's files after a
// confirmed form with name `name`.
std::string design_new(const std::string& name)
{
    return "X=1\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\n" + name + "\r\n";
}

std::string work_new(const std::string& name)
{
    return "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\n" + name + "\r\n";
}

// treld-start on a pseudo-terminal of its own, as the controlling terminal
// of a new session. The test keeps the terminal's slave side open, so that
// its modes can be read after the launcher has ended.
class Launcher {
public:
    // `prefix` comes before the binary on the command line (setpriv and its
    // options, for one).
    Launcher(const Package& package, int rows = 25, int columns = 80,
             const std::vector<std::string>& prefix = {})
    {
        // Neither side may reach a launcher but as its terminal, or closing
        // them would not hang it up.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        std::string slave_name = ptsname(master_);
        struct winsize size = {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(master_, TIOCSWINSZ, &size);
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        tcgetattr(slave_, &before_);
        std::vector<std::string> env = {
            "DOS_DRIVE_C=" + package.tree.host("c"), "DOS_DRIVE_D=" + package.tree.host("d"),
            "DOS_PATH=C:\\TRELD", "LC_ALL=C.UTF-8", "TERM=xterm", "PATH=/usr/bin:/bin"};
        std::string work = package.tree.host("c/WORK");
        pid_ = fork();
        if (pid_ == 0)
            run_child(slave_name, work, env, prefix);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Launcher()
    {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        hang_up();
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    const struct termios& modes_before() const { return before_; }
    int slave() const { return slave_; }

    // Reads what the launcher sent, for at most `ms` milliseconds.
    void pump(int ms)
    {
        long long end = now_ms() + ms;
        do {
            struct pollfd ready = {master_, POLLIN, 0};
            long long left = end - now_ms();
            if (poll(&ready, 1, static_cast<int>(left > 0 ? left : 0)) <= 0)
                return;
            char chunk[4096];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            output_.append(chunk, static_cast<size_t>(n));
        } while (now_ms() < end);
    }

    // Waits until the output from `from` on holds `text`, at most 10 s.
    bool wait_for(const std::string& text, size_t from = 0)
    {
        long long end = now_ms() + 10000;
        while (output_.find(text, from) == std::string::npos) {
            if (now_ms() > end)
                return false;
            pump(20);
        }
        return true;
    }

    void send(const std::string& bytes)
    {
        ssize_t ignored = write(master_, bytes.data(), bytes.size());
        (void)ignored;
    }

    // Waits for the launcher to end, reading its output meanwhile; its
    // exit status, 128 + signal when killed, or -1 when it is still running
    // after `ms` milliseconds.
    int wait_exit(int ms = 10000)
    {
        long long end = now_ms() + ms;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                pump(0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (now_ms() > end)
                return -1;
            if (master_ >= 0)
                pump(10);
            else
                usleep(10000);
        }
    }

    // Waits for the launcher to end or for `text` to show after `from`:
    // the exit status, or -1 when the text came first (or neither within
    // 10 s).
    int wait_exit_or(const std::string& text, size_t from)
    {
        long long end = now_ms() + 10000;
        while (now_ms() < end) {
            int status = wait_exit(0);
            if (status != -1)
                return status;
            if (output_.find(text, from) != std::string::npos)
                return -1;
            pump(10);
        }
        return -1;
    }

    // Closes both sides of the terminal: the launcher's terminal hangs up.
    void hang_up()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
        slave_ = master_ = -1;
    }

private:
    [[noreturn]] static void run_child(const std::string& slave_name, const std::string& work,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& prefix)
    {
        setsid();
        int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0 || chdir(work.c_str()) != 0)
            _exit(120);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& word : prefix)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(TRELD_START_BINARY));
        argv.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    struct termios before_ = {};
    std::string output_;
};

const char FORM_READY[] = "Press <ESC> to EXIT";

bool same_modes(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---- Signals and hang-up in the middle of the form ----

TEST(LauncherFaults, SigtermDuringTheFormRestoresTheTerminalAndWritesNothing)
{
    Package package;
    // A terminal taller than the screen, so that a scroll region is set and
    // must be lifted again.
    Launcher launcher(package, 30, 100);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    struct termios during;
    ASSERT_EQ(tcgetattr(launcher.slave(), &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the form runs in raw mode";
    launcher.send("\r\rHALF");  // a new name typed, not confirmed
    launcher.pump(100);
    size_t before_signal = launcher.output().size();
    kill(launcher.pid(), SIGTERM);
    EXPECT_EQ(launcher.wait_exit(), 0);
    struct termios after;
    ASSERT_EQ(tcgetattr(launcher.slave(), &after), 0);
    EXPECT_TRUE(same_modes(after, launcher.modes_before())) << "terminal modes not restored";
    EXPECT_NE(launcher.output().find("\x1b[r", before_signal), std::string::npos)
        << "the scroll region was not lifted";
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    EXPECT_FALSE(file_exists(package.work_def()));
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
    EXPECT_FALSE(file_exists(package.tree.host("c/WORK/temp.tmp")));
}

TEST(LauncherFaults, HangUpDuringTheFormEndsTheLauncherAndWritesNothing)
{
    Package package;
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send("\r\rHALF");
    launcher.pump(100);
    launcher.hang_up();
    EXPECT_EQ(launcher.wait_exit(), 0) << "the launcher did not end after the hang-up";
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    EXPECT_FALSE(file_exists(package.work_def()));
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
}

// ---- temp.tmp: a symbolic link, a leftover ----

TEST(LauncherFaults, SymbolicLinkAtTheTemporaryNameIsRefusedAndShown)
{
    Package package;
    write_file(package.tree.host("victim"), "SECRET");
    ASSERT_EQ(symlink(package.tree.host("victim").c_str(),
                      package.tree.host("d/DESIGNS/temp.tmp").c_str()), 0);
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY));
    size_t mark = launcher.output().size();
    launcher.send("\r\rNEW\r");
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    EXPECT_EQ(read_file(package.tree.host("victim")), "SECRET");
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    EXPECT_FALSE(file_exists(package.work_def())) << "the working directory's file follows only a success";
    // Any key offers the form again; ESC leaves it.
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\x1b");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(read_file(package.tree.host("victim")), "SECRET");
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
}

TEST(LauncherFaults, LeftoverTemporaryFileIsTakenUp)
{
    Package package;
    write_file(package.tree.host("d/DESIGNS/temp.tmp"), std::string(100000, 'G'));
    write_file(package.tree.host("c/WORK/temp.tmp"), "half a copy");
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY));
    launcher.send("\r\rNEW\r");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(read_file(package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(package.work_def()), work_new("NEW"));
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
    EXPECT_FALSE(file_exists(package.tree.host("c/WORK/temp.tmp")));
}

// ---- Several launchers at once ----

// Launchers confirming different names in the same directories at the same
// moment: each file ends as it was or as one launcher's whole result, every
// launcher ends with status 0, and one that lost the race says so.
TEST(LauncherFaults, SeveralLaunchersRewritingAtOnceNeverMix)
{
    const int LAUNCHERS = 4;
    const int ROUNDS = 12;
    // A design file large enough that the rewrites overlap.
    std::string body;
    for (int line = 0; body.size() < 512 * 1024; ++line)
        body += "LINE " + std::to_string(line) + " of the package's other settings\r\n";
    int launches = 0, refused = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        Package package;
        const std::string old_design = body + Package::DESIGN_OLD;
        write_file(package.design_def(), old_design);
        std::vector<std::unique_ptr<Launcher>> launchers;
        for (int i = 0; i < LAUNCHERS; ++i) {
            launchers.push_back(std::make_unique<Launcher>(package));
            ASSERT_TRUE(launchers.back()->started());
        }
        for (auto& launcher : launchers)
            ASSERT_TRUE(launcher->wait_for(FORM_READY));
        std::vector<size_t> marks;
        for (auto& launcher : launchers)
            marks.push_back(launcher->output().size());
        for (int i = 0; i < LAUNCHERS; ++i)
            launchers[i]->send(std::string("\r\rNAME") + static_cast<char>('A' + i) + "\r");
        for (int i = 0; i < LAUNCHERS; ++i) {
            int status = launchers[i]->wait_exit_or("Bad path name", marks[i]);
            if (status == -1) {
                // It lost the race and says so on its status line.
                ASSERT_NE(launchers[i]->output().find("Bad path name", marks[i]), std::string::npos);
                ++refused;
                launchers[i]->send(" ");
                launchers[i]->pump(50);
                launchers[i]->send("\x1b");
                status = launchers[i]->wait_exit();
            }
            EXPECT_EQ(status, 0) << "round " << round << " launcher " << i;
            ++launches;
        }
        const std::string design = read_file(package.design_def());
        const std::string work = read_file(package.work_def());
        bool design_ok = design == old_design;
        bool work_ok = work == "<missing>";
        for (int i = 0; i < LAUNCHERS; ++i) {
            std::string name = std::string("NAME") + static_cast<char>('A' + i);
            design_ok = design_ok || design == body + design_new(name);
            work_ok = work_ok || work == work_new(name);
        }
        EXPECT_TRUE(design_ok) << "round " << round << ": design file of " << design.size() << " bytes";
        EXPECT_TRUE(work_ok) << "round " << round << ": working file of " << work.size() << " bytes";
        EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
        EXPECT_FALSE(file_exists(package.tree.host("c/WORK/temp.tmp")));
    }
    RecordProperty("launches", launches);
    RecordProperty("refused_while_another_wrote", refused);
    std::printf("%d launchers, %d refused while another was writing\n", launches, refused);
}

// ---- Definition files that are there but cannot be read ----

// The command line that runs the binary as the ordinary user nobody.
const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

struct UnreadableCase {
    const char* what;
    void (*arrange)(const Package& package);
};

// The design directory is shared: anybody may write in it.
void share_design_directory(const Package& package)
{
    ASSERT_EQ(chmod(package.tree.host("d/DESIGNS").c_str(), 0777), 0);
}

const UnreadableCase UNREADABLE_CASES[] = {
    {"another user's file of mode 600 in a shared directory",
     [](const Package& package) {
         share_design_directory(package);
         ASSERT_EQ(chmod(package.design_def().c_str(), 0600), 0);
     }},
    {"a write-only file of the user's own",
     [](const Package& package) {
         share_design_directory(package);
         ASSERT_EQ(chown(package.design_def().c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(package.design_def().c_str(), 0200), 0);
     }},
    {"a FIFO",
     [](const Package& package) {
         share_design_directory(package);
         ASSERT_EQ(unlink(package.design_def().c_str()), 0);
         ASSERT_EQ(mkfifo(package.design_def().c_str(), 0666), 0);
     }},
    {"an unreadable template and no file of the directory's own",
     [](const Package& package) {
         share_design_directory(package);
         ASSERT_EQ(unlink(package.design_def().c_str()), 0);
         ASSERT_EQ(chmod(package.tree.host("c/TRELD/treld.def").c_str(), 0600), 0);
     }},
};

void PrintTo(const UnreadableCase& c, std::ostream* out)
{
    *out << c.what;
}

class UnreadableDefinitionFile : public testing::TestWithParam<UnreadableCase> {};

// Run as an ordinary user, the form confirmed: the rewrite cannot start and
// says so ("Bad path name"), and nothing in the whole tree changes, as
// neither the file nor the template may be taken for a missing one.
TEST_P(UnreadableDefinitionFile, IsNeverReplacedAsAnOrdinaryUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's files";
    Package package;
    ASSERT_EQ(chmod(package.tree.root.c_str(), 0755), 0);
    GetParam().arrange(package);
    const std::string before = tree_listing(package.tree.root);
    Launcher launcher(package, 25, 80, AS_NOBODY);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    // Every value typed, as the form may start empty.
    launcher.send("D:\r\\DESIGNS\\\rNEW\r");
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\x1b");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(tree_listing(package.tree.root), before);
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableDefinitionFile, testing::ValuesIn(UNREADABLE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- Hostile text in a definition file ----

// Whether every byte of `out` is one the screen writer sends itself: its
// cursor, erase and scroll-region sequences, CR, LF, BS, BEL, and UTF-8
// glyphs. Describes the first stray byte in `why`.
bool only_writer_bytes(const std::string& out, std::string* why)
{
    for (size_t i = 0; i < out.size();) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0x1b) {
            size_t k = i + 1;
            if (k >= out.size() || out[k] != '[') {
                *why = "ESC not followed by [ at " + std::to_string(i);
                return false;
            }
            ++k;
            while (k < out.size() && ((out[k] >= '0' && out[k] <= '9') || out[k] == ';'))
                ++k;
            std::string final_byte = k < out.size() ? out.substr(k, 1) : "";
            std::string params = out.substr(i + 2, k - i - 2);
            bool known = final_byte.size() == 1 && std::string("HGABCDr").find(final_byte) != std::string::npos;
            if (!known && !(final_byte == "J" && params == "2")) {
                *why = "unknown sequence ESC [" + params + final_byte + " at " + std::to_string(i);
                return false;
            }
            i = k + 1;
        } else if (c < 0x20 || c == 0x7f) {
            if (c != '\r' && c != '\n' && c != '\b' && c != '\a') {
                *why = "control byte " + std::to_string(c) + " at " + std::to_string(i);
                return false;
            }
            ++i;
        } else if (c < 0x80) {
            ++i;
        } else {
            size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            bool valid = need > 0 && i + need <= out.size();
            for (size_t k = 1; valid && k < need; ++k)
                valid = (static_cast<unsigned char>(out[i + k]) & 0xc0) == 0x80;
            if (!valid) {
                *why = "invalid UTF-8 at " + std::to_string(i);
                return false;
            }
            i += need;
        }
    }
    return true;
}

TEST(LauncherFaults, HostileTextReachesTheTerminalOnlyAsGlyphs)
{
    Package package;
    // A design directory whose name is an escape-sequence attack, a name
    // likewise, and a 64 KiB line of them in the working directory's file.
    const std::string component("\x1b]0;PWNED\x07\x1b[2J\x1b[1;1H\x01\x9b\xff\xc3(\x1b" "c", 26);
    make_dir(package.tree.host("d/" + component));
    const std::string hostile_directory = "D:\\" + component;
    const std::string hostile_name = "\x1b]2;PWNED\x07\x1b[5;5H\x8f\x1b[?1049h";
    std::string long_line;
    while (long_line.size() < 64 * 1024)
        long_line += component;
    const std::string work_old =
        "@HOSTILE\r\n" + long_line + "\r\n@USER PATH NAME\r\n" + hostile_directory + "\r\n";
    write_file(package.work_def(), work_old);
    write_file(package.tree.host("c/TRELD/treld.def"), "@USER DESIGN NAME\r\n" + hostile_name + "\r\n");
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY));
    launcher.pump(200);
    // Both values are on the screen, each byte as its glyph (ESC is an arrow).
    EXPECT_NE(launcher.output().find("\u2190]0;PWNED"), std::string::npos);
    EXPECT_NE(launcher.output().find("\u2190]2;PWNED"), std::string::npos);
    // Enter in every field confirms the values as they stand.
    launcher.send("\r\r\r");
    ASSERT_EQ(launcher.wait_exit(), 0);
    std::string why;
    EXPECT_TRUE(only_writer_bytes(launcher.output(), &why)) << why;
    size_t clears = 0;
    for (size_t at = launcher.output().find("\x1b[2J"); at != std::string::npos;
         at = launcher.output().find("\x1b[2J", at + 1))
        ++clears;
    EXPECT_EQ(clears, 1u) << "the screen is cleared once, when the text mode is set";
    // Both files carry the hostile text through, byte for byte.
    EXPECT_TRUE(read_file(package.work_def()) ==
                work_old + "\r\n@USER DESIGN NAME\r\n" + hostile_name + "\r\n");
    EXPECT_TRUE(read_file(package.tree.host("d/" + component + "/treld.def")) ==
                "@USER DESIGN NAME\r\n" + hostile_name + "\r\n\r\n@USER PATH NAME\r\n" +
                    hostile_directory + "\r\n");
}

}  // namespace
