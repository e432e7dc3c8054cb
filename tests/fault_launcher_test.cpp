// Faults met by the real treld-start binary on a pseudo-terminal: every
// terminating signal and a hang-up in the middle of the form, a symbolic link or a leftover
// copy at temp.tmp, several launchers rewriting one directory at once, and
// hostile text in a definition file. Nothing may be lost, the terminal is
// given back, and the bytes sent to it are only the writer's own.
#include "tests/pty_launcher.h"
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
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

bool same_modes(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---- Signals and hang-up in the middle of the form ----

// Each signal whose default would end the launcher with the terminal raw.
TEST(LauncherFaults, EveryTerminatingSignalRestoresTheTerminalAndWritesNothing)
{
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1,
                           SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
    for (int number : signals) {
        SCOPED_TRACE(strsignal(number));
        Package package;
        // A terminal taller than the screen, so that a scroll region is set
        // and must be lifted again.
        Launcher launcher(package, 30, 100);
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
        struct termios during;
        ASSERT_EQ(tcgetattr(launcher.slave(), &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the form runs in raw mode";
        size_t mark = launcher.output().size();
        launcher.send("\r\rHALF");  // a new name typed, not confirmed
        ASSERT_TRUE(launcher.wait_for("HALF", mark));
        size_t before_signal = launcher.output().size();
        kill(launcher.pid(), number);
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
}

// The terminal is written once per step: at start-up once before the logo
// runs and once before the first key is read, then once for each key, the
// ESC that ends the program included. (The count is of all write calls, so
// no key here rewrites a file.)
TEST(LauncherSteps, OneTerminalWritePerStep)
{
    Package package;
    // A logo that writes nothing: the counts of a child join its parent's.
    write_file(package.tree.host("c/TRELD/LOGO.EXE"), "#!/bin/sh\nexit 0\n");
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    ASSERT_TRUE(launcher.wait_step_done(0));
    long writes = launcher.write_calls();
    ASSERT_GE(writes, 0) << "no write count in /proc";
    EXPECT_EQ(writes, 2) << "start-up";
    // The drive typed again, Up and Down between the fields, a new name.
    const char* keys[] = {"d", "\r", "\x1b[A", "\x1b[B", "\r", "N", "\x1b[A", "\x1b"};
    for (const char* key : keys) {
        SCOPED_TRACE(testing::PrintToString(std::string(key)));
        size_t mark = launcher.output().size();
        launcher.send(key);
        ASSERT_TRUE(launcher.wait_step_done(mark)) << launcher.output().substr(mark);
        long now = launcher.write_calls();
        EXPECT_EQ(now - writes, 1);
        writes = now;
    }
    EXPECT_EQ(launcher.wait_exit(), 0);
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
