// The copy that replaces a definition file stays this run's own up to the
// rename, and what else a rewrite meets on the host, each through the real
// binary on a pseudo-terminal: another program writing or swapping temp.tmp
// while the copy is made, the design directory moved or replaced by a link
// meanwhile, a size limit on files, a name the host calls too long, and the
// trace naming the host call that failed. The races are made certain by
// holding the program at one call under strace and acting meanwhile.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char STRACE[] = "/usr/bin/strace";
const char PRLIMIT[] = "/usr/bin/prlimit";

// The keys that confirm the form with every value typed (it may start empty).
const char CONFIRM_NEW[] = "D:\r\\DESIGNS\\\rNEW\r";

// The strace command line that runs the binary with `option` (an inject=).
std::vector<std::string> under_strace(const std::string& option)
{
    return {STRACE, "-qq", "-o", "/dev/null", "-e", option};
}

// Waits for the form, confirms the new name and waits for `message` after
// it; the launcher's output says why when either does not come.
::testing::AssertionResult confirm_and_see(Launcher& launcher, const char* message)
{
    if (!launcher.wait_for(FORM_READY))
        return ::testing::AssertionFailure() << "no form: " << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(CONFIRM_NEW);
    if (!launcher.wait_for(message, mark))
        return ::testing::AssertionFailure() << "no \"" << message << "\": " << launcher.output();
    return ::testing::AssertionSuccess();
}

// Waits for the form, confirms the new name and gives the exit status once
// the launcher has ended, as it does after rewrites without failure (-1
// when no form came or it did not end).
int confirm_and_end(Launcher& launcher)
{
    if (!launcher.wait_for(FORM_READY))
        return -1;
    launcher.send(CONFIRM_NEW);
    return launcher.wait_exit();
}

// Dismisses a failure on the status line and leaves the form; the exit status.
int dismiss_and_leave(Launcher& launcher)
{
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\x1b");
    return launcher.wait_exit();
}

// A design file of about 300 KiB, so that its copy takes several writes.
std::string large_design_file()
{
    std::string text;
    for (int line = 0; text.size() < 300 * 1024; ++line)
        text += "SETTING " + std::to_string(line) + " of the package's other lines\r\n";
    return text + Package::DESIGN_OLD;
}

// The bytes that another program writes.
const std::string THEIRS = "THEIR 20 BYTES HERE\n";

// Runs the binary with strace holding it, for 1.5 s, at call `call` (a
// system call's name and number) number `when` on host file `held` (a call
// on its descriptor); confirms the form with `keys`, waits until the program
// is held there with `held` of at least `ready` bytes (ready < 0: waits for
// nothing) and runs `act` meanwhile. Gives the launcher's output from the
// confirmation on and its exit status, once the failure shows (then
// dismissed, the form left) or the run has ended. `env` is added to the
// program's environment.
std::string run_held(const Package& package, const std::string& held, const char* call,
                     long number, int when, off_t ready, const std::function<void()>& act,
                     const char* keys = CONFIRM_NEW, const std::vector<std::string>& env = {})
{
    Launcher launcher(package, 25, 80,
                      {STRACE, "-qq", "-o", "/dev/null", "-P", held, "-e",
                       std::string("inject=") + call + ":delay_enter=1500000:when=" +
                           std::to_string(when)},
                      env);
    if (!launcher.started() || !launcher.wait_for(FORM_READY))
        return "no form: " + launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(keys);
    if (ready >= 0 && !wait_until_held(launcher.pid(), number, held, ready))
        return "never held at " + std::string(call);
    act();
    int status = launcher.wait_exit_or("Bad path name Press any key", mark);
    std::string out = launcher.output().substr(mark);
    if (status == -1)
        status = dismiss_and_leave(launcher);
    return out + "\nexit status " + std::to_string(status);
}

// Opens host file `path` as another program would, without the lock, and
// writes THEIRS at its start, emptying it first when `flags` says O_TRUNC.
void write_theirs(const std::string& path, int flags)
{
    int fd = open(path.c_str(), O_WRONLY | flags);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, THEIRS.data(), THEIRS.size(), 0), static_cast<ssize_t>(THEIRS.size()));
    close(fd);
}

// ---- The copy is this run's own up to the rename ----

struct ForeignChange {
    const char* what;
    const char* call;   // the call on temp.tmp that the run is held at
    long number;        // its number
    int when;           // which of them
    bool at_full_size;  // acted on once the copy is written whole, else after its first block
    void (*act)(const std::string& temp);
    bool theirs_left;   // temp.tmp is then another program's file, left as it is
    const char* other_name;  // a name the act gave the copy beside temp.tmp (null: none)
};

const ForeignChange FOREIGN_CHANGES[] = {
    {"emptied and written while the copy is written", "write", SYS_write, 2, false,
     [](const std::string& temp) { write_theirs(temp, O_TRUNC); }, false, nullptr},
    {"emptied and written at the sync", "fsync", SYS_fsync, 1, true,
     [](const std::string& temp) { write_theirs(temp, O_TRUNC); }, false, nullptr},
    {"written over in place at the sync, its size kept", "fsync", SYS_fsync, 1, true,
     [](const std::string& temp) { write_theirs(temp, 0); }, false, nullptr},
    {"swapped for another file at the sync", "fsync", SYS_fsync, 1, true,
     [](const std::string& temp) {
         write_file(temp + ".theirs", THEIRS);
         ASSERT_EQ(rename((temp + ".theirs").c_str(), temp.c_str()), 0);
     },
     true, nullptr},
    {"written over in place as the read-back begins", "pread64", SYS_pread64, 1, true,
     [](const std::string& temp) { write_theirs(temp, 0); }, false, nullptr},
    {"given a second name (a hard link) at the sync", "fsync", SYS_fsync, 1, true,
     [](const std::string& temp) { ASSERT_EQ(link(temp.c_str(), (temp + ".link").c_str()), 0); },
     false, ".link"},
    // The copy keeps one name, so only its name tells that temp.tmp is
    // another file now.
    {"moved aside and another file put at its name at the sync", "fsync", SYS_fsync, 1, true,
     [](const std::string& temp) {
         ASSERT_EQ(rename(temp.c_str(), (temp + ".aside").c_str()), 0);
         write_file(temp, THEIRS);
     },
     true, ".aside"},
};

void PrintTo(const ForeignChange& c, std::ostream* out)
{
    *out << c.what;
}

class ForeignChangeToTheCopy : public testing::TestWithParam<ForeignChange> {};

// Another program acts on temp.tmp without the lock while the copy is made:
// the copy is not put in place ("Bad path name"), the old file stays whole,
// the copy is removed while its name still names it, and another program's
// file at that name is left as it is; a name that another program gave the
// copy keeps none of its bytes.
TEST_P(ForeignChangeToTheCopy, IsNeverPutInPlace)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    const ForeignChange& change = GetParam();
    Package package;
    const std::string old_bytes = large_design_file();
    write_file(package.design_def(), old_bytes);
    const std::string temp = package.tree.host("d/DESIGNS/temp.tmp");
    off_t ready = change.at_full_size ? static_cast<off_t>(old_bytes.size()) - 20 : 65536;
    std::string out = run_held(package, temp, change.call, change.number, change.when, ready,
                               [&]() { change.act(temp); });
    EXPECT_NE(out.find("Bad path name Press any key"), std::string::npos) << out;
    EXPECT_NE(out.find("exit status 0"), std::string::npos) << out;
    EXPECT_TRUE(read_file(package.design_def()) == old_bytes) << "the old file was replaced";
    if (change.theirs_left) {
        EXPECT_EQ(read_file(temp), THEIRS);
    } else {
        EXPECT_FALSE(file_exists(temp)) << "the copy was left behind";
    }
    if (change.other_name != nullptr) {
        EXPECT_EQ(read_file(temp + change.other_name), "")
            << "the copy's other name keeps the settings";
    }
    EXPECT_FALSE(file_exists(package.work_def())) << "the working directory follows only a success";
}

INSTANTIATE_TEST_SUITE_P(Table, ForeignChangeToTheCopy, testing::ValuesIn(FOREIGN_CHANGES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- The rename is made durable before the program ends ----

// Of the lines of strace's output (each call with the paths of its
// descriptors, -y), the index of the first from `from` on that begins with
// `start` and holds `text`, or npos.
size_t trace_line(const std::vector<std::string>& lines, size_t from, const std::string& start,
                  const std::string& text)
{
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(start, 0) == 0 && lines[i].find(text) != std::string::npos)
            return i;
    }
    return std::string::npos;
}

// The copy is renamed into place in each directory, and that directory
// itself is synced after the rename and before the program ends: without
// it a crash could lose the rename after the form had closed as a success.
// Where no file stood, the POSIX forms put the copy in place with a hard
// link (a rename that never replaces), which stands for the rename here.
TEST(CopyOurs, EachDirectoryIsSyncedAfterItsRenameAndBeforeTheEnd)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string trace = package.tree.host("calls");
    Launcher launcher(package, 25, 80,
                      {STRACE, "-qq", "-y", "-o", trace, "-e",
                       "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat,exit_group"});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send(CONFIRM_NEW);
    ASSERT_EQ(launcher.wait_exit(), 0) << launcher.output();
    ASSERT_EQ(read_file(package.design_def()), design_new("NEW"));
    std::vector<std::string> lines;
    std::istringstream text(read_file(trace));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    const size_t end = trace_line(lines, 0, "exit_group(", "");
    ASSERT_NE(end, std::string::npos) << read_file(trace);
    for (const char* relative : {"d/DESIGNS", "c/WORK"}) {
        SCOPED_TRACE(relative);
        char* real = realpath(package.tree.host(relative).c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        const std::string directory = std::string("<") + real + ">";
        free(real);
        size_t renamed = trace_line(lines, 0, "rename", directory + ", \"treld.def\"");
        if (renamed == std::string::npos)
            renamed = trace_line(lines, 0, "link", directory + ", \"treld.def\"");
        ASSERT_NE(renamed, std::string::npos) << read_file(trace);
        const size_t synced = trace_line(lines, renamed, "fsync(", directory + ")");
        EXPECT_LT(synced, end) << "the directory is not synced after its rename:\n" << read_file(trace);
    }
}

// ---- One directory per rewrite ----

struct DirectoryChange {
    const char* what;
    bool replaced;  // a new directory of that name takes its place
    bool new_file;  // the directory held no file: the copy is a new one
};

const DirectoryChange DIRECTORY_CHANGES[] = {
    {"moved", false, false},
    {"moved and replaced by another", true, false},
    {"without a file, moved and replaced by an empty one", true, true},
};

void PrintTo(const DirectoryChange& c, std::ostream* out)
{
    *out << c.what;
}

class DesignDirectoryChanged : public testing::TestWithParam<DirectoryChange> {};

// The design directory is moved away (and another put in its place) while
// the copy is held at its sync: the moved directory keeps no copy, the one in
// its place receives none, and both files stay as they were. A new file
// made from the template is no more put in the moved directory than a copy
// of the old file, though nothing at the name stands in its way.
TEST_P(DesignDirectoryChanged, NeitherKeepsNorReceivesACopy)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    const DirectoryChange& change = GetParam();
    Package package;
    const std::string old_bytes = large_design_file();
    if (change.new_file) {
        ASSERT_EQ(unlink(package.design_def().c_str()), 0);
    } else {
        write_file(package.design_def(), old_bytes);
    }
    const std::string designs = package.tree.host("d/DESIGNS");
    const std::string moved = package.tree.host("d/MOVED");
    const std::string other = Package::DESIGN_OLD;
    off_t ready = change.new_file ? 1 : static_cast<off_t>(old_bytes.size()) - 20;
    std::string out = run_held(package, designs + "/temp.tmp", "fsync", SYS_fsync, 1, ready, [&]() {
        ASSERT_EQ(rename(designs.c_str(), moved.c_str()), 0);
        if (change.replaced)
            make_dir(designs);
        if (change.replaced && !change.new_file)
            write_file(designs + "/treld.def", other);
    });
    EXPECT_NE(out.find("Bad path name Press any key"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(moved + "/temp.tmp")) << "the moved directory kept the copy";
    EXPECT_TRUE(read_file(moved + "/treld.def") == (change.new_file ? "<missing>" : old_bytes))
        << "the moved directory's file was replaced or made";
    EXPECT_FALSE(file_exists(designs + "/temp.tmp"));
    if (change.replaced) {
        EXPECT_EQ(read_file(designs + "/treld.def"), change.new_file ? "<missing>" : other);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DesignDirectoryChanged, testing::ValuesIn(DIRECTORY_CHANGES),
                         [](const auto& param) { return case_name(param.param.what); });

// The design directory spells its file TRELD.DEF, so the look-up of
// treld.def scans the directory for its spelling, in the directory that
// the walk holds. Held as the rewrite's walk is about to enter the design
// directory (Linux's forms: its second openat2 on the directory, the
// start-up's making the first; the POSIX forms, which walk one component
// at a time: the sixth status call on drive D:'s root, the look-up of
// DESIGNS in it, after two of the drive's own walk, two of the start-up's
// walk to the design file and the rewrite's entry into the root), the
// design directory is moved away and a link to another directory, which
// spells the file Treld.Def, put in its place: the run reads the file that
// the name now leads to and puts its copy in that file's place, under that
// directory's spelling, leaving no second spelling beside it and the moved
// directory as it was.
// The call that looks at a name's status in a directory: 64-bit hosts
// have newfstatat, 32-bit x86 fstatat64.
#ifdef SYS_newfstatat
constexpr long SYS_STAT_AT = SYS_newfstatat;
constexpr const char* STAT_AT = "newfstatat";
#else
constexpr long SYS_STAT_AT = SYS_fstatat64;
constexpr const char* STAT_AT = "fstatat64";
#endif

TEST(CopyOurs, DirectoryReplacedByALinkWhileTheNameIsSpelledIsReadAndWrittenAsOne)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string designs = package.tree.host("d/DESIGNS");
    const std::string moved = package.tree.host("d/MOVED");
    const std::string other = package.tree.host("d/OTHER");
    ASSERT_EQ(rename(package.design_def().c_str(), (designs + "/TRELD.DEF").c_str()), 0);
    make_dir(other);
    write_file(other + "/Treld.Def", std::string("THEIRS=1\r\n") + Package::DESIGN_OLD);
    const std::string designs_before = tree_listing(designs);
    const std::string trace = package.tree.host("trace");
    std::string out = run_held(
        package, TRELD_HOST_CALLS_POSIX ? package.tree.host("d") : designs,
        TRELD_HOST_CALLS_POSIX ? STAT_AT : "openat2",
        TRELD_HOST_CALLS_POSIX ? SYS_STAT_AT : SYS_openat2, TRELD_HOST_CALLS_POSIX ? 6 : 2, 0,
        [&]() {
            ASSERT_EQ(rename(designs.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(other.c_str(), designs.c_str()), 0);
        },
        CONFIRM_NEW, {"TRELD_TRACE=" + trace});
    EXPECT_EQ(out.find("Bad path name"), std::string::npos) << out << read_file(trace);
    EXPECT_NE(out.find("exit status 0"), std::string::npos) << out;
    EXPECT_EQ(tree_listing(moved), designs_before) << "the moved directory was written to";
    for (const char* spelling : {"treld.def", "TRELD.DEF", "temp.tmp"}) {
        EXPECT_FALSE(file_exists(other + "/" + spelling)) << spelling << " made beside Treld.Def";
    }
    const std::string written = read_file(other + "/Treld.Def");
    EXPECT_EQ(written.rfind("THEIRS=1\r\n", 0), 0u) << written;
    EXPECT_NE(written.find("@USER DESIGN NAME\r\nNEW\r\n"), std::string::npos) << written;
}

// ---- Every link on the way follows the owner rule ----

// Run as root in a design directory whose parent belongs to an ordinary
// user: that user moves the design directory aside and puts a link to a
// directory that only root may enter in its place, before the run or while
// the copy is held at its lock. The link is the user's, so it is never
// followed: nothing is made where it leads, and a copy made before the swap
// is removed from the directory moved aside.
TEST(CopyOurs, AnotherUsersLinkOnTheWayIsNeverFollowed)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root, to run as root beside an ordinary user");
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    ASSERT_EQ(access(AS_NOBODY[0].c_str(), X_OK), 0) << "setpriv is missing (tests/run_all.sh installs it)";
    for (bool during : {false, true}) {
        SCOPED_TRACE(during ? "the link put in place while the copy is held" : "the link there before");
        Package package;
        ASSERT_EQ(chmod(package.tree.root.c_str(), 0755), 0);
        const std::string shared = package.tree.host("d/SHARED");
        const std::string designs = shared + "/DESIGNS";
        const std::string secret = package.tree.host("secret");
        make_dir(shared);
        make_dir(designs);
        make_dir(secret);
        write_file(secret + "/treld.def", "@USER DESIGN NAME\r\nSECRET\r\n");
        ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
        const std::string secret_before = tree_listing(secret);
        const std::string trace = package.tree.host("trace");
        const std::string old_bytes = large_design_file();
        write_file(designs + "/treld.def", old_bytes);
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(designs.c_str(), 65534, 65534), 0);
        // The user's swap, made as that user.
        std::string swap = "mv " + designs + " " + shared + "/OLD && ln -s " + secret + " " + designs;
        std::string command;
        for (const std::string& word : AS_NOBODY)
            command += word + " ";
        command += "/bin/sh -c '" + swap + "'";
        if (!during) {
            ASSERT_EQ(system(command.c_str()), 0) << command;
        }
        // Held at the lock of the copy; with the link there before, the run
        // never makes one, and nothing is waited for.
        auto swap_during = [&]() {
            if (during) {
                ASSERT_EQ(system(command.c_str()), 0) << command;
            }
        };
        std::string out = run_held(package, designs + "/temp.tmp", "flock", SYS_flock, 1,
                                   during ? 0 : -1, swap_during, "D:\r\\SHARED\\DESIGNS\\\rNEW\r",
                                   {"TRELD_TRACE=" + trace});
        EXPECT_NE(out.find("Bad path name Press any key"), std::string::npos) << out;
        EXPECT_EQ(tree_listing(secret), secret_before) << "a file was made where the user's link leads";
        // Nor read through it: the design file is read before the copy is
        // made, so with the link there before, the read is what is refused.
        const std::string lines = read_file(trace);
        const std::string refused =
            "open-read \"D:\\SHARED\\DESIGNS\\treld.def\" -> \"" + designs +
            "/treld.def\": a symbolic link on the way belongs to another user";
        if (!during) {
            EXPECT_NE(lines.find(refused), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find("SECRET"), std::string::npos) << lines;
        EXPECT_FALSE(file_exists(shared + "/OLD/temp.tmp")) << "the copy was left behind";
        EXPECT_TRUE(read_file(shared + "/OLD/treld.def") == old_bytes);
    }
}

// ---- A size limit on files ----

// The trace file lies past the size limit: its first write fails (EFBIG, the
// trace ends) and the run goes on; a copy that would pass the limit fails
// like a full disk, the old file kept; the logo runs with SIGXFSZ at its
// default, as the program was started.
TEST(CopyOurs, FileSizeLimitFailsOnlyTheWriteThatMeetsIt)
{
    ASSERT_EQ(access(PRLIMIT, X_OK), 0) << "prlimit is missing (tests/run_all.sh installs util-linux)";
    Package package;
    const std::string trace = package.tree.host("trace");
    write_file(trace, std::string(20000, 'T'));
    const std::string big = std::string(30000, 'B') + "\r\n" + Package::DESIGN_OLD;
    write_file(package.design_def(), big);
    // The logo notes which signals it was given ignored (SIGXFSZ is bit 24).
    write_file(package.tree.host("c/TRELD/LOGO.EXE"),
               "#!/bin/sh\ngrep SigIgn /proc/$$/status > " + package.tree.host("logo-ignored") + "\n");
    Launcher launcher(package, 25, 80, {PRLIMIT, "--fsize=16384"}, {"TRELD_TRACE=" + trace});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(confirm_and_see(launcher, "Bad path name Press any key"));
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(read_file(package.design_def()), big);
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
    EXPECT_EQ(read_file(trace), std::string(20000, 'T'));
    std::string ignored = read_file(package.tree.host("logo-ignored"));
    ASSERT_EQ(ignored.rfind("SigIgn:", 0), 0u) << ignored;
    unsigned long long mask = std::stoull(ignored.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << "the logo was started with SIGXFSZ ignored";
}

// ---- Only a name that is not there is missing ----

// The template cannot be opened, for a reason other than its absence (the
// host calls its name too long): the design directory, which has no file of
// its own, gets neither a copy nor a new file of four lines.
TEST(CopyOurs, TemplateThatCannotBeOpenedIsNotTakenForAMissingOne)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    ASSERT_EQ(unlink(package.design_def().c_str()), 0);
    const std::string before = tree_listing(package.tree.root);
    std::vector<std::string> prefix = {STRACE, "-qq", "-o", "/dev/null", "-P",
                                       package.tree.host("c/TRELD/treld.def"), "-e",
                                       "inject=all:error=ENAMETOOLONG"};
    Launcher launcher(package, 25, 80, prefix);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(confirm_and_see(launcher, "Bad path name Press any key"));
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(tree_listing(package.tree.root), before);
}

// ---- The trace names the host call that failed ----

struct FailedCall {
    const char* call;     // the host call failed
    const char* option;   // strace's option that fails it
    const char* path;     // the file whose calls alone it fails (-P), in the tree; null: any
    const char* told;     // what the rename's line says of it
};

const FailedCall FAILED_CALLS[] = {
    {"fsync", "inject=fsync:error=ENOSPC:when=1", nullptr, ": fsync: ENOSPC "},
    {"dup", "inject=dup:error=EMFILE:when=1", nullptr, ": dup: EMFILE "},
    // The copy of the small design file is written out whole at its commit.
    {"write", "inject=write:error=ENOSPC", "d/DESIGNS/temp.tmp", ": write: ENOSPC "},
};

void PrintTo(const FailedCall& c, std::ostream* out)
{
    *out << c.call;
}

class TraceOfAFailedCommit : public testing::TestWithParam<FailedCall> {};

// The commit of the copy fails at a call before the rename: the trace line
// of the rename names that call, and the old file stays.
TEST_P(TraceOfAFailedCommit, NamesTheCallThatFailed)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string trace = package.tree.host("trace");
    std::vector<std::string> prefix = under_strace(GetParam().option);
    if (GetParam().path != nullptr)
        prefix.insert(prefix.end() - 2, {"-P", package.tree.host(GetParam().path)});
    Launcher launcher(package, 25, 80, prefix, {"TRELD_TRACE=" + trace});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(confirm_and_see(launcher, "Bad path name Press any key"));
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    const std::string lines = read_file(trace);
    size_t rename = lines.find(" rename ");
    ASSERT_NE(rename, std::string::npos) << lines;
    std::string line = lines.substr(rename, lines.find('\n', rename) - rename);
    EXPECT_NE(line.find(GetParam().told), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, TraceOfAFailedCommit, testing::ValuesIn(FAILED_CALLS),
                         [](const auto& param) { return case_name(param.param.call); });

// ---- A copy is always a new file ----

// A descriptor that another user (nobody, in a child of its own) opens on a
// host file before the run, and what that user reads and writes through it
// afterwards.
class OtherUsersDescriptor {
public:
    OtherUsersDescriptor(const std::string& path, int flags)
    {
        if (pipe(ready_) != 0 || pipe(go_) != 0 || pipe(seen_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(SKIP_EXIT);
            int fd = open(path.c_str(), flags);
            char byte = fd >= 0 ? 'y' : 'n';
            if (write(ready_[1], &byte, 1) != 1 || fd < 0 || read(go_[0], &byte, 1) != 1)
                _exit(1);
            char bytes[4096];
            ssize_t count = pread(fd, bytes, sizeof bytes, 0);
            if (count > 0 && write(seen_[1], bytes, static_cast<size_t>(count)) != count)
                _exit(1);
            // Written at the start, where the settings' first line stands.
            if ((flags & O_ACCMODE) != O_RDONLY)
                (void)!pwrite(fd, "THEIRS=1\r\n", 10, 0);
            _exit(0);
        }
        close(ready_[1]);
        close(go_[0]);
        close(seen_[1]);
        char byte = 'n';
        opened_ = read(ready_[0], &byte, 1) == 1 && byte == 'y';
    }
    ~OtherUsersDescriptor()
    {
        if (pid_ > 0 && !finished_)
            finish();
    }

    bool opened() const { return opened_; }

    // Has the user read (and, when open for writing, write) through the
    // descriptor: what it read.
    std::string finish()
    {
        finished_ = true;
        char byte = 'g';
        if (write(go_[1], &byte, 1) != 1)
            return "<no child>";
        std::string seen;
        char chunk[4096];
        ssize_t count;
        while ((count = read(seen_[0], chunk, sizeof chunk)) > 0)
            seen.append(chunk, static_cast<size_t>(count));
        wait_exit_code(pid_);
        return seen;
    }

private:
    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    int seen_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool opened_ = false;
    bool finished_ = false;
};

struct LeftoverCase {
    const char* what;
    mode_t mode;      // the leftover's mode, as a killed run left it
    int other_flags;  // how the other user holds it open
};

const LeftoverCase LEFTOVER_CASES[] = {
    {"a 0644 leftover held open for reading by another user", 0644, O_RDONLY},
    {"a 0666 leftover held open for writing by another user", 0666, O_RDWR},
};

void PrintTo(const LeftoverCase& c, std::ostream* out)
{
    *out << c.what;
}

class LeftoverCopy : public testing::TestWithParam<LeftoverCase> {};

// A run killed while it made its copy left an empty temp.tmp beside a 0600
// treld.def that holds a password; another user opened the leftover before
// the next rewrite. That rewrite succeeds, and the settings go to a new
// file: the other user's descriptor reads none of them, and what it writes
// reaches no treld.def.
TEST_P(LeftoverCopy, IsNeverWrittenInto)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root, to play another user");
    Package package;
    for (const char* dir : {"", "/d", "/d/DESIGNS"})
        ASSERT_EQ(chmod((package.tree.root + dir).c_str(), 0755), 0);
    const std::string old_bytes = std::string("password=swordfish\r\n") + Package::DESIGN_OLD;
    write_file(package.design_def(), old_bytes);
    ASSERT_EQ(chmod(package.design_def().c_str(), 0600), 0);
    const std::string temp = package.tree.host("d/DESIGNS/temp.tmp");
    write_file(temp, "");
    ASSERT_EQ(chmod(temp.c_str(), GetParam().mode), 0);
    OtherUsersDescriptor other(temp, GetParam().other_flags);
    ASSERT_TRUE(other.opened()) << "nobody could not open the leftover";

    Launcher launcher(package);
    EXPECT_EQ(confirm_and_end(launcher), 0) << launcher.output();
    const std::string expected = "password=swordfish\r\n" + design_new("NEW");
    EXPECT_EQ(read_file(package.design_def()), expected);

    const std::string seen = other.finish();
    EXPECT_EQ(seen.find("swordfish"), std::string::npos) << "the other user read: " << seen;
    EXPECT_EQ(seen.find("NEW"), std::string::npos) << "the other user read: " << seen;
    EXPECT_EQ(read_file(package.design_def()), expected) << "the other user wrote into it";
    struct stat info;
    ASSERT_EQ(stat(package.design_def().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(file_exists(temp));
}

INSTANTIATE_TEST_SUITE_P(Table, LeftoverCopy, testing::ValuesIn(LEFTOVER_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- A directory where nothing can be removed ----

// Sets or clears the append-only flag of host directory `path`; whether the
// file system took it.
bool set_append_only(const std::string& path, bool on)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}

struct AppendOnlyCase {
    const char* what;
    const char* leftover;  // what temp.tmp holds before the run; null: none there
};

const AppendOnlyCase APPEND_ONLY_CASES[] = {
    {"the copy that cannot be put in place", nullptr},
    {"a leftover that cannot be removed", "LEFT=1\r\n"},
};

void PrintTo(const AppendOnlyCase& c, std::ostream* out)
{
    *out << c.what;
}

class AppendOnlyDirectory : public testing::TestWithParam<AppendOnlyCase> {};

// The design directory is append-only (chattr +a): names can be made in
// it, none removed or renamed. The rewrite fails ("Bad path name"), the old
// file stays, and no temp.tmp holds the new settings: the copy made there
// is emptied; a leftover that cannot be removed is not written into.
TEST_P(AppendOnlyDirectory, KeepsNoSettingsInTheCopy)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root, to make a directory append-only");
    Package package;
    const std::string designs = package.tree.host("d/DESIGNS");
    const std::string temp = designs + "/temp.tmp";
    if (GetParam().leftover != nullptr)
        write_file(temp, GetParam().leftover);
    ASSERT_TRUE(set_append_only(designs, true)) << "the file system takes no append-only flag";
    const std::string trace = package.tree.host("trace");
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + trace});
    bool seen = confirm_and_see(launcher, "Bad path name Press any key");
    int status = dismiss_and_leave(launcher);
    ASSERT_TRUE(set_append_only(designs, false));
    EXPECT_TRUE(seen) << launcher.output();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    EXPECT_EQ(read_file(temp), GetParam().leftover != nullptr ? GetParam().leftover : "")
        << read_file(trace);
}

INSTANTIATE_TEST_SUITE_P(Table, AppendOnlyDirectory, testing::ValuesIn(APPEND_ONLY_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- The proof is the last act ----

// Every call that puts a temp.tmp in place (the design directory's rewrite,
// the working directory's copy of the template: a rename, or where the
// host calls' portable form makes a new file, a hard link) comes at once
// after the read-back through a descriptor opened afresh on that temp.tmp:
// from the read-back's first read to that call the program makes no other
// but one look at the copy's status (which a change made while it was
// read would have changed), so that nothing is walked after the proof.
TEST(CopyOurs, TheReadBackIsTheLastActBeforeTheRename)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string log = package.tree.host("calls");
    Launcher launcher(package, 25, 80, {STRACE, "-qq", "-o", log});
    ASSERT_EQ(confirm_and_end(launcher), 0) << launcher.output();
    ASSERT_EQ(read_file(package.design_def()), design_new("NEW"));
    const std::vector<std::string> calls = lines_of(read_file(log));
    int renames = 0;
    std::string reader;  // "pread64(N, " of the descriptor the read-back reads
    size_t first_read = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        const std::string& call = calls[i];
        if (call.rfind("openat(", 0) == 0 && call.find("\"temp.tmp\", O_RDONLY") != std::string::npos) {
            reader = "pread64(" + call.substr(call.rfind("= ") + 2) + ", ";
            first_read = 0;
        } else if (!reader.empty() && first_read == 0 && call.rfind(reader, 0) == 0) {
            first_read = i;
        } else if ((call.rfind("rename", 0) == 0 || call.rfind("linkat(", 0) == 0) &&
                   call.find("\"temp.tmp\"") != std::string::npos &&
                   call.substr(call.size() - 3) == "= 0") {
            ++renames;
            ASSERT_NE(first_read, 0u) << "no read-back before " << call;
            // The reads, then one look at the copy's status through the
            // same descriptor, then the rename.
            const std::string fd = reader.substr(reader.find('(') + 1);  // "N, "
            const std::string& look = calls[i - 1];
            ASSERT_GT(i, first_read + 1);
            // fstat is made of another call where the C library has one
            // (64-bit times on a 32-bit host take statx).
            bool looked = false;
            for (const char* status : {"fstat(", "fstat64(", "newfstatat(", "fstatat64(", "statx("})
                looked = looked || look.rfind(status + fd, 0) == 0;
            EXPECT_TRUE(looked)
                << "no look at the copy after its read-back, before " << call << ": "
                << calls[i - 1];
            for (size_t between = first_read; between < i - 1; ++between)
                EXPECT_EQ(calls[between].rfind(reader, 0), 0u)
                    << "between the read-back and " << call << ": " << calls[between];
            EXPECT_EQ(calls[i - 2].substr(calls[i - 2].size() - 3), "= 0")
                << "the read-back did not read to the end: " << calls[i - 2];
            reader.clear();
        }
    }
    EXPECT_EQ(renames, 2) << read_file(log);
}

// ---- Removing a failed copy ----

// The rename fails (strace makes the design directory's, the run's only
// renameat, fail) while another program puts a file of its own at temp.tmp: the removal that follows finds that file there, not
// the copy, and leaves it as it is; the trace says so.
TEST(CopyOurs, RemovalOfAFailedCopyLeavesAnotherProgramsFile)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string old_bytes = large_design_file();
    write_file(package.design_def(), old_bytes);
    const std::string temp = package.tree.host("d/DESIGNS/temp.tmp");
    const std::string trace = package.tree.host("trace");
    Launcher launcher(package, 25, 80,
                      {STRACE, "-qq", "-o", "/dev/null", "-e",
                       "inject=renameat:error=EPERM:delay_enter=1500000:when=1"},
                      {"TRELD_TRACE=" + trace});
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(CONFIRM_NEW);
    // A call that strace fails shows as call -1 while it is held.
    ASSERT_TRUE(wait_until_held(launcher.pid(), -1, temp, static_cast<off_t>(old_bytes.size()) - 20));
    write_file(temp + ".theirs", THEIRS);
    ASSERT_EQ(rename((temp + ".theirs").c_str(), temp.c_str()), 0);
    EXPECT_EQ(launcher.wait_exit_or("Bad path name Press any key", mark), -1) << launcher.output();
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(read_file(temp), THEIRS);
    EXPECT_TRUE(read_file(package.design_def()) == old_bytes);
    const std::string lines = read_file(trace);
    EXPECT_NE(lines.find("drop-copy \"" + temp +
                         "\": not put in place, its name now names another file, left as it is"),
              std::string::npos)
        << lines;
}

// ---- A hard-linked treld.def ----

// treld.def has a second name: the rewrite gives the settings a new file
// under treld.def, the other name keeps the old settings, and the trace
// says so.
TEST(CopyOurs, HardLinkedFileGetsANewFileAndTheTraceSaysSo)
{
    Package package;
    const std::string other = package.tree.host("d/DESIGNS/other.def");
    ASSERT_EQ(link(package.design_def().c_str(), other.c_str()), 0);
    const std::string trace = package.tree.host("trace");
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + trace});
    EXPECT_EQ(confirm_and_end(launcher), 0) << launcher.output();
    EXPECT_EQ(read_file(package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(other), Package::DESIGN_OLD);
    const std::string lines = read_file(trace);
    EXPECT_NE(lines.find("not-kept \"" + package.design_def() +
                         "\": its other names (hard links) keep the old settings"),
              std::string::npos)
        << lines;
    // The working directory's file, a new one, has no other names to tell of.
    EXPECT_EQ(lines.find("not-kept \"" + package.work_def()), std::string::npos) << lines;
}

// ---- Changes that the times cannot show ----

struct CoarseTimesCase {
    const char* what;
    const char* tool;   // the FUSE program that mounts it
    const char* mount;  // shell commands that make IMAGE's file system and mount it on DRIVE
};

const CoarseTimesCase COARSE_TIMES_CASES[] = {
    {"fat", "/usr/bin/fusefat", "mkfs.vfat IMAGE >/dev/null && fusefat -o rw+ IMAGE DRIVE"},
    {"exfat", "/usr/sbin/mount.exfat-fuse",
     "LOOP=$(losetup -f --show IMAGE) && mkfs.exfat $LOOP >/dev/null && "
     "mount.exfat-fuse $LOOP DRIVE >/dev/null 2>&1"},
};

void PrintTo(const CoarseTimesCase& c, std::ostream* out)
{
    *out << c.what;
}

class CoarseTimes : public testing::TestWithParam<CoarseTimesCase> {};

// Drive D: on FAT or exFAT through FUSE, whose times are whole seconds (or
// two). While the copy is held at its sync, another program writes other
// bytes of the same size into treld.def and gives it back its times: size,
// inode and times are all as they were, and only the bytes differ. The
// copy of the earlier bytes is not put in place, and their file stays.
TEST_P(CoarseTimes, AChangeOfTheBytesAloneIsCaught)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root, to mount a file system");
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    ASSERT_EQ(access(GetParam().tool, X_OK), 0)
        << GetParam().tool << " is missing (tests/run_all.sh installs it)";
    // The mount is this test's own, and goes with its process.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    Package package;
    const std::string drive = package.tree.host("coarse");
    make_dir(drive);
    const std::string image = package.tree.host("drive.img");
    write_file(image, "");
    ASSERT_EQ(truncate(image.c_str(), 4 << 20), 0);
    std::string mount_command = replace_all(replace_all(GetParam().mount, "IMAGE", image), "DRIVE", drive);
    struct Unmount {
        std::string drive, image;
        ~Unmount()
        {
            umount2(drive.c_str(), MNT_DETACH);
            std::string detach = "losetup -j " + image + " | cut -d: -f1 | xargs -r losetup -d";
            (void)!system(detach.c_str());
        }
    } unmount{drive, image};
    ASSERT_EQ(system(mount_command.c_str()), 0) << mount_command;
    make_dir(drive + "/DESIGNS");
    const std::string def = drive + "/DESIGNS/treld.def";
    write_file(def, Package::DESIGN_OLD);
    std::string theirs = Package::DESIGN_OLD;
    theirs[2] = '2';  // X=2
    struct stat before;
    ASSERT_EQ(stat(def.c_str(), &before), 0);
    const std::string trace = package.tree.host("trace");
    std::string out = run_held(
        package, drive + "/DESIGNS/temp.tmp", "fsync", SYS_fsync, 1, 1,
        [&]() {
            int fd = open(def.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, theirs.data(), theirs.size(), 0), static_cast<ssize_t>(theirs.size()));
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            ASSERT_EQ(futimens(fd, times), 0);
            close(fd);
            struct stat after;
            ASSERT_EQ(stat(def.c_str(), &after), 0);
            ASSERT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size &&
                        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                        after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                        after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
                << "the file system shows the change in its status";
        },
        CONFIRM_NEW, {"TRELD_TRACE=" + trace, "DOS_DRIVE_D=" + drive});
    EXPECT_NE(out.find("Bad path name Press any key"), std::string::npos) << out;
    EXPECT_EQ(read_file(def), theirs);
    EXPECT_FALSE(file_exists(drive + "/DESIGNS/temp.tmp"));
    const std::string lines = read_file(trace);
    EXPECT_NE(lines.find("the file has changed while the copy was written (its bytes differ)"),
              std::string::npos)
        << lines;
}

INSTANTIATE_TEST_SUITE_P(Table, CoarseTimes, testing::ValuesIn(COARSE_TIMES_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
