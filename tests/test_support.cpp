// Shared fixtures of the tests.
#include "tests/test_support.h"

#include "shared/globals.h"
#include "tests/test_platform.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Run before a tree maps its own drives and again when it goes, so that neither a drive set in the
// developer's shell nor one left by an earlier test reaches the next one.
void clear_drive_environment()
{
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string name = std::string("DOS_DRIVE_") + letter;
        unsetenv(name.c_str());
    }
    unsetenv("DOS_PATH");
}

}  // namespace

// The order matters: the old drive variables are cleared before C: and D: are set, and the
// directory is changed before restart(), because test_platform_begin reads both and fails when the
// current directory lies under no drive.
DosTree::DosTree()
{
    // If this fails, old_cwd_ stays empty and the destructor does not try to go back.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr)
        old_cwd_ = cwd;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/treld-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
    make_dir(host("c"));
    make_dir(host("c/work"));
    make_dir(host("d"));
    clear_drive_environment();
    setenv("DOS_DRIVE_C", host("c").c_str(), 1);
    setenv("DOS_DRIVE_D", host("d").c_str(), 1);
    if (chdir(host("c/work").c_str()) != 0)
        throw std::runtime_error("chdir failed");
    restart();
}

// The process leaves the tree before it is removed, so that its current directory is not one that
// has been deleted. A failure is only printed, since a destructor must not throw.
DosTree::~DosTree()
{
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0)
        std::perror("chdir");
    remove_tree(root);
    clear_drive_environment();
}

std::string DosTree::host(const std::string& relative) const
{
    return root + "/" + relative;
}

void DosTree::map_drive(char letter, const std::string& host_dir)
{
    std::string name = std::string("DOS_DRIVE_") + letter;
    if (host_dir.empty())
        unsetenv(name.c_str());
    else
        setenv(name.c_str(), host_dir.c_str(), 1);
    restart();
}

void DosTree::restart()
{
    if (test_platform_begin() != 0)
        throw std::runtime_error("test_platform_begin failed");
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link whose target is missing still counts as
    // existing.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void remove_tree(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // symlink_status does not follow links: given a link to a directory, only the link is removed
    // and the target keeps its contents.
    if (!fs::is_directory(fs::symlink_status(path, error))) {
        fs::remove(path, error);
        return;
    }
    // The iterator enters a directory only after it has been visited, so
    // each gets its permissions back before its entries are listed.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from `error`, which ends the loop: one entry that cannot be changed does not
        // stop the walk.
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // This sets `error` afresh, so a walk that was cut short is reported only if the removal fails
    // too.
    fs::remove_all(path, error);
    if (error)
        std::fprintf(stderr, "cannot remove %s: %s\n", path.c_str(), error.message().c_str());
}

void make_dir(const std::string& path)
{
    // Makes one level only, and fails when the name exists; a parent has to be made first, as "c"
    // is before "c/work".
    if (mkdir(path.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir failed: " + path);
}

std::string tree_listing(const std::string& dir)
{
    namespace fs = std::filesystem;
    // A directory iterator gives entries in no fixed order; the set sorts the lines, so that equal
    // trees give equal listings.
    std::set<std::string> lines;
    std::error_code error;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        // Paths are taken relative to `dir`, so that trees under different temporary roots can be
        // compared.
        std::string line = path.lexically_relative(dir).string();
        fs::file_status status = fs::symlink_status(path, error);
        switch (status.type()) {
        case fs::file_type::regular:
            line += " file " + read_file(path.string());
            break;
        case fs::file_type::symlink:
            line += " link -> " + fs::read_symlink(path, error).string();
            break;
        case fs::file_type::directory:
            line += " directory";
            break;
        default:
            line += " special " + std::to_string(static_cast<int>(status.type()));
        }
        lines.insert(line);
    }
    std::string listing;
    for (const std::string& line : lines)
        listing += line + "\n";
    return listing;
}

std::string screen_row(int row)
{
    // 80 columns and the terminator. test_screen_row turns zero cells into blanks, so the string
    // is never cut short by one.
    char text[81];
    test_screen_row(row, text);
    return text;
}

std::string screen_text()
{
    std::string text;
    for (int row = 0; row < 25; ++row)
        text += screen_row(row) + "\n";
    return text;
}

// Each buffer is cleared whole first, so that no bytes of a longer earlier value stay behind the
// new terminator. The copies are unchecked: each argument must fit its global with its terminator.
void set_user_values(const char* disk, const char* path, const char* name,
                     const char* found_path)
{
    std::memset(user_disk_name, 0, sizeof user_disk_name);
    std::memset(user_path_name, 0, sizeof user_path_name);
    std::memset(user_file_name, 0, sizeof user_file_name);
    std::memset(found_path_name, 0, sizeof found_path_name);
    std::strcpy(user_disk_name, disk);
    std::strcpy(user_path_name, path);
    std::strcpy(user_file_name, name);
    std::strcpy(found_path_name, found_path);
    update_status = 0;
    disk_error_code = 0;
    escape_flag = 0;
}

bool skips_fail()
{
    const char* value = getenv("TRELD_NO_SKIP");
    // Any text counts, so TRELD_NO_SKIP=0 also makes skips fail.
    return value != nullptr && value[0] != '\0';
}

std::string replace_all(std::string text, const std::string& mark, const std::string& by)
{
    // The search goes on behind the inserted text, so a `by` that contains `mark` is not replaced
    // again: "a-b" with "-" by "--" gives "a--b". `mark` must not be empty, or the loop would not
    // end.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
        text.replace(at, mark.size(), by);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", and an empty text no lines. Without a
    // final line feed, `end` becomes the size and `start` one more, which ends the loop.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string case_name(std::string name)
{
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    // 2 s and 345678901 ns give 2345. The clock's zero is arbitrary, so only differences between
    // two calls mean anything.
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

long long wait_limit_ms()
{
    const char* seconds = std::getenv("TRELD_TEST_WAIT_SECONDS");
    // atoll gives 0 for text that is no number, which like zero or a negative value falls back to
    // 60 seconds; "5" gives 5000.
    long long value = seconds != nullptr ? std::atoll(seconds) : 0;
    return (value > 0 ? value : 60) * 1000;
}

int wait_exit_code(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as a shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// The pipe's end through which a child run on a small disk says which mount
// failed and why; -1 outside such a child.
int mount_error_fd = -1;

}  // namespace

int mount_failed(const std::string& what)
{
    // Saved first, because building the text may change errno.
    int error = errno;
    std::string text = what + ": " + std::strerror(error);
    if (error == EPERM)
        text += " (needs root)";
    if (mount_error_fd >= 0) {
        ssize_t ignored = write(mount_error_fd, text.data(), text.size());
        (void)ignored;
    }
    return SKIP_EXIT;
}

SmallDiskRun run_on_small_disk(const std::string& dir, const char* size, const std::function<int()>& body)
{
    int report[2];
    if (pipe(report) != 0)
        return {SKIP_EXIT, std::string("pipe: ") + std::strerror(errno)};
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        mount_error_fd = report[1];
        std::string options = std::string("size=") + size;
        if (unshare(CLONE_NEWNS) != 0)
            _exit(mount_failed("unshare(CLONE_NEWNS)"));
        // Without this the new tmpfs could spread to the parent's namespace where / is a shared
        // mount. As it is, the mount goes away with the child's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(mount_failed("making / a private mount"));
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            _exit(mount_failed("mount tmpfs on " + dir));
        // _exit runs no destructors or exit handlers, so the child does not remove the parent's
        // DosTree or flush its copied output buffers.
        _exit(body());
    }
    // The parent must drop its own writing end, or the read loop below would never see the end of
    // the pipe.
    close(report[1]);
    // The pipe is read only after the child has ended, so what the child reports has to fit in the
    // pipe's buffer.
    SmallDiskRun run{wait_exit_code(pid), ""};
    char buffer[512];
    ssize_t got;
    while ((got = read(report[0], buffer, sizeof buffer)) > 0)
        run.mount_error.append(buffer, static_cast<size_t>(got));
    close(report[0]);
    // Reached when the body itself returned 77 without calling mount_failed.
    if (run.code == SKIP_EXIT && run.mount_error.empty())
        run.mount_error = "the child gave the skip code without naming a mount";
    return run;
}

std::string find_program(const char* name)
{
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    // "/a:/b" tries "/a/name", then "/b/name"; the last `end` is the string's size, so `start`
    // passes it and the loop ends. The first executable match wins.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}
