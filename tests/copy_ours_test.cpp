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
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// Dismisses a failure on the status line and leaves the form; the exit status.
int dismiss_and_leave(Launcher& launcher)
{
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\x1b");
    return launcher.wait_exit();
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
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(CONFIRM_NEW);
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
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
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(CONFIRM_NEW);
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(tree_listing(package.tree.root), before);
}

// ---- The trace names the host call that failed ----

struct FailedCall {
    const char* call;    // the host call failed
    const char* option;  // strace's option that fails it
};

const FailedCall FAILED_CALLS[] = {
    {"fsync", "inject=fsync:error=ENOSPC:when=1"},
    {"dup", "inject=dup:error=EMFILE:when=1"},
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
    Launcher launcher(package, 25, 80, under_strace(GetParam().option), {"TRELD_TRACE=" + trace});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send(CONFIRM_NEW);
    ASSERT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    EXPECT_EQ(dismiss_and_leave(launcher), 0);
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    const std::string lines = read_file(trace);
    size_t rename = lines.find(" rename ");
    ASSERT_NE(rename, std::string::npos) << lines;
    std::string line = lines.substr(rename, lines.find('\n', rename) - rename);
    EXPECT_NE(line.find(std::string(": ") + GetParam().call + ": E"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, TraceOfAFailedCommit, testing::ValuesIn(FAILED_CALLS),
                         [](const auto& param) { return case_name(param.param.call); });

}  // namespace
