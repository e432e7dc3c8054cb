// How often a run walks to a file from the root and scans a directory for a
// spelling, counted through the real binary with strace and the trace: the
// rewrite of an existing definition file walks its path once, to read it,
// and once more just before the rename; the copy, the checks and the rename
// are made in the directory that the first walk holds. No service scans a
// directory twice for one name.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char STRACE[] = "/usr/bin/strace";

// The walks from the root in strace listing `listing` (-y) that reach
// host directory `directory`: a walk begins with an openat2 of a path from
// the root, or the open of "/" itself, but for one right after an openat2
// that failed (the same walk going on with fewer directories); it reaches
// `directory` when its openat2 opened it or a call before the next walk
// names a descriptor of it.
int walks_reaching(const std::string& listing, const std::string& directory)
{
    static const std::regex START(R"re(^(openat2\(AT_FDCWD[^,]*, "/|openat\(AT_FDCWD[^,]*, "/", ))re");
    static const std::regex AT_CWD(R"(AT_FDCWD<[^>]*>)");
    int count = 0;
    bool reached = false;
    std::string before;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line); before = line) {
        if (std::regex_search(line, START)) {
            bool goes_on = before.rfind("openat2", 0) == 0 && before.find(" = -1 ") != std::string::npos;
            if (!goes_on) {
                count += reached;
                reached = false;
            }
            if (line.rfind("openat2", 0) == 0 && line.find(" = -1 ") == std::string::npos &&
                line.find("\"" + directory + "\"") != std::string::npos)
                reached = true;
            continue;
        }
        if (std::regex_replace(line, AT_CWD, "").find("<" + directory + ">") != std::string::npos)
            reached = true;
    }
    return count + reached;
}

// The most scans of one directory for one name that the trace `trace`
// shows before one service's line.
int most_scans_for_one_name(const std::string& trace)
{
    std::map<std::string, int> scans;
    int most = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("] scan ");
        if (at == std::string::npos) {
            scans.clear();
            continue;
        }
        std::string what = line.substr(at, line.rfind(": ") - at);
        most = std::max(most, ++scans[what]);
    }
    return most;
}

// Runs the launcher under strace with a trace, sends `keys` once the form
// is shown, and gives the listing and the trace.
void traced_run(const Package& package, const std::string& keys, const std::string& name,
                std::string* listing, std::string* trace)
{
    const std::string listing_file = package.tree.host(name + ".strace");
    const std::string trace_file = package.tree.host(name + ".trace");
    Launcher launcher(package, 25, 80, {STRACE, "-qq", "-y", "-o", listing_file},
                      {"TRELD_TRACE=" + trace_file});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send(keys);
    ASSERT_EQ(launcher.wait_exit(), 0) << launcher.output();
    *listing = read_file(listing_file);
    *trace = read_file(trace_file);
}

// The design directory's file is rewritten; the rewrite's walks are those
// of a confirmed run less those of a run that ends with ESC at once.
TEST(WalkCount, ARewriteWalksItsPathOnceAndOnceMoreBeforeTheRename)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    char* real = realpath(package.tree.host("d/DESIGNS").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string designs = real;
    free(real);
    std::string esc_listing, esc_trace, listing, trace;
    traced_run(package, "\x1b", "esc", &esc_listing, &esc_trace);
    traced_run(package, "\r\rNEW\r", "confirmed", &listing, &trace);
    ASSERT_EQ(read_file(package.design_def()), design_new("NEW"));
    int at_start = walks_reaching(esc_listing, designs);
    int in_all = walks_reaching(listing, designs);
    EXPECT_EQ(at_start, 1) << esc_listing;
    EXPECT_EQ(in_all - at_start, 2) << listing;
    EXPECT_LE(most_scans_for_one_name(esc_trace), 1) << esc_trace;
    EXPECT_LE(most_scans_for_one_name(trace), 1) << trace;
}

#if !TRELD_HOST_CALLS_POSIX
// A kernel that lacks openat2 (before 5.6) answers ENOSYS; one whose
// openat2 lacks the resolve flags' size of struct open_how, E2BIG. Either
// way the first answer is taken for good and every name is walked one
// component at a time, to the same files.
class KernelWithoutOpenat2 : public testing::TestWithParam<const char*> {};

TEST_P(KernelWithoutOpenat2, WalksEachComponentToTheSameFiles)
{
    ASSERT_EQ(access(STRACE, X_OK), 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string listing_file = package.tree.host("run.strace");
    Launcher launcher(package, 25, 80,
                      {STRACE, "-qq", "-o", listing_file, "-e",
                       std::string("inject=openat2:error=") + GetParam()});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send("\r\rNEW\r");
    ASSERT_EQ(launcher.wait_exit(), 0) << launcher.output();
    EXPECT_EQ(read_file(package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(package.work_def()), work_new("NEW"));
    int openat2_calls = 0;
    for (const std::string& line : lines_of(read_file(listing_file)))
        openat2_calls += line.rfind("openat2(", 0) == 0;
    EXPECT_EQ(openat2_calls, 1) << "asked again after the kernel said it lacks it";
}

INSTANTIATE_TEST_SUITE_P(WalkCount, KernelWithoutOpenat2, testing::Values("ENOSYS", "E2BIG"),
                         [](const auto& param) { return std::string(param.param); });
#endif

}  // namespace
