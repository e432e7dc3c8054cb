// Faults met by the rewrite of a definition file, done for real: a full disk
// at every block of the copy, a kill at many instants, a directory that
// cannot be written and a read-only file system; and PATH values far past
// every buffer.
#include "deffile/deffile.h"

#include "launcher/launcher.h"
#include "platform/host.h"
#include "shared/globals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string OLD_ENTRIES = "@USER PATH NAME\r\nD:\\OLD\\\r\n@USER DESIGN NAME\r\nOLD\r\n";
const std::string NEW_ENTRIES = "@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nNEWNAME\r\n";

void set_design_values()
{
    set_user_values("D:", "\\DESIGNS\\", "NEWNAME", "C:\\TRELD\\");
}

std::string filler(size_t bytes)
{
    std::string text;
    for (size_t line = 0; text.size() < bytes; ++line)
        text += "SETTING " + std::to_string(line) + " that every rewrite carries through\r\n";
    return text;
}

// Leaves exactly `free_blocks` blocks of 4 KiB free on the file system of
// `ballast`, by filling it up and giving that much back.
bool leave_free(const std::string& ballast, size_t free_blocks)
{
    int fd = open(ballast.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    static const std::string block(4096, 'B');
    off_t size = 0;
    for (;;) {
        ssize_t n = write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        size += n;
    }
    off_t keep = size - static_cast<off_t>(free_blocks * 4096);
    bool ok = keep >= 0 && ftruncate(fd, keep) == 0;
    close(fd);
    return ok;
}

// The copy of a 200 KiB file spans several writes of the 64 KiB buffer; the
// disk is left with 0, 1, 2 ... free blocks until the copy fits, so that it
// runs out of space at every block it writes. Each failure keeps the old
// file and removes the copy; once it fits, the new file is in place.
TEST(RewriteFaults, FullDiskAtEveryBlockOfTheCopy)
{
    DosTree tree;
    const std::string body = filler(200 * 1024);
    const std::string old_bytes = body + OLD_ENTRIES;
    const std::string new_bytes = body + NEW_ENTRIES;
    const size_t copy_blocks = new_bytes.size() / 4096 + 1;
    int counts[2];
    ASSERT_EQ(pipe(counts), 0);
    SmallDiskRun run = run_on_small_disk(tree.host("d"), "2m", [&]() {
        const std::string dir = tree.host("d/DESIGNS");
        mkdir(dir.c_str(), 0755);
        int failures = 0;
        for (size_t free_blocks = 0; free_blocks <= copy_blocks + 2; ++free_blocks) {
            unlink(tree.host("d/ballast").c_str());
            write_file(dir + "/treld.def", old_bytes);
            if (!leave_free(tree.host("d/ballast"), free_blocks))
                return 10;
            set_design_values();
            int16_t result = update_def_file(1);
            std::string now = read_file(dir + "/treld.def");
            if (file_exists(dir + "/temp.tmp"))
                return 11;
            if (result == 1 && now != old_bytes)
                return 12;
            if (result == 0 && now != new_bytes)
                return 13;
            if (result == 1)
                ++failures;
            else if (free_blocks < copy_blocks - 1)
                return 14;  // a copy that cannot fit was reported written
        }
        if (failures < static_cast<int>(copy_blocks) - 1 || failures > static_cast<int>(copy_blocks) + 2)
            return 15;
        ssize_t ignored = write(counts[1], &failures, sizeof failures);
        (void)ignored;
        return 0;
    });
    close(counts[1]);
    if (run.code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot mount a tmpfs in a private mount namespace: " << run.mount_error);
    EXPECT_EQ(run.code, 0) << "10: no ballast, 11: temp.tmp left, 12: old file changed, "
                          "13: new file wrong, 14: success without room, 15: failures not at every block";
    int failures = 0;
    ASSERT_EQ(read(counts[0], &failures, sizeof failures), static_cast<ssize_t>(sizeof failures));
    close(counts[0]);
    RecordProperty("full_disk_points", failures);
    std::printf("the disk ran full at %d points of a copy of %zu blocks\n", failures, copy_blocks);
}

long long now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// SIGKILL at instants spread evenly over the time a rewrite of a 1 MiB file
// takes, on the real file system with its syncs: each leaves the old file
// or the new one, whole, and the next rewrite takes up a copy left behind.
TEST(RewriteFaults, KillAtManyInstantsLeavesOldOrNew)
{
    DosTree tree;
    make_dir(tree.host("d/DESIGNS"));
    const std::string def = tree.host("d/DESIGNS/treld.def");
    const std::string body = filler(1024 * 1024);
    const std::string old_bytes = body + OLD_ENTRIES;
    const std::string new_bytes = body + NEW_ENTRIES;
    set_design_values();

    // The shortest of a few rewrites, so that one slowed by other work on the
    // machine does not spread the kills past the end of the rest. A rewrite
    // is timed as the kills are: from the return of fork in this process to
    // the moment the child has finished it, which the child reports, so that
    // neither the child's exit nor the wait for it counts (both grow with
    // the size of this process, large when every test runs in it).
    long long duration = 0;
    pid_t pid = 0;
    for (int round = 0; round < 3; ++round) {
        write_file(def, old_bytes);
        int finish[2];
        ASSERT_EQ(pipe(finish), 0);
        pid = fork();
        if (pid == 0) {
            int16_t result = update_def_file(1);
            long long end = now_us();
            ssize_t ignored = write(finish[1], &end, sizeof end);
            (void)ignored;
            _exit(result);
        }
        long long start = now_us();
        close(finish[1]);
        long long end = 0;
        ASSERT_EQ(read(finish[0], &end, sizeof end), static_cast<ssize_t>(sizeof end));
        close(finish[0]);
        ASSERT_EQ(wait_exit_code(pid), 0);
        long long taken = end - start;
        if (round == 0 || taken < duration)
            duration = taken;
    }

    const int INSTANTS = 200;
    int killed_old = 0, finished_new = 0;
    for (int i = 0; i < INSTANTS; ++i) {
        write_file(def, old_bytes);
        pid = fork();
        if (pid == 0)
            _exit(update_def_file(1));
        usleep(static_cast<useconds_t>(duration * i / INSTANTS));
        kill(pid, SIGKILL);
        wait_exit_code(pid);
        std::string now = read_file(def);
        ASSERT_TRUE(now == old_bytes || now == new_bytes)
            << "instant " << i << " of " << INSTANTS << " left " << now.size() << " bytes";
        (now == old_bytes ? killed_old : finished_new)++;
    }
    EXPECT_GT(killed_old, INSTANTS / 4) << "too few kills landed inside a rewrite";
    RecordProperty("kill_instants", INSTANTS);
    RecordProperty("killed_inside_rewrite", killed_old);
    std::printf("%d kills over %lld us: %d inside the rewrite (old file kept), %d after it\n",
                INSTANTS, duration, killed_old, finished_new);
    write_file(def, old_bytes);
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_TRUE(read_file(def) == new_bytes);
    EXPECT_FALSE(file_exists(tree.host("d/DESIGNS/temp.tmp")));
}

// A directory the user may not write in: the copy cannot be made, the
// result is 1 (the main loop shows it), and the file stays as it was.
TEST(RewriteFaults, DirectoryWithoutWritePermission)
{
    DosTree tree;
    const std::string dir = tree.host("d/DESIGNS");
    make_dir(dir);
    write_file(dir + "/treld.def", OLD_ENTRIES);
    chmod(tree.root.c_str(), 0755);
    chmod(dir.c_str(), 0555);
    pid_t pid = fork();
    if (pid == 0) {
        // Root writes in any directory; an ordinary user does not.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(SKIP_EXIT);
        set_design_values();
        if (update_def_file(1) != 1)
            _exit(1);
        _exit(disk_error_code == 0 ? 0 : 2);
    }
    int code = wait_exit_code(pid);
    if (code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot change to an ordinary user (needs root)");
    EXPECT_EQ(code, 0) << "1: result not 1, 2: reported as a disk error";
    EXPECT_EQ(read_file(dir + "/treld.def"), OLD_ENTRIES);
    EXPECT_FALSE(file_exists(dir + "/temp.tmp"));
}

// A file system mounted read-only is a disk error on its drive: recorded
// for the main loop to show, the file unchanged.
TEST(RewriteFaults, ReadOnlyFileSystemIsADiskError)
{
    DosTree tree;
    SmallDiskRun run = run_on_small_disk(tree.host("d"), "1m", [&]() {
        mkdir(tree.host("d/DESIGNS").c_str(), 0755);
        write_file(tree.host("d/DESIGNS/treld.def"), OLD_ENTRIES);
        if (mount(nullptr, tree.host("d").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return mount_failed("remounting the tmpfs read-only");
        dos_set_critical_handler(critical_error_handler);
        set_design_values();
        int16_t result = update_def_file(1);
        if (disk_error_code != 100 + ('D' - 'A'))
            return 1;
        if (read_file(tree.host("d/DESIGNS/treld.def")) != OLD_ENTRIES)
            return 2;
        return result == 1 ? 0 : 3;
    });
    if (run.code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot mount a read-only tmpfs in a private mount namespace: " << run.mount_error);
    EXPECT_EQ(run.code, 0) << "1: no disk error on D:, 2: file changed, 3: result not 1";
}

// ---- PATH far past every buffer ----

// The host PATH is kept as the fixture finds it and put back after the
// test, however often the test changes it: a 128 KiB PATH left behind would
// keep later tests of the same process from starting any program.
class LongPath : public testing::Test {
protected:
    LongPath() : saved_path_(getenv("PATH") != nullptr), saved_path_value_(saved_path_ ? getenv("PATH") : "") {}
    void SetUp() override
    {
        make_dir(tree.host("c/TRELD"));
        write_file(tree.host("c/TRELD/TRELD1.EXE"), "");
        memset(found_path_name, 0, sizeof found_path_name);
    }
    void TearDown() override
    {
        if (saved_path_)
            setenv("PATH", saved_path_value_.c_str(), 1);
        else
            unsetenv("PATH");
    }
    void set_host_path(const std::string& value) { setenv("PATH", value.c_str(), 1); }
    DosTree tree;
    bool saved_path_;
    std::string saved_path_value_;
};

// 128 KiB of DOS_PATH: the search walks every entry, long or short, and
// finds the program in the last one.
TEST_F(LongPath, DosPathOf128KiB)
{
    std::string path;
    for (int i = 0; path.size() < 128 * 1024; ++i)
        path += "C:\\NOWHERE" + std::to_string(i) + ";" + "C:\\" + std::string(80 + i % 40, 'L') + ";";
    setenv("DOS_PATH", (path + "C:\\TRELD").c_str(), 1);
    tree.restart();
    locate_main_program();
    EXPECT_STREQ(found_path_name, "C:\\TRELD\\");
}

// The host PATH is translated into at most 64 KiB: a directory whose DOS
// name lies past that is left out, so the program there is not found; one
// early in a 128 KiB PATH is. An entry longer than any host path is passed
// over.
// A host PATH made of <many> (128 KiB of directories that are not there),
// <treld> (the program's directory) and <overlong> (an entry of 128 KiB),
// and what the search finds.
struct HostPathCase {
    const char* what;
    const char* host_path;
    const char* found;
};

const HostPathCase HOST_PATH_CASES[] = {
    {"the program past 64 KiB", "<many><treld>", ""},
    {"the program first", "<treld>:<many>", "C:\\TRELD\\"},
    {"the program after an overlong entry", "<overlong>:<treld>", "C:\\TRELD\\"},
};

class LongHostPath : public LongPath, public testing::WithParamInterface<HostPathCase> {};

TEST_P(LongHostPath, Of128KiB)
{
    unsetenv("DOS_PATH");
    std::string many;
    for (int i = 0; many.size() < 128 * 1024; ++i)
        many += tree.host("c/NOWHERE" + std::to_string(i) + std::string(60, 'N')) + ":";
    std::string host_path = replace_all(GetParam().host_path, "<many>", many);
    host_path = replace_all(host_path, "<treld>", tree.host("c/TRELD"));
    host_path = replace_all(host_path, "<overlong>", "/" + std::string(128 * 1024, 'x'));
    set_host_path(host_path);
    tree.restart();
    memset(found_path_name, 0, sizeof found_path_name);
    locate_main_program();
    EXPECT_STREQ(found_path_name, GetParam().found) << "PATH of " << host_path.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(LongPath, LongHostPath, testing::ValuesIn(HOST_PATH_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
