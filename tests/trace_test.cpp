// The trace that TRELD_TRACE asks for, through the real binary on a
// pseudo-terminal: what a typical run, a rewrite refused by the host and a
// drive that is not ready write to it; a trace file name that cannot be
// used; runs sharing one trace file. The trace never changes what the
// program does on disk or on the screen.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// One line of a trace: the process that wrote it and what follows the
// prefix, with the package's host root written as <root>.
struct TraceLine {
    int pid;
    std::string text;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The lines of trace file `path`; a line without the prefix
// "HH:MM:SS.uuuuuu treld-start[PID] " fails the test.
std::vector<TraceLine> read_trace(const std::string& path, const std::string& root)
{
    static const std::regex PREFIX(R"(^\d\d:\d\d:\d\d\.\d{6} treld-start\[(\d+)\] (.*)$)");
    std::vector<TraceLine> lines;
    std::string bytes = read_file(path);
    EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n') << "the trace ends in a whole line";
    size_t start = 0;
    for (size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        if (!std::regex_match(line, match, PREFIX)) {
            ADD_FAILURE() << "not a trace line: [" << line << "]";
            continue;
        }
        lines.push_back({std::stoi(match[1]), replace_all(match[2], root, "<root>")});
    }
    return lines;
}

// The lines of `lines` but the directory scans, which come with every name
// not found in its exact spelling.
std::vector<std::string> services(const std::vector<TraceLine>& lines)
{
    std::vector<std::string> out;
    for (const TraceLine& line : lines) {
        if (line.text.rfind("scan ", 0) != 0)
            out.push_back(line.text);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A trace file outside the package's tree, removed with it.
struct TraceDir {
    DosTree scratch;
    std::string file() const { return scratch.host("trace.log"); }
};

// Runs the launcher, confirms the form with name NEW and waits for its end.
int confirm_new_name(Launcher& launcher)
{
    if (!launcher.wait_for(FORM_READY))
        return -2;
    launcher.send("\r\rNEW\r");
    return launcher.wait_exit();
}

// ---- A typical run ----

// The PATH probes in their order, the two definition files read at start,
// the logo, the rewrites through their copies and the renames, the end; an
// earlier run's line stays where it was.
TEST(Trace, TypicalRunSaysWhatWasLookedForAndFound)
{
    Package package;
    TraceDir trace;
    write_file(trace.file(), "EARLIER RUN\n");
    Launcher launcher(package, 25, 80, {},
                      {"TRELD_TRACE=" + trace.file(), "DOS_PATH=C:\\DOS;c:\\treld"});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(confirm_new_name(launcher), 0) << launcher.output();
    EXPECT_EQ(read_file(package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(package.work_def()), work_new("NEW"));

    std::string bytes = read_file(trace.file());
    ASSERT_EQ(bytes.rfind("EARLIER RUN\n", 0), 0u) << "the trace file was not appended to";
    write_file(trace.file(), bytes.substr(12));
    std::vector<TraceLine> lines = read_trace(trace.file(), package.tree.root);
    for (const TraceLine& line : lines)
        EXPECT_EQ(line.pid, launcher.pid()) << line.text;
    const char* const ENOENT_TEXT = ": ENOENT No such file or directory";
    std::vector<std::string> expected = {
        R"(start drives C: "<root>/c", D: "<root>/d"; current directory "C:\WORK"; PATH "C:\DOS;c:\treld" (DOS_PATH))",
        std::string(R"(probe "TRELD1.EXE" -> "<root>/c/WORK/TRELD1.EXE")") + ENOENT_TEXT +
            R"( (no "TRELD1.EXE" in "<root>/c/WORK"))",
        std::string(R"(probe "C:\DOS\TRELD1.EXE" -> "<root>/c/DOS/TRELD1.EXE")") + ENOENT_TEXT +
            R"( (no "DOS" in "<root>/c"))",
        R"(probe "C:\TRELD\TRELD1.EXE" -> "<root>/c/TRELD/TRELD1.EXE": ok)",
        std::string(R"(open-read "treld.def" -> "<root>/c/WORK/treld.def")") + ENOENT_TEXT +
            R"( (no "treld.def" in "<root>/c/WORK"))",
        R"(open-read "C:\TRELD\TRELD.DEF" -> "<root>/c/TRELD/treld.def": ok)",
        R"(open-read "D:\DESIGNS\treld.def" -> "<root>/d/DESIGNS/treld.def": ok)",
        R"(exec "C:\TRELD\LOGO.EXE" -> "<root>/c/TRELD/LOGO.EXE": ended with exit code 0)",
        R"(open-read "D:\DESIGNS\treld.def" -> "<root>/d/DESIGNS/treld.def": ok)",
        R"(create "D:\DESIGNS\temp.tmp" -> "<root>/d/DESIGNS/temp.tmp": ok)",
        R"(rename "<root>/d/DESIGNS/temp.tmp" to "D:\DESIGNS\treld.def" -> "<root>/d/DESIGNS/treld.def": ok)",
        std::string(R"(open-read "treld.def" -> "<root>/c/WORK/treld.def")") + ENOENT_TEXT +
            R"( (no "treld.def" in "<root>/c/WORK"))",
        R"(open-read "C:\TRELD\treld.def" -> "<root>/c/TRELD/treld.def": ok)",
        R"(create "temp.tmp" -> "<root>/c/WORK/temp.tmp": ok)",
        R"(rename "<root>/c/WORK/temp.tmp" to "treld.def" -> "<root>/c/WORK/treld.def": ok)",
        "exit status 0",
    };
    EXPECT_EQ(joined(services(lines)), joined(expected));
    // The upper-case name of the main program's definition file was found
    // in its other spelling by a scan, just before the open that used it.
    auto opened = std::find_if(lines.begin(), lines.end(), [](const TraceLine& line) {
        return line.text.rfind(R"(open-read "C:\TRELD\TRELD.DEF")", 0) == 0;
    });
    ASSERT_NE(opened, lines.begin());
    EXPECT_EQ((opened - 1)->text, R"(scan "<root>/c/TRELD" for "TRELD.DEF": "treld.def")");
}

// The example's logo, which is built on the same layer and gets
// TRELD_TRACE with the rest of the launcher's environment, writes nothing
// into the launcher's trace: every line is the launcher's, and the logo's
// run is the exec line alone.
TEST(Trace, TheExampleLogoKeepsOutOfTheLaunchersTrace)
{
    Package package;
    TraceDir trace;
    write_file(package.tree.host("c/TRELD/LOGO.EXE"), read_file(TRELD_LOGO_BINARY));
    ASSERT_EQ(0, chmod(package.tree.host("c/TRELD/LOGO.EXE").c_str(), 0755));
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + trace.file(), "LOGO_HOLD_MS=0"});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(confirm_new_name(launcher), 0) << launcher.output();
    std::vector<TraceLine> lines = read_trace(trace.file(), package.tree.root);
    size_t starts = 0, exits = 0, logo_runs = 0;
    for (const TraceLine& line : lines) {
        EXPECT_EQ(line.pid, launcher.pid()) << line.text;
        starts += line.text.rfind("start ", 0) == 0;
        exits += line.text.rfind("exit ", 0) == 0;
        logo_runs += line.text.find(R"(exec "C:\TRELD\LOGO.EXE")") == 0;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(exits, 1u);
    EXPECT_EQ(logo_runs, 1u) << "the logo did not run";
}

// Unset, the run leaves the same files with the same bytes as a traced run,
// sends the terminal the same bytes, and makes no trace file.
TEST(Trace, UnsetChangesNothingAndTracingChangesNothing)
{
    Package traced_package;
    Package plain_package;
    TraceDir trace;
    Launcher traced(traced_package, 25, 80, {}, {"TRELD_TRACE=" + trace.file()});
    Launcher plain(plain_package);
    ASSERT_TRUE(traced.started() && plain.started());
    ASSERT_EQ(confirm_new_name(traced), 0);
    ASSERT_EQ(confirm_new_name(plain), 0);
    EXPECT_TRUE(file_exists(trace.file()));
    EXPECT_EQ(tree_listing(traced_package.tree.root), tree_listing(plain_package.tree.root));
    EXPECT_EQ(read_file(plain_package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(plain_package.work_def()), work_new("NEW"));
    EXPECT_TRUE(traced.output() == plain.output()) << "the terminal got other bytes";
    EXPECT_EQ(traced.output().find("treld-start["), std::string::npos);
}

// The values that turn the trace off are no file names: nothing is
// reported, and no file of that name is made.
struct OffValueCase {
    const char* what;
    const char* value;
};

const OffValueCase OFF_VALUES[] = {
    {"empty", ""},
    {"zero", "0"},
    {"false", "false"},
    {"FALSE", "FALSE"},
};

class TraceOffValue : public testing::TestWithParam<OffValueCase> {};

TEST_P(TraceOffValue, NeitherTracesNorReports)
{
    const char* value = GetParam().value;
    Package package;
    Launcher launcher(package, 25, 80, {}, {std::string("TRELD_TRACE=") + value});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(confirm_new_name(launcher), 0) << value;
    EXPECT_EQ(launcher.output().find("no trace"), std::string::npos) << value;
    EXPECT_EQ(read_file(package.work_def()), work_new("NEW")) << value;
    if (value[0] != '\0') {
        EXPECT_FALSE(file_exists(package.tree.host("c/WORK/") + value)) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceOffValue, testing::ValuesIn(OFF_VALUES),
                         [](const auto& param) { return std::string(param.param.what); });

// ---- Why a rewrite or a read failed ----

// Confirms the form with name NEW, which the rewrite of the design
// directory's file refuses ("Bad path name"), and leaves with ESC after a
// key. The design directory's file stays as it was. Gives the lines of the
// trace `trace` but the scans.
std::vector<std::string> refused_rewrite(const Package& package,
                                         const std::vector<std::string>& prefix,
                                         const std::string& trace)
{
    // Run as another user, the binary must lie where that user may reach it.
    const std::string binary = prefix.empty() ? TRELD_START_BINARY : binary_for_anybody(package);
    Launcher launcher(package, 25, 80, prefix, {"TRELD_TRACE=" + trace}, binary);
    EXPECT_TRUE(launcher.started());
    EXPECT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("\r\rNEW\r");
    EXPECT_TRUE(launcher.wait_for("Bad path name Press any key", mark)) << launcher.output();
    launcher.send(" ");
    launcher.pump(100);
    launcher.send("\x1b");
    EXPECT_EQ(launcher.wait_exit(), 0);
    EXPECT_EQ(read_file(package.design_def()), Package::DESIGN_OLD);
    return services(read_trace(trace, package.tree.root));
}

// A design directory the user may not write in: the copy's host path and
// the host's answer.
TEST(Trace, BadPathNameInAnUnwritableDirectoryNamesTheHostPathAndEacces)
{
    Package package;
    chmod(package.tree.root.c_str(), 0755);
    chmod(package.tree.host("d/DESIGNS").c_str(), 0555);
    const std::string trace = package.tree.host("trace.log");
    write_file(trace, "");
    // Root writes in any directory; an ordinary user does not. The trace
    // file must be the runner's own.
    std::vector<std::string> as_user = geteuid() == 0 ? AS_NOBODY : std::vector<std::string>{};
    if (geteuid() == 0) {
        ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> lines = refused_rewrite(package, as_user, trace);
    std::string created =
        R"(create "D:\DESIGNS\temp.tmp" -> "<root>/d/DESIGNS/temp.tmp": EACCES Permission denied)";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), created), 1) << joined(lines);
}

// A read-only definition file: the copy is made, but not put in place, and
// is removed again.
TEST(Trace, BadPathNameForAReadOnlyFileSaysSoAndDropsTheCopy)
{
    Package package;
    TraceDir trace;
    chmod(package.design_def().c_str(), 0444);
    std::vector<std::string> lines = refused_rewrite(package, {}, trace.file());
    std::vector<std::string> expected = {
        R"(create "D:\DESIGNS\temp.tmp" -> "<root>/d/DESIGNS/temp.tmp": ok)",
        R"(rename "<root>/d/DESIGNS/temp.tmp" to "D:\DESIGNS\treld.def" -> "<root>/d/DESIGNS/treld.def": )"
        "read-only: no write permission bit is set",
        R"(drop-copy "<root>/d/DESIGNS/temp.tmp": not put in place, removed)",
    };
    auto found = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(found, lines.end()) << joined(lines);
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
}

// A copy that cannot be made for what a check found at its name: the
// create line says what the check found, not only the error number.
struct LeftoverCase {
    const char* name;
    // Puts what stands in the way at the copy's host path `copy`; a
    // descriptor it must hold for the run, else -1.
    int (*place)(const std::string& copy);
    const char* reason;
};

int leftover_hard_linked(const std::string& copy)
{
    write_file(copy, "left behind\r\n");
    EXPECT_EQ(link(copy.c_str(), (copy + ".other").c_str()), 0);
    return -1;
}

int leftover_locked(const std::string& copy)
{
    write_file(copy, "");
    int fd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
}

const LeftoverCase LEFTOVER_CASES[] = {
    {"hard_linked", leftover_hard_linked, "a leftover copy with other names (hard links)"},
    {"locked", leftover_locked, "locked: another process is writing its copy"},
};

class RefusedLeftover : public testing::TestWithParam<LeftoverCase> {};

TEST_P(RefusedLeftover, TheCreateLineSaysWhy)
{
    Package package;
    TraceDir trace;
    const std::string copy = package.tree.host("d/DESIGNS/temp.tmp");
    int held = GetParam().place(copy);
    std::vector<std::string> lines = refused_rewrite(package, {}, trace.file());
    if (held >= 0)
        close(held);
    std::string created = std::string(R"(create "D:\DESIGNS\temp.tmp" -> "<root>/d/DESIGNS/temp.tmp": )") +
                          GetParam().reason;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), created), 1) << joined(lines);
    EXPECT_TRUE(file_exists(copy)) << "what stood at the copy's name is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Trace, RefusedLeftover, testing::ValuesIn(LEFTOVER_CASES),
                         [](const testing::TestParamInfo<LeftoverCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A drive whose directory is missing: the critical error with the handler's
// answer, then the open that met it and why the name has no host path.
TEST(Trace, DiskErrorOnANotReadyDriveShowsTheHandlersAnswer)
{
    Package package;
    TraceDir trace;
    const std::string no_disk = package.tree.host("no-such-disk");
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + trace.file(), "DOS_DRIVE_E=" + no_disk});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY));
    size_t mark = launcher.output().size();
    launcher.send("e\rDES\rNAME\r");
    ASSERT_TRUE(launcher.wait_for("disk error on drive E  Press any key", mark)) << launcher.output();
    launcher.send("\x1b");
    launcher.pump(100);
    launcher.send("\x1b");
    EXPECT_EQ(launcher.wait_exit(), 0);
    std::vector<std::string> lines = services(read_trace(trace.file(), package.tree.root));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], R"(start drives C: "<root>/c", D: "<root>/d", E: "<root>/no-such-disk" not ready;)"
                        R"( current directory "C:\WORK"; PATH "C:\TRELD" (DOS_PATH))");
    std::vector<std::string> expected = {
        "critical-error drive not ready on drive E: (code 0x02, status 0x0004): the handler "
        "answered ignore; the call fails",
        R"(open-read "e:\DES\treld.def": no host path: drive E: is not ready ("<root>/no-such-disk" is not a directory))",
    };
    auto found = std::search(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_NE(found, lines.end()) << joined(lines);
}

// ---- Trace file names that cannot be used ----

struct RefusedCase {
    const char* name;
    const char* value;     // TRELD_TRACE; <root> is the package's host root
    const char* why;       // what standard error says after the name
    const char* shown = nullptr;  // the name as the line spells it; null: as `value`
    bool needs_root = false;      // the case is made of another user's files
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.name;
}

class RefusedTraceFile : public ::testing::TestWithParam<RefusedCase> {};

// Why a name that a rewrite writes is refused.
const char REWRITTEN_NAME[] = "a name that a rewrite writes";

// The output holds one warning about the name, a line of at most 79
// characters that ends with the reason: the name `shown` whole where the
// line has room for it, else as "..." and as much of its end as fills the
// line.
void expect_warning(const std::string& output, const std::string& shown, const std::string& why)
{
    static const std::string START = "treld-start: TRELD_TRACE \"";
    const std::string end = "\": " + why;
    ASSERT_EQ(count_of(output, START), 1u) << output;
    size_t at = output.find(START);
    std::string line = output.substr(at, output.find("\r\n", at) - at);
    ASSERT_LE(line.size(), 79u) << line;
    ASSERT_GE(line.size(), START.size() + end.size()) << line;
    ASSERT_EQ(line.substr(line.size() - end.size()), end) << line;
    std::string name = line.substr(START.size(), line.size() - START.size() - end.size());
    if (START.size() + shown.size() + end.size() <= 79) {
        EXPECT_EQ(name, shown) << line;
        return;
    }
    EXPECT_EQ(line.size(), 79u) << "the name's end fills the line: " << line;
    ASSERT_EQ(name.rfind("...", 0), 0u) << line;
    EXPECT_EQ(shown.substr(shown.size() - (name.size() - 3)), name.substr(3)) << line;
}

// Reported once on standard error, nothing written through the name, and
// the run as without a trace.
TEST_P(RefusedTraceFile, IsReportedOnceAndTheRunGoesOn)
{
    const RefusedCase& c = GetParam();
    Package package;
    const std::string root = package.tree.root;
    write_file(root + "/victim", "SECRET\n");
    ASSERT_EQ(symlink((root + "/victim").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(link((root + "/victim").c_str(), (root + "/hard").c_str()), 0);
    make_dir(root + "/directory");
    ASSERT_EQ(chmod((root + "/directory").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    // Another user's link to the directory, and a file that user made first.
    write_file(root + "/theirs.log", "THEIRS\n");
    ASSERT_EQ(symlink((root + "/directory").c_str(), (root + "/their-hop").c_str()), 0);
    if (c.needs_root && geteuid() != 0)
        SKIP_OR_FAIL("needs root to give files to another user");
    if (geteuid() == 0) {
        ASSERT_EQ(lchown((root + "/their-hop").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((root + "/theirs.log").c_str(), 65534, 65534), 0);
    }
    std::string value = replace_all(c.value, "<root>", root);
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + value});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(confirm_new_name(launcher), 0) << launcher.output();
    expect_warning(launcher.output(), replace_all(c.shown ? c.shown : c.value, "<root>", root),
                   c.why);
    EXPECT_EQ(read_file(root + "/victim"), "SECRET\n");
    EXPECT_EQ(read_file(root + "/theirs.log"), "THEIRS\n");
    EXPECT_EQ(read_file(package.design_def()), design_new("NEW"));
    EXPECT_EQ(read_file(package.work_def()), work_new("NEW"));
    EXPECT_EQ(tree_listing(root + "/directory"), "");
    EXPECT_FALSE(file_exists(package.tree.host("c/WORK/relative.log")));
    EXPECT_FALSE(file_exists(package.tree.host("c/WORK/1")));
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/Temp.Tmp")));
    EXPECT_FALSE(file_exists(package.tree.host("c/WORK/TRELD.DEF")));
}

INSTANTIATE_TEST_SUITE_P(
    Trace, RefusedTraceFile,
    ::testing::Values(
        RefusedCase{"symbolic_link", "<root>/link", "a symbolic link, which is not followed"},
        RefusedCase{"directory", "<root>/directory", "EISDIR Is a directory"},
        RefusedCase{"relative_name", "relative.log", "not an absolute file name"},
        RefusedCase{"one_for_standard_error", "1", "not an absolute file name"},
        RefusedCase{"terminal", "/dev/tty", "not a regular file"},
        RefusedCase{"fifo_without_reader", "<root>/fifo", "ENXIO No such device or address"},
        RefusedCase{"hard_link", "<root>/hard", "a file with other names (hard links)"},
        RefusedCase{"missing_directory", "<root>/none/trace.log", "ENOENT No such file or directory"},
        RefusedCase{"long_name", "<root>/none/a-directory-of-a-long-name/another-one-below-it/trace.log",
                    "ENOENT No such file or directory"},
        RefusedCase{"bytes_escaped", "<root>/none/50%\"off\"\x1b.log", "ENOENT No such file or directory",
                    "<root>/none/50%25%22off%22%1B.log"},
        RefusedCase{"through_another_users_link", "<root>/their-hop/trace.log",
                    "another user's symbolic link on the way", nullptr, true},
        RefusedCase{"another_users_file", "<root>/theirs.log", "a file that belongs to another user",
                    nullptr, true},
        RefusedCase{"a_definition_file", "<root>/d/DESIGNS/treld.def", REWRITTEN_NAME},
        RefusedCase{"a_definition_file_to_be_made", "<root>/c/WORK/TRELD.DEF", REWRITTEN_NAME},
        RefusedCase{"the_copys_name", "<root>/d/DESIGNS/Temp.Tmp", REWRITTEN_NAME}),
    [](const ::testing::TestParamInfo<RefusedCase>& item) { return std::string(item.param.name); });

// The user's own link on the way to the trace file is followed, as a link
// of the user's on the way to a definition file is.
TEST(Trace, GoesThroughTheUsersOwnLinkOnTheWay)
{
    Package package;
    TraceDir trace;
    const std::string through = package.tree.host("mine");
    ASSERT_EQ(symlink(trace.scratch.root.c_str(), through.c_str()), 0);
    Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + through + "/trace.log"});
    ASSERT_TRUE(launcher.started());
    ASSERT_EQ(confirm_new_name(launcher), 0) << launcher.output();
    EXPECT_EQ(launcher.output().find("TRELD_TRACE"), std::string::npos) << launcher.output();
    std::vector<TraceLine> lines = read_trace(trace.file(), package.tree.root);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text.rfind("start drives ", 0), 0u);
    EXPECT_EQ(lines.back().text, "exit status 0");
}

// ---- Runs sharing one trace file ----

// Launchers started at once append whole lines to one file: each line is
// one of theirs, and each run's lines are those of a run alone.
TEST(Trace, RunsSharingOneFileWriteWholeLines)
{
    const int LAUNCHERS = 4;
    Package package;
    TraceDir trace;
    std::vector<std::unique_ptr<Launcher>> launchers;
    for (int i = 0; i < LAUNCHERS; ++i) {
        launchers.push_back(std::make_unique<Launcher>(
            package, 25, 80, std::vector<std::string>{},
            std::vector<std::string>{"TRELD_TRACE=" + trace.file()}));
        ASSERT_TRUE(launchers.back()->started());
    }
    for (auto& launcher : launchers)
        ASSERT_TRUE(launcher->wait_for(FORM_READY));
    for (auto& launcher : launchers)
        launcher->send("\x1b");
    for (auto& launcher : launchers)
        ASSERT_EQ(launcher->wait_exit(), 0);
    std::map<int, std::vector<std::string>> by_run;
    for (const TraceLine& line : read_trace(trace.file(), package.tree.root))
        by_run[line.pid].push_back(line.text);
    ASSERT_EQ(by_run.size(), static_cast<size_t>(LAUNCHERS));
    const std::vector<std::string>& first = by_run[launchers[0]->pid()];
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().rfind("start drives ", 0), 0u);
    EXPECT_EQ(first.back(), "exit status 0");
    for (int i = 1; i < LAUNCHERS; ++i)
        EXPECT_EQ(joined(by_run[launchers[i]->pid()]), joined(first)) << "launcher " << i;
}

}  // namespace
