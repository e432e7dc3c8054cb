// Shared fixtures of the tests: real temporary directories mapped as DOS
// drives, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// A fresh temporary directory tree for one test. Drive C: maps to
// <root>/c and D: to <root>/d (both made); the process's current directory
// is <root>/c/work. Other drives are unset. The platform is begun with the
// in-memory console.
class DosTree {
public:
    DosTree();
    ~DosTree();
    DosTree(const DosTree&) = delete;
    DosTree& operator=(const DosTree&) = delete;

    // Host path of `relative` below the tree's root ("c/work/treld.def").
    std::string host(const std::string& relative) const;
    // Maps drive `letter` to `host_dir` (empty: unmaps it) and begins the
    // platform again so that the change is seen.
    void map_drive(char letter, const std::string& host_dir);
    // Begins the platform again (after a change of environment or directory).
    void restart();

    std::string root;
private:
    std::string old_cwd_;
};

// Whole-file helpers on host paths; read_file gives "<missing>" when the file
// cannot be opened.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);

// Removes host path `path` and everything below it, without a shell: the
// directories in it get their owner's permissions back first, so that a
// test's read-only directory goes too.
void remove_tree(const std::string& path);

// Everything below host directory `dir`, one entry a line in name order:
// its path below `dir`, its kind, and a regular file's bytes or a link's
// target, so that two listings differ when anything in the tree did.
std::string tree_listing(const std::string& dir);

// The in-memory screen: one row as 80 characters, or all 25 rows, each
// followed by a line feed.
std::string screen_row(int row);
std::string screen_text();

// Sets the shared globals for a test: the three user values and the main
// program's directory, with the status values and the disk-error record
// cleared.
void set_user_values(const char* disk, const char* path, const char* name,
                     const char* found_path);

// Leaves a test that cannot run here, most often for want of root, with
// `reason` (which says what it needs): a skip on a developer's machine, a
// failure under TRELD_NO_SKIP, which tests/run_all.sh sets when it runs as
// root (as CI does), so that no test passes there by not running.
#define SKIP_OR_FAIL(reason)                 \
    do {                                     \
        if (skips_fail())                    \
            GTEST_FAIL() << reason;          \
        GTEST_SKIP() << reason;              \
    } while (0)

// Whether a skip fails the test: TRELD_NO_SKIP is set and not empty.
bool skips_fail();

// `text` with every `mark` in it replaced by `by`: how a table's row names
// what only the test makes, such as its tree's root.
std::string replace_all(std::string text, const std::string& mark, const std::string& by);

// The lines of `text`, without their line feeds; a last line without one
// is a line too.
std::vector<std::string> lines_of(const std::string& text);

// A case's name as a GoogleTest parameter name: anything but letters and
// digits becomes '_'.
std::string case_name(std::string name);

// The monotonic clock, in milliseconds.
long long now_ms();

// How long a test waits for something to happen (a text on the terminal, a
// process's end or state) before it fails, in milliseconds: a minute, or
// TRELD_TEST_WAIT_SECONDS seconds. It only stops a test that hangs; what a
// test proves never rests on it, so a slow or loaded machine passes too.
long long wait_limit_ms();

// The exit code of child `pid` once it has ended, or 128 plus the signal
// that ended it.
int wait_exit_code(pid_t pid);

// The full path of program `name` along PATH, or "" when it is not there.
std::string find_program(const char* name);

// Runs job(0) to job(jobs - 1) in `workers` child processes, each taking
// every workers-th job in turn, and gives the text the jobs returned (a
// line each, say), in the order it came. A job runs in a child, so it
// reports through what it returns, not through GoogleTest's assertions.
// (In test_workers.cpp, which only the unit tests build.)
std::string run_in_workers(size_t jobs, int workers, const std::function<std::string(size_t)>& job);

// What a child gives when a private mount cannot be made here.
inline constexpr int SKIP_EXIT = 77;

// What a child run on a small disk gave: its exit code, and when that is
// SKIP_EXIT because a mount could not be made, which mount and the error it
// met ("mount tmpfs on /tmp/x: Operation not permitted (needs root)").
struct SmallDiskRun {
    int code;
    std::string mount_error;
};

// Runs `body` in a child whose private mount namespace has a fresh tmpfs of
// `size` over host directory `dir`. Gives the child's exit code, or
// SKIP_EXIT with the error when the tmpfs cannot be mounted (it needs root,
// and a root that is a mount point, which a chroot's is not).
SmallDiskRun run_on_small_disk(const std::string& dir, const char* size, const std::function<int()>& body);

// For a body run on a small disk whose own mount call failed: records that
// `what` failed with the error in errno, and gives SKIP_EXIT to return.
int mount_failed(const std::string& what);
