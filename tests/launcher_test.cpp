// Tests of the launcher: the critical-error handler, the logo launch and the
// main loop's passes and status line, on the in-memory console and real
// temporary directories, and the values typed into the real binary.
#include "launcher/launcher.h"
#include "shared/globals.h"

#include "console/console.h"
#include "platform/host.h"
#include "tests/pty_launcher.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string status_row(const std::string& message)
{
    std::string row = " " + message;
    row.resize(55, ' ');
    row += "Press <ESC> to EXIT";
    row.resize(80, ' ');
    return row;
}

void write_script(const std::string& path, const std::string& body)
{
    write_file(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
}

// ---- The critical-error handler ----

struct HandlerCase {
    const char* name;
    int status_words[2];  // one or two errors in a row; 0x7FFF: none
    int16_t recorded_before;
    int16_t recorded_after;
    bool call_fails;      // of the last error
    bool drive_error_shown;
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const HandlerCase& c, std::ostream* os)
{
    *os << c.name;
}

const int NONE = 0x7FFF;

const HandlerCase HANDLER_CASES[] = {
    {"drive_a", {0x0000, NONE}, 0, 100, false, false},
    {"drive_c", {0x0002, NONE}, 0, 102, false, false},
    // Bits above the low byte (the area and the kind of access) are not the drive.
    {"drive_z_with_flags", {0x1D19, NONE}, 0, 125, false, false},
    {"later_of_two_errors", {0x0003, 0x0001}, 0, 101, false, false},
    {"replaces_an_older_record", {0x0004, NONE}, 102, 104, false, false},
    {"not_a_disk_error", {static_cast<int>(0x8000), NONE}, 0, 0, true, true},
    {"not_a_disk_error_keeps_record", {static_cast<int>(0x8002), NONE}, 103, 103, true, true},
};

class CriticalErrorHandler : public ::testing::TestWithParam<HandlerCase> {
protected:
    DosTree tree;
};

TEST_P(CriticalErrorHandler, RecordsTheDriveOrFailsTheCall)
{
    const HandlerCase& c = GetParam();
    set_user_values("", "", "", "");
    dos_set_critical_handler(critical_error_handler);
    disk_error_code = c.recorded_before;
    set_cursor(5, 10);
    bool fails = false;
    for (int word : c.status_words)
        if (word != NONE)
            fails = test_raise_critical_error(2, word);
    EXPECT_EQ(disk_error_code, c.recorded_after);
    EXPECT_EQ(fails, c.call_fails);
    std::string row = screen_row(5).substr(10, 11);
    EXPECT_EQ(row, c.drive_error_shown ? "drive error" : std::string(11, ' '));
}

INSTANTIATE_TEST_SUITE_P(Table, CriticalErrorHandler, ::testing::ValuesIn(HANDLER_CASES),
                         [](const auto& param) { return case_name(param.param.name); });

// ---- The logo launch ----

class LogoLaunch : public ::testing::Test {
protected:
    void SetUp() override { set_user_values("", "", "", ""); }
    DosTree tree;
};

TEST_F(LogoLaunch, RunsFromTheCurrentDirectoryWhenNoDirectoryWasFound)
{
    write_script(tree.host("c/work/LOGO.EXE"), "echo \"$0\" > ran; exit 3");
    run_logo_program();
    // A logo that ends with a non-zero status is not a failure.
    EXPECT_EQ(read_file(tree.host("c/work/ran")), tree.host("c/work/LOGO.EXE") + "\n");
}

TEST_F(LogoLaunch, RunsFromTheMainProgramsDirectory)
{
    // The longest directory the search can give still takes the whole name.
    std::string directory(62, 'P');
    make_dir(tree.host("c/" + directory));
    write_script(tree.host("c/" + directory + "/LOGO.EXE"), "touch \"$(dirname \"$0\")/ran\"");
    std::strcpy(found_path_name, ("C:\\" + directory + "\\").c_str());
    ASSERT_EQ(std::strlen(found_path_name), 66u);
    run_logo_program();
    EXPECT_TRUE(file_exists(tree.host("c/" + directory + "/ran")));
}

TEST_F(LogoLaunch, ALogoThatCannotStartEndsTheProcessWithStatusZero)
{
    make_dir(tree.host("c/PKG"));
    write_script(tree.host("c/work/LOGO.EXE"), "exit 0");  // not where it is looked for
    std::strcpy(found_path_name, "C:\\PKG\\");
    pid_t pid = fork();
    if (pid == 0) {
        run_logo_program();
        _exit(9);  // returned instead of ending the process
    }
    EXPECT_EQ(wait_exit_code(pid), 0);
}

// ---- The main loop ----

// The first status-line message seen while the loop waited for a key.
std::string seen_status;

void look_at_status_line()
{
    std::string row = screen_row(24);
    if (seen_status.empty() && row.find("Press any key") != std::string::npos)
        seen_status = row;
}

class MainLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_user_values("D:", "\\DES\\", "CHIP", "C:\\TRELD\\");
        seen_status.clear();
        dos_set_critical_handler(critical_error_handler);
        test_set_key_read_hook(look_at_status_line);
        make_dir(tree.host("c/TRELD"));
        write_file(tree.host("c/TRELD/treld.def"), "@GRID\r\n25\r\n");
    }

    std::string design_file() { return tree.host("d/DES/treld.def"); }
    std::string work_file() { return tree.host("c/work/treld.def"); }

    DosTree tree;
};

const char DESIGN_BYTES[] =
    "@GRID\r\n25\r\n\r\n@USER PATH NAME\r\nD:\\DES\\\r\n\r\n@USER DESIGN NAME\r\nCHIP\r\n";

TEST_F(MainLoop, EscapeInTheFirstFormWritesNothing)
{
    make_dir(tree.host("d/DES"));
    test_push_key(KEY_ESC);
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(escape_flag, 1);
    EXPECT_EQ(update_status, 0);
    EXPECT_FALSE(file_exists(design_file()));
    EXPECT_FALSE(file_exists(work_file()));
    EXPECT_TRUE(seen_status.empty());
}

TEST_F(MainLoop, ConfirmedFormRewritesBothFilesAndEnds)
{
    make_dir(tree.host("d/DES"));
    test_push_text("\r\r\r");
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(read_file(design_file()), DESIGN_BYTES);
    EXPECT_EQ(read_file(work_file()),
              "@GRID\r\n25\r\n\r\n@USER PATH NAME\r\nD:\\DES\\\r\n\r\n@USER DESIGN NAME\r\nCHIP\r\n");
    EXPECT_EQ(test_keys_left(), 0);
    EXPECT_TRUE(seen_status.empty());
}

TEST_F(MainLoop, FailedRewriteIsReportedAndTheFormOfferedAgain)
{
    // The design directory does not exist, and the template makes the rewrite
    // need a copy there, which cannot be made.
    test_push_text("\r\r\r");
    test_push_key(3);  // Ctrl-C ends the wait like any other key
    test_push_key(KEY_ESC);
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(seen_status, status_row("Bad path name Press any key"));
    EXPECT_EQ(screen_row(24), status_row(""));
    // The key that ended the wait did not reach the form: the drive is kept.
    EXPECT_STREQ(user_disk_name, "D:");
    EXPECT_EQ(test_keys_left(), 0);
    EXPECT_FALSE(file_exists(work_file()));
}

TEST_F(MainLoop, DiskErrorSkipsTheCurrentDirectoryAndOffersTheFormAgain)
{
    tree.map_drive('D', tree.host("no-such-disk"));
    dos_set_critical_handler(critical_error_handler);
    test_set_key_read_hook(look_at_status_line);
    test_push_text("\r\r\rx");
    test_push_key(KEY_ESC);
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(seen_status, status_row("disk error on drive D  Press any key"));
    EXPECT_EQ(screen_row(24), status_row(""));
    EXPECT_FALSE(file_exists(work_file()));
}

// The working directory's copy cannot be made in the first pass; once the
// obstacle is gone the next pass rewrites both files again.
std::string blocked_temp;

void unblock_at_wait()
{
    look_at_status_line();
    if (!seen_status.empty())
        chmod(blocked_temp.c_str(), 0644);
}

TEST_F(MainLoop, SecondPassRewritesBothFilesAgain)
{
    make_dir(tree.host("d/DES"));
    blocked_temp = tree.host("c/work/temp.tmp");
    write_file(blocked_temp, "left behind\r\n");
    chmod(blocked_temp.c_str(), 0444);
    write_file(work_file(), "W=1\r\n");
    test_set_key_read_hook(unblock_at_wait);
    test_push_text("\r\r\r ");
    test_push_text("\r\r\r");
    EXPECT_EQ(run_main_loop(), 0);
    EXPECT_EQ(seen_status, status_row("Bad path name Press any key"));
    // The second rewrite drops the empty line that the first put before the
    // added design entry: it stands between an entry and the next '@'.
    EXPECT_EQ(read_file(design_file()),
              "@GRID\r\n25\r\n\r\n@USER PATH NAME\r\nD:\\DES\\\r\n@USER DESIGN NAME\r\nCHIP\r\n");
    EXPECT_EQ(read_file(work_file()),
              "W=1\r\n\r\n@USER PATH NAME\r\nD:\\DES\\\r\n\r\n@USER DESIGN NAME\r\nCHIP\r\n");
    EXPECT_EQ(test_keys_left(), 0);
}

// A write-protected disk fails the rewrite and records a disk error in the
// same pass: only the disk-error message is seen, and one key ends the wait.
TEST_F(MainLoop, FailedRewriteAndDiskErrorShowOnlyTheDiskError)
{
    const std::string disk = tree.host("d");
    SmallDiskRun run = run_on_small_disk(disk, "64k", [&]() {
        make_dir(disk + "/DES");
        write_file(disk + "/DES/treld.def", "@GRID\r\n25\r\n");
        if (mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return mount_failed("remounting the tmpfs read-only");
        test_push_text("\r\r\rx");
        test_push_key(KEY_ESC);
        if (run_main_loop() != 0)
            return 1;
        if (seen_status != status_row("disk error on drive D  Press any key"))
            return 2;
        if (test_keys_left() != 0 || std::strcmp(user_disk_name, "D:") != 0)
            return 3;
        return file_exists(tree.host("c/work/treld.def")) ? 4 : 0;
    });
    if (run.code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot mount a read-only tmpfs in a private mount namespace: " << run.mount_error);
    EXPECT_EQ(run.code, 0)
        << "1: status, 2: message not the disk error alone, 3: keys, 4: current directory written";
}

// ---- Values typed into the real binary ----

const char NONE_THERE[] = "<none>";

// A form confirmed with the same keys in two runs: the first run gives the
// files `design` (in `design_dir`) and `work`, and the second leaves them
// as they are.
struct TypedCase {
    const char* what;
    const char* design_dir;  // below the tree, made before the first run if missing
    const char* design_old;  // its definition file before, or NONE_THERE
    const char* keys;
    std::string design;
    std::string work;
};

const TypedCase TYPED_CASES[] = {
    {"a directory and a name holding an at sign", "d/JOHN@CORP", NONE_THERE,
     "D\r\\JOHN@CORP\\\rA@B\r",
     "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\JOHN@CORP\\\r\n@USER DESIGN NAME\r\nA@B\r\n",
     "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\JOHN@CORP\\\r\n@USER DESIGN NAME\r\nA@B\r\n"},
    {"a name beginning with an at sign", "d/DESIGNS", Package::DESIGN_OLD, "\r\r@N\r",
     design_new("@N"), work_new("@N")},
    {"another entry's key line right after a key line", "d/DESIGNS",
     "@USER PATH NAME\r\n@LIB NAME\r\nC:\\LIB\\\r\n@USER DESIGN NAME\r\nOLD\r\n", "\r\rNEW\r",
     "@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@LIB NAME\r\nC:\\LIB\\\r\n@USER DESIGN NAME\r\nNEW\r\n",
     work_new("NEW")},
};

void PrintTo(const TypedCase& c, std::ostream* out)
{
    *out << c.what;
}

class TypedTwice : public testing::TestWithParam<TypedCase> {};

TEST_P(TypedTwice, TheSecondRunChangesNothing)
{
    const TypedCase& c = GetParam();
    Package package;
    if (!file_exists(package.tree.host(c.design_dir)))
        make_dir(package.tree.host(c.design_dir));
    const std::string design_def = package.tree.host(std::string(c.design_dir) + "/treld.def");
    if (c.design_old != NONE_THERE)
        write_file(design_def, c.design_old);
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Launcher launcher(package);
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
        launcher.send(c.keys);
        ASSERT_EQ(launcher.wait_exit(), 0) << launcher.output();
        EXPECT_EQ(read_file(design_def), c.design);
        EXPECT_EQ(read_file(package.work_def()), c.work);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TypedTwice, testing::ValuesIn(TYPED_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// A drive letter that names no drive holds neither a definition file nor a
// template: the creation there fails and is shown, RETURN goes on, and the
// working directory's file is made.
TEST(TypedIntoTheBinary, ADriveThatNamesNoDriveFailsTheCreationAndTheRunGoesOn)
{
    Package package;
    unlink(package.tree.host("c/TRELD/treld.def").c_str());
    Launcher launcher(package);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("K\r\\X\\\rN\r");
    ASSERT_TRUE(launcher.wait_for("Can't create <K:\\X\\treld.def> file.", mark))
        << launcher.output().substr(mark);
    ASSERT_TRUE(launcher.wait_for("....Press <RETURN> when ready ! ", mark));
    EXPECT_EQ(launcher.wait_exit(300), -1) << "the RETURN was not waited for";
    EXPECT_FALSE(file_exists(package.work_def())) << "the working directory's file came first";
    launcher.send("\r");
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output().substr(mark);
    EXPECT_EQ(launcher.output().find("Bad path name", mark), std::string::npos);
    EXPECT_EQ(read_file(package.work_def()),
              "@USER PATH NAME\r\nK:\\X\\\r\n@USER DESIGN NAME\r\nN\r\n");
}

}  // namespace
