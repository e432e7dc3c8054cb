// The host calls of osdep.h, in whichever form this build took (Linux's own,
// or the POSIX forms of TRELD_PORTABLE): both must answer alike.
#include "platform/host/osdep.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class PlatformOsdep : public ::testing::Test {
protected:
    DosTree tree;
    std::string dir = tree.host("d");
};

// What stands at `to` before the rename, and what the rename must do.
struct RenameCase {
    const char* name;
    const char* existing;  // "file", "link" (to nothing), "directory" or "" for nothing
    bool renamed;
};

const RenameCase RENAME_CASES[] = {
    {"to_a_free_name", "", true},
    {"not_over_a_file", "file", false},
    {"not_over_a_link_that_leads_nowhere", "link", false},
    {"not_over_a_directory", "directory", false},
};

class RenameNoReplace : public PlatformOsdep, public testing::WithParamInterface<RenameCase> {};

TEST_P(RenameNoReplace, NeverReplacesWhatIsThere)
{
    const RenameCase& c = GetParam();
    std::string from = dir + "/" + c.name + ".from";
    std::string to = dir + "/" + c.name + ".to";
    write_file(from, "new");
    std::string kind = c.existing;
    if (kind == "file")
        write_file(to, "old");
    else if (kind == "link")
        ASSERT_EQ(symlink("nowhere", to.c_str()), 0);
    else if (kind == "directory")
        make_dir(to);
    std::string before = tree_listing(dir);
    errno = 0;
    int result = osdep_rename_no_replace(AT_FDCWD, from.c_str(), to.c_str());
    if (c.renamed) {
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(file_exists(from));
        EXPECT_EQ(read_file(to), "new");
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(tree_listing(dir), before) << "nothing changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RenameNoReplace, testing::ValuesIn(RENAME_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PlatformOsdep, RenameOfAMissingFileFails)
{
    std::string to = dir + "/to";
    EXPECT_EQ(osdep_rename_no_replace(AT_FDCWD, (dir + "/absent").c_str(), to.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file_exists(to));
}

void collect(const char* name, void* context)
{
    static_cast<std::vector<std::string>*>(context)->push_back(name);
}

TEST_F(PlatformOsdep, ScanGivesEveryNameOnce)
{
    std::vector<std::string> expected = {".", ".."};
    // Enough names, some long, that Linux's scan reads more than one block.
    for (int i = 0; i < 600; ++i) {
        std::string name = "entry-" + std::to_string(i) + std::string(i % 7 * 20, 'x');
        write_file(dir + "/" + name, "");
        expected.push_back(name);
    }
    make_dir(dir + "/Sub Dir");
    expected.push_back("Sub Dir");
    std::vector<std::string> names;
    ASSERT_EQ(osdep_scan_directory(dir.c_str(), collect, &names), 0);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// What is scanned, below the test's directory, and the error it gives.
struct ScanFailureCase {
    const char* name;
    int error;
};

const ScanFailureCase SCAN_FAILURE_CASES[] = {
    {"absent", ENOENT},
    {"file", ENOTDIR},
};

class ScanOfWhatIsNoDirectory : public PlatformOsdep,
                                public testing::WithParamInterface<ScanFailureCase> {};

TEST_P(ScanOfWhatIsNoDirectory, Fails)
{
    write_file(dir + "/file", "x");
    const std::string path = dir + "/" + GetParam().name;
    std::vector<std::string> names;
    errno = 0;
    EXPECT_EQ(osdep_scan_directory(path.c_str(), collect, &names), -1) << path;
    EXPECT_EQ(errno, GetParam().error) << path;
    EXPECT_TRUE(names.empty()) << path;
}

INSTANTIATE_TEST_SUITE_P(Table, ScanOfWhatIsNoDirectory, testing::ValuesIn(SCAN_FAILURE_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PlatformOsdep, PipeEndsCloseOnExec)
{
    int fds[2];
    ASSERT_EQ(osdep_pipe_cloexec(fds), 0);
    for (int fd : fds) {
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(fds[0]);
    close(fds[1]);
}

// A directory opened only to search it: names in it are reached through the
// descriptor, and neither a link to a directory nor a file is opened.
TEST_F(PlatformOsdep, SearchOpensOnlyADirectoryAndNeverThroughALink)
{
    make_dir(dir + "/sub");
    write_file(dir + "/sub/inner", "x");
    write_file(dir + "/file", "x");
    ASSERT_EQ(symlink("sub", (dir + "/link").c_str()), 0);
    int top = osdep_open_search(AT_FDCWD, dir.c_str());
    ASSERT_GE(top, 0);
    int sub = osdep_open_search(top, "sub");
    ASSERT_GE(sub, 0);
    struct stat info;
    EXPECT_EQ(fstatat(sub, "inner", &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    for (const char* name : {"link", "file", "absent"}) {
        EXPECT_EQ(osdep_open_search(top, name), -1) << name;
    }
    EXPECT_NE(fcntl(sub, F_GETFD) & FD_CLOEXEC, 0);
    close(sub);
    close(top);
}

}  // namespace
