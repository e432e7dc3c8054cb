// Faults met by the real treld-start binary on a pseudo-terminal: every
// terminating signal and a hang-up in the middle of the form, a symbolic
// link or a leftover copy at temp.tmp, several launchers rewriting one
// directory at once, definition files that an ordinary user cannot read,
// every system call after start-up failed in turn under strace, another
// program changing the file during a rewrite, and hostile text in a
// definition file. Nothing may be lost, the terminal is given back, and the
// bytes sent to it are only the writer's own.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

bool same_modes(const struct termios& a, const struct termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// ---- Signals and hang-up in the middle of the form ----

struct SignalCase {
    const char* name;
    int number;
};

// Each signal whose default would end the launcher with the terminal raw.
const SignalCase TERMINATING_SIGNALS[] = {
    {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},     {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
    {"SIGALRM", SIGALRM}, {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2}, {"SIGXCPU", SIGXCPU},
    {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
};

class TerminatingSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(TerminatingSignal, RestoresTheTerminalAndWritesNothing)
{
    const int number = GetParam().number;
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

INSTANTIATE_TEST_SUITE_P(LauncherFaults, TerminatingSignal, testing::ValuesIn(TERMINATING_SIGNALS),
                         [](const auto& param) { return std::string(param.param.name); });

// A signal that the launcher was started with ignored: nohup ignores
// SIGHUP, and a shell without job control starts a background command with
// SIGINT and SIGQUIT ignored.
const SignalCase IGNORED_AT_START[] = {
    {"HUP", SIGHUP}, {"INT", SIGINT}, {"QUIT", SIGQUIT},
};

class SignalIgnoredAtStart : public testing::TestWithParam<SignalCase> {};

// Sent in the middle of the form, the signal changes nothing: the launcher
// goes on, and the form confirmed writes both files.
TEST_P(SignalIgnoredAtStart, StaysIgnored)
{
    const SignalCase& ignored = GetParam();
    Package package;
    Launcher launcher(package, 25, 80,
                      {"/usr/bin/env", std::string("--ignore-signal=") + ignored.name});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("\r\rHALF");
    ASSERT_TRUE(launcher.wait_for("HALF", mark));
    kill(launcher.pid(), ignored.number);
    EXPECT_EQ(launcher.wait_exit(300), -1) << "the launcher ended on the signal";
    launcher.send("\r");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(read_file(package.design_def()), design_new("HALF"));
    EXPECT_EQ(read_file(package.work_def()), work_new("HALF"));
}

INSTANTIATE_TEST_SUITE_P(LauncherFaults, SignalIgnoredAtStart, testing::ValuesIn(IGNORED_AT_START),
                         [](const auto& param) { return std::string(param.param.name); });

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
    size_t mark = launcher.output().size();
    launcher.send("\r\rHALF");
    ASSERT_TRUE(launcher.wait_for("HALF", mark)) << "the half-typed name is not shown";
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
        SKIP_OR_FAIL("needs root to make another user's files");
    Package package;
    ASSERT_EQ(chmod(package.tree.root.c_str(), 0755), 0);
    ASSERT_EQ(access(AS_NOBODY[0].c_str(), X_OK), 0) << "setpriv is missing (tests/run_all.sh installs it)";
    const std::string binary = binary_for_anybody(package);
    GetParam().arrange(package);
    // The drives, not the binary beside them.
    auto drives = [&package]() {
        return tree_listing(package.tree.host("c")) + tree_listing(package.tree.host("d"));
    };
    const std::string before = drives();
    Launcher launcher(package, 25, 80, AS_NOBODY, {}, binary);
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
    EXPECT_EQ(drives(), before);
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadableDefinitionFile, testing::ValuesIn(UNREADABLE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- Every system call failed in turn ----

// What the package trees' host paths hold, and nothing else in a trace.
const char TREE_MARK[] = "treld-test-";

// Whether a call of a trace written by strace -y acts on the package's
// files: by its arguments alone, so that a call that opens the tree's root
// relative to its parent counts alike whether it succeeds (strace then
// names the descriptor it gave) or fails.
bool acts_on_tree(const std::string& line)
{
    size_t result = line.rfind(") = ");
    return line.substr(0, result).find(TREE_MARK) != std::string::npos;
}

// One system call of a run as strace reports it: its name, its place among
// the calls of that name from the start of the run (what strace's
// when=N counts), and whether it acted on the package's files.
struct TracedCall {
    std::string name;
    int ordinal;
    bool on_file;
};

// The calls that the sweep fails: every call on a file descriptor or a
// name that the rewrite makes.
const std::set<std::string> SWEPT_CALLS = {
    "openat", "open",  "read",      "write",      "fsync",      "fdatasync", "close",
    "rename", "renameat", "renameat2", "link",     "linkat",     "unlink",    "unlinkat",
    "flock",  "ftruncate", "fchmod",   "fchown",   "newfstatat", "fstat",     "lstat",
    "stat",   "statx",  "getdents64", "readlink", "readlinkat", "dup", "pread64",
    "fgetxattr", "fsetxattr", "flistxattr", "fremovexattr"};

// The errors besides EIO that a call on the package's files is failed
// with: what a file system, a quota, a size limit, a long or looping name,
// the tables of descriptors and memory, or a busy file may answer. With
// TRELD_SWEEP_ERRORS=basic only the first five: tests/run_all.sh sweeps
// with them all in its first suite, and with these five in the suites of
// the POSIX forms and of the sanitizers, the same code built otherwise,
// where all of them would triple the time of the whole run.
const std::vector<const char*> FILE_ERRORS = {
    "ENOSPC", "EACCES", "ESTALE",  "EINTR",  "EPERM", "EROFS",  "EDQUOT", "EFBIG",  "ENAMETOOLONG",
    "ELOOP",  "EMFILE", "ENFILE", "ENOMEM", "EXDEV", "EBUSY", "ETXTBSY", "EOVERFLOW"};
const size_t BASIC_FILE_ERRORS = 5;

// The errors of FILE_ERRORS that this run of the sweep uses.
std::vector<const char*> file_errors()
{
    const char* which = getenv("TRELD_SWEEP_ERRORS");
    if (which != nullptr && std::strcmp(which, "basic") == 0)
        return std::vector<const char*>(FILE_ERRORS.begin(), FILE_ERRORS.begin() + BASIC_FILE_ERRORS);
    return FILE_ERRORS;
}

// The swept calls of a trace written by strace -y, from the first key read
// on: the start-up before it (the search for the main program, reading the
// defaults, the logo) is not swept. A close on a pipe (of the logo launch)
// is left out: the host frees the descriptor even when close fails, which
// an injected failure does not.
std::vector<TracedCall> calls_after_start_up(const std::string& trace)
{
    std::vector<TracedCall> calls;
    std::map<std::string, int> seen;
    bool started = false;
    for (const std::string& line : lines_of(trace)) {
        size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line.compare(0, 3, "---") == 0 ||
            line.compare(0, 3, "+++") == 0)
            continue;
        std::string name = line.substr(0, paren);
        int ordinal = ++seen[name];
        bool terminal = line.find("</dev/tty>") != std::string::npos ||
                        line.find("</dev/pts/") != std::string::npos;
        started = started || (name == "read" && terminal);
        if (!started || SWEPT_CALLS.count(name) == 0)
            continue;
        if (name == "close" && line.find("<pipe:[") != std::string::npos)
            continue;
        calls.push_back({name, ordinal, acts_on_tree(line)});
    }
    return calls;
}

// One faulted run: the strace option that fails the call, and the call.
struct Injection {
    std::string option;
    TracedCall call;
};

// Why the fault of a run (its trace of calls named as `call`, written by
// strace -y) did not hit a call like `call`: its calls differ from those of
// the run that counted them. "" when it did.
std::string injection_missed(const std::string& trace, const TracedCall& call)
{
    size_t mark = trace.find("(INJECTED)");
    if (mark == std::string::npos)
        return " the fault hit no call;";
    size_t start = trace.rfind('\n', mark);
    std::string line = trace.substr(start == std::string::npos ? 0 : start + 1,
                                    mark - (start == std::string::npos ? 0 : start + 1));
    bool on_file = acts_on_tree(line);
    if (on_file != call.on_file || line.find("<pipe:[") != std::string::npos)
        return " the fault hit another call: " + line + ";";
    return "";
}

// A fixture of the sweep: the package with definition files holding other
// lines, changed as the variant says.
struct SweepVariant {
    const char* what;
    void (*arrange)(const Package& package);
};

// A design file of about 100 KiB, so that its copy takes more than one read
// and one write.
std::string large_design_file()
{
    std::string text;
    for (int line = 0; text.size() < 100 * 1024; ++line)
        text += "SETTING " + std::to_string(line) + " of the package's other lines\r\n";
    return text + Package::DESIGN_OLD + "Z=3\r\n";
}

const SweepVariant SWEEP_VARIANTS[] = {
    {"two files rewritten",
     [](const Package& package) {
         write_file(package.design_def(), large_design_file());
         write_file(package.work_def(), "W=1\r\n@USER PATH NAME\r\nD:\\OLD\\\r\nW=2\r\n");
     }},
    {"a copy of the template",
     [](const Package& package) { write_file(package.design_def(), large_design_file()); }},
    {"a file created",
     [](const Package& package) { ASSERT_EQ(unlink(package.tree.host("c/TRELD/treld.def").c_str()), 0); }},
};

void PrintTo(const SweepVariant& v, std::ostream* out)
{
    *out << v.what;
}

// The keys of a run: every value typed (the form may start empty), the
// last Enter confirming the form.
const char SWEEP_KEYS[] = "D:\r\\DESIGNS\\\rNEWNAME\r";

// Takes the launcher through the form and whatever follows: a failure shown
// on the status line is dismissed and the form left with ESC, a creation
// failure's RETURN prompt answered. The exit status, or -1 when it has not
// ended within wait_limit_ms().
int drive_through_form(Launcher& launcher)
{
    if (!launcher.wait_for(FORM_READY))
        return launcher.wait_exit(0);
    size_t mark = launcher.output().size();
    launcher.send(SWEEP_KEYS);
    long long end = now_ms() + wait_limit_ms();
    while (now_ms() < end) {
        int status = launcher.wait_exit(0);
        if (status != -1)
            return status;
        const std::string& out = launcher.output();
        size_t failure = out.find("Press any key", mark);
        size_t prompt = out.find("Press <RETURN>", mark);
        if (failure != std::string::npos && (prompt == std::string::npos || failure < prompt)) {
            mark = failure + 1;
            launcher.send(" ");
            launcher.pump(30);
            launcher.send("\x1b");
        } else if (prompt != std::string::npos) {
            mark = prompt + 1;
            launcher.send("\r");
        }
        launcher.pump(10);
    }
    return -1;
}

// The definition files that a run may write.
std::vector<std::string> definition_files(const Package& package)
{
    return {package.design_def(), package.work_def()};
}

// One run of the variant, the program started after the command `prefix`:
// the package as the variant makes it, the form confirmed. Fills `old_bytes`
// and `files` with the bytes of the definition files before and after
// ("<missing>" for none), and `rest` with the listing of the tree with those
// files as they were before, so that it shows anything else the run changed.
// The exit status, or -1 when the run did not end.
int run_variant(const SweepVariant& variant, const std::vector<std::string>& prefix,
                std::vector<std::string>* old_bytes, std::vector<std::string>* files,
                std::string* rest)
{
    Package package;
    variant.arrange(package);
    old_bytes->clear();
    for (const std::string& file : definition_files(package))
        old_bytes->push_back(read_file(file));
    int status;
    {
        Launcher launcher(package, 25, 80, prefix);
        status = launcher.started() ? drive_through_form(launcher) : -1;
    }
    files->clear();
    std::vector<std::string> names = definition_files(package);
    for (size_t i = 0; i < names.size(); ++i) {
        files->push_back(read_file(names[i]));
        unlink(names[i].c_str());
        if ((*old_bytes)[i] != "<missing>")
            write_file(names[i], (*old_bytes)[i]);
    }
    *rest = tree_listing(package.tree.root);
    return status;
}

// One run of the variant under strace with `strace_options`, as run_variant.
int run_sweep_case(const SweepVariant& variant, const std::vector<std::string>& strace_options,
                   std::vector<std::string>* old_bytes, std::vector<std::string>* files,
                   std::string* rest)
{
    // Without address-space randomisation, so that a run makes the same
    // calls as the one whose trace counted them: the sanitizers' start-up
    // reads and closes more or less according to where things were mapped.
    struct utsname host;
    uname(&host);
    std::vector<std::string> prefix = {find_program("setarch"), host.machine, "-R",
                                       find_program("strace")};
    prefix.insert(prefix.end(), strace_options.begin(), strace_options.end());
    return run_variant(variant, prefix, old_bytes, files, rest);
}

class SystemCallFaults : public testing::TestWithParam<SweepVariant> {};

// The limits of the short-read-and-write pass: one byte, a few bytes, and one
// byte short of a block.
const int SHORT_IO_LIMITS[] = {1, 7, 4095};

// Every read and write of the program made short by the shim: nothing
// fails, so each run writes every file exactly as a run with whole reads and
// writes does, and changes nothing else.
TEST_P(SystemCallFaults, ShortReadsAndWritesChangeNothing)
{
    const SweepVariant& variant = GetParam();
    std::vector<std::string> old_files;
    std::vector<std::string> new_files;
    std::string clean_rest;
    ASSERT_EQ(run_variant(variant, {}, &old_files, &new_files, &clean_rest), 0);
    ASSERT_NE(new_files, old_files) << "the run without the shim wrote nothing";
    for (int limit : SHORT_IO_LIMITS) {
        SCOPED_TRACE("reads and writes of at most " + std::to_string(limit) + " bytes");
        std::vector<std::string> before;
        std::vector<std::string> files;
        std::string rest;
        // Not under strace: a stop at each of some 300,000 one-byte calls
        // would take the run past its time limit.
        int status = run_variant(variant,
                                 {"/usr/bin/env", std::string("LD_PRELOAD=") + TRELD_SHORT_IO_SHIM,
                                  "TRELD_SHORT_IO=" + std::to_string(limit),
                                  "ASAN_OPTIONS=verify_asan_link_order=0"},
                                 &before, &files, &rest);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(files == new_files) << "a file differs from the run with whole reads and writes";
        EXPECT_TRUE(rest == clean_rest) << "the tree changed besides the definition files";
    }
}

// The runs of the sweep: each call of `calls` failed once with EIO and,
// when it acts on the package's files, with each of the errors of this run
// of the sweep that a file service can give (a read there with EAGAIN too).
std::vector<Injection> plan_injections(const std::vector<TracedCall>& calls)
{
    std::vector<Injection> injections;
    const std::vector<const char*> swept_errors = file_errors();
    for (const TracedCall& call : calls) {
        std::vector<const char*> errors = {"EIO"};
        if (call.on_file)
            errors.insert(errors.end(), swept_errors.begin(), swept_errors.end());
        if (call.on_file && call.name == "read")
            errors.push_back("EAGAIN");
        for (const char* error : errors)
            injections.push_back({"inject=" + call.name + ":error=" + error + ":when=" +
                                      std::to_string(call.ordinal),
                                  call});
    }
    return injections;
}

// What a run without faults gave: the definition files before and after,
// and the listing of the rest of the tree.
struct CleanRun {
    std::vector<std::string> old_files;
    std::vector<std::string> new_files;
    std::string rest;
};

// How many reads of the terminal a run makes depends on how its keys arrive,
// so a fault counted as the Nth read can meet a read of the terminal
// instead of the file's. Such a run tested nothing of the files; it is made
// again, up to this many times in all.
const int TERMINAL_MISS_ATTEMPTS = 3;

// Whether `why`, from injection_missed, says the fault met a call on the
// terminal.
bool missed_on_the_terminal(const std::string& why)
{
    return why.find("</dev/tty>") != std::string::npos || why.find("</dev/pts/") != std::string::npos;
}

// One faulted run of the variant, as one line of the report: "F", the
// strace option and what went wrong; "W" when every file was written
// despite the fault; "K" when one was kept as it was.
std::string faulted_run(const SweepVariant& variant, const Injection& injection, const CleanRun& clean)
{
    char faulted_name[] = "/tmp/treld-trace-XXXXXX";
    int faulted_fd = mkstemp(faulted_name);
    if (faulted_fd >= 0)
        close(faulted_fd);
    std::vector<std::string> before;
    std::vector<std::string> files;
    std::string rest;
    int status = 0;
    std::string why;
    for (int attempt = 0; attempt < TERMINAL_MISS_ATTEMPTS; ++attempt) {
        status = run_sweep_case(variant,
                                {"-qq", "-y", "-o", faulted_name, "-e",
                                 "trace=" + injection.call.name, "-e", injection.option},
                                &before, &files, &rest);
        why = injection_missed(read_file(faulted_name), injection.call);
        if (!missed_on_the_terminal(why))
            break;
    }
    unlink(faulted_name);
    if (status != 0)
        why += " exit status " + std::to_string(status) + ";";
    for (size_t f = 0; f < files.size(); ++f) {
        if (files[f] != clean.new_files[f] && files[f] != clean.old_files[f])
            why += " file " + std::to_string(f) + " holds " + std::to_string(files[f].size()) +
                   " other bytes;";
    }
    if (rest != clean.rest)
        why += " the tree changed besides the definition files;";
    if (!why.empty())
        return "F " + injection.option + ":" + why + "\n";
    return files == clean.new_files ? "W\n" : "K\n";
}

// Runs every injection in a pool of workers, one package tree a run, and
// gives the report's lines in the order they came.
std::string run_injections(const SweepVariant& variant, const std::vector<Injection>& injections,
                           const CleanRun& clean)
{
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int workers = static_cast<int>(std::clamp(cores * 2, 2L, 8L));
    return run_in_workers(injections.size(), workers,
                          [&](size_t i) { return faulted_run(variant, injections[i], clean); });
}

// The report's lines counted: runs, files all written, a file kept, and
// what went wrong in the others, a line each.
struct SweepTally {
    int runs = 0;
    int written = 0;
    int kept = 0;
    std::string failures;
};

SweepTally tally(const std::string& lines)
{
    SweepTally counts;
    for (const std::string& line : lines_of(lines)) {
        ++counts.runs;
        if (line == "W")
            ++counts.written;
        else if (line == "K")
            ++counts.kept;
        else
            counts.failures += line.substr(2) + "\n";
    }
    return counts;
}

// Each system call that the run makes after start-up, at each of its
// occurrences, is failed once, with EIO and, when it acts on the package's
// files, with each of the other errors that a file service can give. After
// every run: exit status 0, each definition file holding its old bytes or
// the bytes of a run without faults, nothing else in the tree changed, no
// temp.tmp left. The runs go in parallel, one package tree each.
TEST_P(SystemCallFaults, NoFailureLosesOrCutsADefinitionFile)
{
    ASSERT_NE(find_program("strace"), "") << "strace is missing (tests/run_all.sh installs it)";
    ASSERT_NE(find_program("setarch"), "") << "setarch is missing (tests/run_all.sh installs it)";
    const SweepVariant& variant = GetParam();

    // A run without faults gives the new bytes, the listing and the trace.
    char trace_name[] = "/tmp/treld-trace-XXXXXX";
    int trace_fd = mkstemp(trace_name);
    ASSERT_GE(trace_fd, 0);
    close(trace_fd);
    CleanRun clean;
    ASSERT_EQ(run_sweep_case(variant, {"-y", "-o", trace_name}, &clean.old_files, &clean.new_files,
                             &clean.rest),
              0);
    const std::string trace = read_file(trace_name);
    unlink(trace_name);
    std::vector<TracedCall> calls = calls_after_start_up(trace);
    ASSERT_GT(calls.size(), 20u) << "the trace shows no rewrite";

    const std::vector<Injection> injections = plan_injections(calls);
    const SweepTally counts = tally(run_injections(variant, injections, clean));
    int failed = counts.runs - counts.written - counts.kept;
    EXPECT_EQ(counts.runs, static_cast<int>(injections.size())) << "a worker ended early";
    EXPECT_EQ(failed, 0) << counts.failures;
    EXPECT_GT(counts.kept, 0) << "no fault made a rewrite fail: the faults did not reach the program";
    RecordProperty("fault_runs", counts.runs);
    RecordProperty("fault_runs_failed", failed);
    std::printf("%s: %zu system calls after start-up failed in turn: %d runs, %d failed; "
                "%d kept a file as it was, %d wrote every file\n",
                variant.what, calls.size(), counts.runs, failed, counts.kept, counts.written);
}

INSTANTIATE_TEST_SUITE_P(Sweep, SystemCallFaults, testing::ValuesIn(SWEEP_VARIANTS),
                         [](const auto& param) { return case_name(param.param.what); });

// The prefix that runs the launcher under strace, held for 1.5 s at its
// first fsync (the sync of the design file's copy, all of the old file read).
std::vector<std::string> held_at_first_sync()
{
    return {find_program("strace"), "-qq", "-o", "/dev/null", "-e",
            "inject=fsync:delay_enter=1500000:when=1"};
}

// What another program does to the design directory's file, in place,
// while the rewrite is held at the sync of its copy: the copy, made from
// the old content with the old permissions, must not be put in place. A
// quiet change leaves the file's size, inode and modification time as
// they were, so that only the time of its last change tells.
struct QuietChange {
    const char* what;
    const char* content;    // the file's bytes afterwards
    const char* rewritten;  // its bytes once the form is confirmed again
    mode_t mode;            // its permission bits afterwards
    void (*act)(const std::string& path);
};

const char THEIR_FILE[] =
    "THEIRS=1\r\n@USER PATH NAME\r\nD:\\OTHER\\\r\n@USER DESIGN NAME\r\nTHEIRNAME\r\n@THEIRS\r\n2\r\n";

// Writes the other program's own file over the old one.
void rewrite_with_their_file(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, THEIR_FILE, sizeof THEIR_FILE - 1), static_cast<ssize_t>(sizeof THEIR_FILE - 1));
    close(fd);
}

// Writes X=2 over X=1 at the start, then puts the modification time back.
void rewrite_with_the_time_put_back(const std::string& path)
{
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X=2", 3, 0), 3);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

const char X2_FILE[] = "X=2\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n";

const QuietChange QUIET_CHANGES[] = {
    {"rewritten whole by another program", THEIR_FILE,
     "THEIRS=1\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n@THEIRS\r\n2\r\n",
     0644, rewrite_with_their_file},
    {"same size written in place, its modification time put back", X2_FILE, X2_FILE, 0644,
     rewrite_with_the_time_put_back},
    {"its permissions changed", Package::DESIGN_OLD, Package::DESIGN_OLD, 0640,
     [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0640), 0); }},
};

void PrintTo(const QuietChange& c, std::ostream* out)
{
    *out << c.what;
}

class QuietChangeDuringTheRewrite : public testing::TestWithParam<QuietChange> {};

// The change comes while the rewrite is held at the sync of its copy, when
// the copy has read all of the old file (a change made while it is still
// being written could be copied itself): "Bad path name", the other
// program's file kept, and the form confirmed again rewrites the file as
// the other program left it, its lines and its mode, and only then the
// working directory's.
TEST_P(QuietChangeDuringTheRewrite, IsKept)
{
    ASSERT_NE(find_program("strace"), "") << "strace is missing (tests/run_all.sh installs it)";
    const QuietChange& change = GetParam();
    Package package;
    ASSERT_EQ(chmod(package.design_def().c_str(), 0644), 0);
    const std::string temp = package.tree.host("d/DESIGNS/temp.tmp");
    Launcher launcher(package, 25, 80, held_at_first_sync());
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("\r\r\r");
    ASSERT_TRUE(wait_until_held(launcher.pid(), SYS_fsync, temp, 0))
        << "the rewrite never reached the sync of its copy";
    change.act(package.design_def());
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    EXPECT_EQ(read_file(package.design_def()), change.content);
    EXPECT_FALSE(file_exists(temp));
    EXPECT_FALSE(file_exists(package.work_def())) << "the working directory follows only a success";
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\r\r\r");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(read_file(package.design_def()), change.rewritten);
    struct stat after;
    ASSERT_EQ(stat(package.design_def().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, change.mode);
    EXPECT_EQ(read_file(package.work_def()), work_new("OLDNAME"));
}

INSTANTIATE_TEST_SUITE_P(LauncherFaults, QuietChangeDuringTheRewrite,
                         testing::ValuesIn(QUIET_CHANGES),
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
    // Both values are on the screen, each byte as its glyph (ESC is an arrow).
    EXPECT_TRUE(launcher.wait_for("\u2190]0;PWNED"));
    EXPECT_TRUE(launcher.wait_for("\u2190]2;PWNED"));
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
