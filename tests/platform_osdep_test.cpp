// The host calls of osdep.h, in whichever form this build took (Linux's own,
// or the POSIX forms of TRELD_PORTABLE): both must answer alike.
#include "platform/osdep.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    int result = osdep_rename_no_replace(AT_FDCWD, from.c_str(), to.c_str());
    if (c.renamed) {
        EXPECT_EQ(result, 0);
        EXPECT_FALSE(file_exists(from));
        EXPECT_EQ(read_file(to), "new");
    } else {
        EXPECT_EQ(result, EEXIST);
        EXPECT_EQ(tree_listing(dir), before) << "nothing changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RenameNoReplace, testing::ValuesIn(RENAME_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PlatformOsdep, RenameOfAMissingFileFails)
{
    std::string to = dir + "/to";
    EXPECT_EQ(osdep_rename_no_replace(AT_FDCWD, (dir + "/absent").c_str(), to.c_str()), ENOENT);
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
    int directory = osdep_open_search(AT_FDCWD, dir.c_str());
    ASSERT_GE(directory, 0);
    ASSERT_EQ(osdep_scan_directory(directory, collect, &names), 0);
    close(directory);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

// The scan is made through the descriptor it is given, never by a name: a
// directory renamed away after it was opened is still the one scanned, and
// what took its name is not.
TEST_F(PlatformOsdep, ScanReadsTheDirectoryItWasGivenWhateverHasItsNameSince)
{
    make_dir(dir + "/old");
    write_file(dir + "/old/mine", "");
    int directory = osdep_open_search(AT_FDCWD, (dir + "/old").c_str());
    ASSERT_GE(directory, 0);
    ASSERT_EQ(rename((dir + "/old").c_str(), (dir + "/moved").c_str()), 0);
    make_dir(dir + "/old");
    write_file(dir + "/old/theirs", "");
    std::vector<std::string> names;
    ASSERT_EQ(osdep_scan_directory(directory, collect, &names), 0);
    close(directory);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "mine"}));
}

// What the scan is given that is no directory's descriptor, and the error
// it gives back.
struct ScanFailureCase {
    const char* name;
    int error;
};

const ScanFailureCase SCAN_FAILURE_CASES[] = {
    {"a_file", ENOTDIR},
    {"a_closed_descriptor", EBADF},
};

class ScanOfWhatIsNoDirectory : public PlatformOsdep,
                                public testing::WithParamInterface<ScanFailureCase> {};

TEST_P(ScanOfWhatIsNoDirectory, Fails)
{
    write_file(dir + "/file", "x");
    int fd = open((dir + "/file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (GetParam().error == EBADF)
        close(fd);
    std::vector<std::string> names;
    EXPECT_EQ(osdep_scan_directory(fd, collect, &names), GetParam().error);
    EXPECT_TRUE(names.empty());
    if (GetParam().error != EBADF)
        close(fd);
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

// The two opens of a directory to search it, and whether each follows a
// symbolic link at the name it opens.
struct DirectoryOpenCase {
    const char* what;
    int (*open)(int directory, const char* name);
    bool follows_links;
};

const DirectoryOpenCase DIRECTORY_OPEN_CASES[] = {
    {"search_never_through_a_link", osdep_open_search, false},
    {"directory_through_a_link_as_the_host_goes", osdep_open_directory, true},
};

class DirectoryOpen : public PlatformOsdep, public testing::WithParamInterface<DirectoryOpenCase> {};

// Names in a directory so opened are reached through the descriptor, which
// is closed on exec; what is no directory, a link to a file among them, is
// never opened, and a link to a directory only by the open that follows
// links.
TEST_P(DirectoryOpen, OpensOnlyADirectory)
{
    const DirectoryOpenCase& c = GetParam();
    make_dir(dir + "/sub");
    write_file(dir + "/sub/inner", "x");
    write_file(dir + "/file", "x");
    ASSERT_EQ(symlink("sub", (dir + "/link").c_str()), 0);
    ASSERT_EQ(symlink("file", (dir + "/file-link").c_str()), 0);
    int top = c.open(AT_FDCWD, dir.c_str());
    ASSERT_GE(top, 0);
    int sub = c.open(top, "sub");
    ASSERT_GE(sub, 0);
    struct stat info;
    EXPECT_EQ(fstatat(sub, "inner", &info, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_NE(fcntl(sub, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(c.open(top, "file"), -ENOTDIR);
    EXPECT_EQ(c.open(top, "absent"), -ENOENT);
    EXPECT_LT(c.open(top, "file-link"), 0);
    int through = c.open(top, "link");
    if (c.follows_links) {
        EXPECT_GE(through, 0);
        EXPECT_EQ(fstatat(through, "inner", &info, AT_SYMLINK_NOFOLLOW), 0);
        close(through);
    } else {
        EXPECT_LT(through, 0);
    }
    close(sub);
    close(top);
}

INSTANTIATE_TEST_SUITE_P(Table, DirectoryOpen, testing::ValuesIn(DIRECTORY_OPEN_CASES),
                         [](const auto& param) { return std::string(param.param.what); });

// ---- Ending a child's descendants ----

// What a scene of ending a child's descendants found; 0 when it was as this
// build's form of the calls promises.
enum EndOutcome {
    END_AS_PROMISED = 0,
    END_NOT_STAGED = 10,
    LEADER_NOT_KILLED = 11,
    DESCENDANT_NOT_ENDED = 12,
    DESCENDANT_ENDED_BY_THE_PORTABLE_FORM = 13,
    CHILD_LEFT_UNREAPED = 14,
    DESCENDANTS_OUTLIVED_THE_CALL = 15,
};

// The scene's processes, all killed at its end but those reaped by then.
enum { LEADER, MEMBER, GRANDCHILD, SCENE_PROCESSES };
pid_t scene_processes[SCENE_PROCESSES];

// Far longer than a kill takes: only a process that outlives the call
// keeps the scene waiting this long.
const unsigned SCENE_GUARD_SECONDS = 30;

[[noreturn]] void end_scene(EndOutcome outcome)
{
    for (pid_t pid : scene_processes)
        if (pid > 0)
            kill(pid, SIGKILL);
    _exit(outcome);
}

void on_scene_guard(int)
{
    end_scene(DESCENDANTS_OUTLIVED_THE_CALL);
}

// Whether process `pid` is there and has not ended (a zombie has), as its
// state in /proc says; a descendant is no child of the scene's while its
// parent lives, so no wait can tell.
bool running(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

[[noreturn]] void pause_forever()
{
    for (;;)
        pause();
}

// Where the member goes, away from the leader's process group.
enum MemberHome { GROUP_OF_ITS_OWN, SESSION_OF_ITS_OWN };

struct EndCase {
    const char* name;
    bool leader_stays;  // else it ends at once, its member orphaned
    MemberHome home;
    bool grandchild;    // the member starts one more, which stays in its group
};

const EndCase END_CASES[] = {
    {"leader_and_a_member_in_a_group_of_its_own", true, GROUP_OF_ITS_OWN, false},
    {"member_left_behind_by_a_leader_that_ended", false, GROUP_OF_ITS_OWN, false},
    {"member_in_a_session_of_its_own_left_behind", false, SESSION_OF_ITS_OWN, false},
    {"member_in_a_session_of_its_own_with_a_child", true, SESSION_OF_ITS_OWN, true},
};

// The member's side: it ignores the hang-up and SIGTERM, and reports its
// pid, and its child's when it has one, then waits for ever.
[[noreturn]] void stage_member(const EndCase& c, int report)
{
    if (c.home == SESSION_OF_ITS_OWN)
        setsid();
    else
        setpgid(0, 0);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    pid_t pids[2] = {getpid(), 0};
    if (c.grandchild && (pids[1] = fork()) == 0)
        pause_forever();
    if (write(report, pids, sizeof pids) != sizeof pids)
        _exit(1);
    pause_forever();
}

// In a process of its own, which stands for the launcher: with orphans
// adopted, a child that leads a session of its own, as a child program
// does, has started a member that the kill of its group does not reach.
[[noreturn]] void end_descendants_scene(const EndCase& c)
{
    int ready[2];
    if (pipe(ready) != 0)
        _exit(END_NOT_STAGED);
    bool adopted = osdep_adopt_orphans(true);
    if (adopted == TRELD_HOST_CALLS_POSIX)
        _exit(END_NOT_STAGED);
    pid_t leader = fork();
    if (leader == 0) {
        setsid();
        if (fork() == 0)
            stage_member(c, ready[1]);
        if (c.leader_stays)
            pause_forever();
        _exit(0);
    }
    scene_processes[LEADER] = leader;
    pid_t reported[2] = {0, 0};
    if (leader < 0 || read(ready[0], reported, sizeof reported) != sizeof reported)
        end_scene(END_NOT_STAGED);
    scene_processes[MEMBER] = reported[0];
    scene_processes[GRANDCHILD] = reported[1];
    if (!c.leader_stays) {
        waitpid(leader, nullptr, 0);
        scene_processes[LEADER] = 0;
    }
    signal(SIGALRM, on_scene_guard);
    alarm(SCENE_GUARD_SECONDS);
    kill(-leader, SIGKILL);  // as the launcher kills the child's group
    osdep_end_descendants();
    if (TRELD_HOST_CALLS_POSIX) {
        if (!running(scene_processes[MEMBER]))
            end_scene(DESCENDANT_ENDED_BY_THE_PORTABLE_FORM);
        end_scene(END_AS_PROMISED);
    }
    if (c.leader_stays && running(leader))
        end_scene(LEADER_NOT_KILLED);
    for (int which : {MEMBER, GRANDCHILD})
        if (scene_processes[which] > 0 && running(scene_processes[which]))
            end_scene(DESCENDANT_NOT_ENDED);
    if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD)
        end_scene(CHILD_LEFT_UNREAPED);
    end_scene(END_AS_PROMISED);
}

class EndDescendants : public testing::TestWithParam<EndCase> {};

// Linux's form ends and reaps every descendant of the caller, and no other
// process: a sibling of the caller's, which is no descendant, stays. The
// portable form leaves the member alone.
TEST_P(EndDescendants, EndsEveryDescendantAndNoOther)
{
    pid_t sibling = fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0)
        pause_forever();
    pid_t scene = fork();
    ASSERT_GE(scene, 0);
    if (scene == 0)
        end_descendants_scene(GetParam());
    int status = 0;
    ASSERT_EQ(scene, waitpid(scene, &status, 0));
    bool sibling_stayed = waitpid(sibling, nullptr, WNOHANG) == 0;
    kill(sibling, SIGKILL);
    waitpid(sibling, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(END_AS_PROMISED, WEXITSTATUS(status))
        << "see EndOutcome; " << DESCENDANTS_OUTLIVED_THE_CALL
        << ": a descendant outlived the call";
    EXPECT_TRUE(sibling_stayed) << "a process that is no descendant was killed";
}

INSTANTIATE_TEST_SUITE_P(PlatformOsdep, EndDescendants, testing::ValuesIn(END_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
