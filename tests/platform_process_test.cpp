// Tests of the host layer's environment and program services: PATH in DOS
// names, and running a program and waiting for it.
#include "platform/host.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets an environment variable for one test and puts the old value back.
class EnvironmentGuard {
public:
    // The old value is saved before the change. A null value removes the variable, while "" leaves
    // it set but empty. Only the pointer to the name is kept, so the name must outlive the guard;
    // the literals passed here do.
    EnvironmentGuard(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        // The text is copied because getenv may point into the environment itself, which the
        // setenv below can change.
        if (had_)
            old_ = old;
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }
    // Guards in one scope are undone last first, so two of them on the same variable would still
    // end at the first one's old value.
    ~EnvironmentGuard()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // Tells a variable that was not set from one set to "": old_ is empty for both, but only the
    // second is set again.
    bool had_;
    std::string old_;
};

// A host PATH, in which <root> stands for the test's tree, and the DOS PATH
// it gives.
struct HostPathCase {
    const char* what;
    const char* host;
    // Entries are joined by semicolons; "" means that no entry of the host PATH could be given a
    // DOS name.
    std::string dos;
};

const HostPathCase HOST_PATH_CASES[] = {
    {"one directory", "<root>/c/bin", "C:\\bin"},
    {"doubled and trailing slashes", "<root>/c//tools/sub/", "C:\\tools\\sub"},
    {"the drive's root", "<root>/c", "C:\\"},
    // "." and ".." lead where the host takes them, through links too.
    {"dot and dot dot", "<root>/c/a/../b/./c", "C:\\b\\c"},
    {"dot dot from another drive", "<root>/d/../c/x", "C:\\x"},
    {"dot dot after a link", "<root>/c/link/../bin", "C:\\sub\\bin"},
    {"dot dot out of the drive", "<root>/c/../outside", ""},
    {"dot dot after a missing directory", "<root>/c/missing/..", ""},
    {"two drives", "<root>/d/x:<root>/c/y", "D:\\x;C:\\y"},
    {"relative and empty entries", "relative/bin:<root>/c/a::.", "C:\\a"},
    {"under no mapped drive", "/usr/bin:<root>/c/a", "C:\\a"},
    {"entries that a DOS PATH cannot hold", "<root>/c/semi;colon:<root>/c/with blank:<root>/c/ok",
     "C:\\ok"},
    {"empty", "", ""},
};

class HostPath : public testing::TestWithParam<HostPathCase> {};

TEST_P(HostPath, IsTranslatedIntoDosNames)
{
    DosTree tree;
    for (const char* dir : {"c/a", "c/b", "c/b/c", "c/x", "c/sub", "c/sub/deep", "c/sub/bin"})
        make_dir(tree.host(dir));
    // With the link leading to c/sub/deep, link/.. is c/sub, so link/../bin must give C:\sub\bin.
    // Dropping ".." together with the name before it, as text, would give C:\bin.
    ASSERT_EQ(0, symlink(tree.host("c/sub/deep").c_str(), tree.host("c/link").c_str()));
    // The table is built before any tree exists, so the root is put in here.
    const std::string host = replace_all(GetParam().host, "<root>", tree.root);
    EnvironmentGuard path("PATH", host.c_str());
    EXPECT_EQ(GetParam().dos, dos_get_env("PATH")) << host;
}

INSTANTIATE_TEST_SUITE_P(PlatformEnvironment, HostPath, testing::ValuesIn(HOST_PATH_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST(PlatformEnvironment, NoHostPathIsAnEmptyDosPath)
{
    DosTree tree;
    EnvironmentGuard no_path("PATH", nullptr);
    // EXPECT_STREQ tells a null pointer from "", so the call must give a string even with no PATH
    // set.
    EXPECT_STREQ("", dos_get_env("PATH"));
}

struct DosPathCase {
    const char* what;
    const char* value;
};

// The first value holds lower case, an empty entry, a blank and a trailing semicolon; a translated
// host PATH drops entries that are empty or hold a blank.
const DosPathCase DOS_PATH_CASES[] = {
    {"entries as typed", "c:\\dos;;C:\\A B;"},
    {"empty", ""},
};

class DosPath : public testing::TestWithParam<DosPathCase> {};

TEST_P(DosPath, IsTakenVerbatim)
{
    DosTree tree;
    // A host PATH on a mapped drive is set as well, so the result shows that DOS_PATH wins, even
    // when it is set but empty.
    EnvironmentGuard path("PATH", tree.host("c/bin").c_str());
    EnvironmentGuard dos_path("DOS_PATH", GetParam().value);
    EXPECT_STREQ(GetParam().value, dos_get_env("PATH"));
}

INSTANTIATE_TEST_SUITE_P(PlatformEnvironment, DosPath, testing::ValuesIn(DOS_PATH_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST(PlatformEnvironment, AHostPathTooLongKeepsTheEntriesThatFit)
{
    DosTree tree;
    std::string host;
    // Counting from 10000 keeps each number at five digits, so each DOS entry is 9 characters, 10
    // with its semicolon. All 12000 would take 119999 characters, well past the 65536 checked
    // below.
    for (int i = 0; i < 12000; ++i)
        host += (i ? ":" : "") + tree.host("c/d") + std::to_string(10000 + i);
    host += ":" + tree.host("c/") + std::string(5000, 'x');  // longer than any host path
    EnvironmentGuard path("PATH", host.c_str());
    std::string dos = dos_get_env("PATH");
    EXPECT_LT(dos.size(), 65536u);
    EXPECT_GT(dos.size(), 60000u);
    EXPECT_EQ("C:\\d10000;C:\\d10001;", dos.substr(0, 20));
    // n whole entries take 10n - 1 characters, as the last has no semicolon. Below 65536 that
    // allows at most 6553 entries, or 65529 characters; an entry cut short would break the
    // multiple of 10.
    EXPECT_EQ(0u, (dos.size() + 1) % strlen("C:\\d10000;")) << "whole entries only";
}

TEST(PlatformEnvironment, OtherVariablesAreTheHostsOrEmpty)
{
    EnvironmentGuard set("TRELD_TEST_VALUE", "a value");
    EnvironmentGuard unset("TRELD_TEST_UNSET", nullptr);
    EXPECT_STREQ("a value", dos_get_env("TRELD_TEST_VALUE"));
    EXPECT_STREQ("", dos_get_env("TRELD_TEST_UNSET"));
}

// ---- Running a program ----

void write_program(const std::string& path, const std::string& text, mode_t mode)
{
    write_file(path, text);
    // A failed ASSERT leaves only this helper, and the calling test goes on. chmod sets the exact
    // mode, whatever the umask did when the file was made.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

// A program's DOS name and what running it gives.
struct ExecCase {
    const char* path;
    // The exit code for a normal end, -1 if the program could not be run. Otherwise the high byte
    // tells how it ended: 1 << 8 is 256 for Ctrl-C, and (2 << 8) | 15 is 527 for SIGTERM, which is
    // signal 15.
    int result;
};

const ExecCase EXEC_CASES[] = {
    {"C:\\BIN\\EXIT3", 3},
    {"\\bin\\exit3", 3},
    {"C:\\BIN\\INTERRUPTED", 1 << 8},       // Ctrl-C
    {"C:\\BIN\\TERMINATED", (2 << 8) | 15},  // ended by another signal
    {"C:\\BIN\\MISSING", -1},
    {"C:\\BIN\\PLAIN.TXT", -1},              // not executable
    {"C:\\BIN\\GARBAGE", -1},                // not loadable
    {"C:\\BIN\\NO-INTERPRETER", -1},
    {"C:\\BIN", -1},
    {"C:\\BIN\\", -1},
    {"Q:\\EXIT3", -1},
    {"EXIT3", -1},                            // no search along PATH
};

class Exec : public testing::TestWithParam<ExecCase> {
protected:
    void SetUp() override
    {
        make_dir(tree.host("c/bin"));
        write_program(tree.host("c/bin/exit3"), "#!/bin/sh\nexit 3\n", 0755);
        // $$ is the shell's own process ID, so the script dies of the signal and has no exit code
        // to give.
        write_program(tree.host("c/bin/interrupted"), "#!/bin/sh\nkill -INT $$\n", 0755);
        write_program(tree.host("c/bin/terminated"), "#!/bin/sh\nkill -TERM $$\n", 0755);
        // The script would give 0 if it were run, so -1 can only come from the missing execute
        // permission.
        write_program(tree.host("c/bin/plain.txt"), "#!/bin/sh\nexit 0\n", 0644);
        // The literal is split because \x7f would otherwise take the E as another hex digit. The
        // ELF mark is there, but the 10 bytes end well before a whole header.
        write_program(tree.host("c/bin/garbage"), std::string("\x7f" "ELF\x01\x02junk", 10), 0755);
        write_program(tree.host("c/bin/no-interpreter"), "#!/nonexistent/sh\n", 0755);
    }
    DosTree tree;
};

TEST_P(Exec, ReturnsTheTerminationCodeOrMinusOne)
{
    // c/bin is on PATH so that the bare name EXIT3 would be found if PATH were searched; the table
    // expects -1.
    EnvironmentGuard path("PATH", tree.host("c/bin").c_str());
    EXPECT_EQ(GetParam().result, dos_exec_wait(GetParam().path, "EXIT3")) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Table, Exec, testing::ValuesIn(EXEC_CASES),
                         [](const auto& param) { return case_name(param.param.path); });

TEST(PlatformProcess, TheChildGetsTheEnvironmentAndNoArguments)
{
    DosTree tree;
    // The script writes its argument count and the variable, so "0 marked" shows that the second
    // REPORT given to dos_exec_wait does not arrive as an argument.
    write_program(tree.host("c/work/report"),
                  "#!/bin/sh\necho \"$# $TRELD_TEST_MARK\" > " + tree.host("c/work/out") + "\n", 0755);
    EnvironmentGuard mark("TRELD_TEST_MARK", "marked");
    EXPECT_EQ(0, dos_exec_wait("REPORT", "REPORT"));
    EXPECT_EQ("0 marked\n", read_file(tree.host("c/work/out")));
}

// Whatever the launcher ignores or holds back (SIGXFSZ is ignored, the
// signals it handles are held but in its waits), the child starts with
// every signal's default action and nothing blocked, on a terminal of its
// own that is its controlling terminal and standard streams.
TEST(PlatformProcess, TheChildStartsWithDefaultSignalsOnATerminalOfItsOwn)
{
    DosTree tree;
    std::string out = tree.host("c/work/out");
    // The mask is read by perl, which changes none of it (a shell clears it
    // for the programs it starts); then the shell, in the same process,
    // reads the rest. Perl ignores SIGFPE at its start, which it undoes
    // before it goes.
    write_program(tree.host("c/work/report"),
                  "#!/usr/bin/perl\n"
                  "open(my $status, '<', '/proc/self/status') or die;\n"
                  "open(my $out, '>', '" + out + "') or die;\n"
                  "print $out grep(/^SigBlk:/, <$status>);\n"
                  "close($out);\n"
                  "$SIG{FPE} = 'DEFAULT';\n"
                  "exec('/bin/sh', '-c', '"
                  "grep -E ^SigIgn: /proc/self/status >> " + out + "; "
                  "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo streams on a terminal >> " + out + "; "
                  "[ \"$(ps -o sid= -p $$)\" -eq $$ ] && echo session leader >> " + out + "; "
                  "stty size >> " + out + "');\n",
                  0755);
    struct sigaction ignore = {}, before_xfsz = {}, before_hup = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &before_xfsz);
    sigaction(SIGHUP, &ignore, &before_hup);
    sigset_t held, before_mask;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &before_mask);
    int result = dos_exec_wait("REPORT", "REPORT");
    sigprocmask(SIG_SETMASK, &before_mask, nullptr);
    sigaction(SIGXFSZ, &before_xfsz, nullptr);
    sigaction(SIGHUP, &before_hup, nullptr);
    EXPECT_EQ(0, result);
    EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
              "streams on a terminal\nsession leader\n25 80\n",
              read_file(out));
}

}  // namespace
