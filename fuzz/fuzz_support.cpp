// Shared set-up of the fuzz targets: one scratch drive tree per process and
// whole-file helpers on it.
#include "fuzz/fuzz_support.h"

#include "launcher/launcher.h"
#include "platform/host.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds a process-wide scratch directory posing as DOS drives and supplies file and string
// helpers for checks that abort on failure. The first call that needs the tree creates it, moves
// the process into WORK and starts the platform; later calls reuse its root. Failures in set-up,
// writing or length checks end in fuzz_fail.
std::string make_tree()
{
    struct stat info;
    std::string pattern = stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode)
                              ? "/dev/shm/treld-fuzz-XXXXXX" : "/tmp/treld-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable, terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        fuzz_fail("mkdtemp");
    std::string root = name.data();
    mkdir((root + "/WORK").c_str(), 0755);
    mkdir((root + "/TRELD").c_str(), 0755);
    // Drive mappings inherited from the caller's environment must go, leaving just C: and D: set
    // below.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string variable = std::string("DOS_DRIVE_") + letter;
        unsetenv(variable.c_str());
    }
    unsetenv("DOS_PATH");
    setenv("DOS_DRIVE_C", root.c_str(), 1);
    setenv("DOS_DRIVE_D", (root + "/absent").c_str(), 1);
    if (chdir((root + "/WORK").c_str()) != 0 || test_platform_begin() != 0)
        fuzz_fail("cannot begin the platform in the scratch tree");
    dos_set_critical_handler(critical_error_handler);
    // The tree lives as long as the process; remove it at the end.
    static std::string removal = root;
    // atexit takes a plain function pointer, so the lambda cannot capture and reads a static,
    // which outlives the handler.
    atexit([] { remove_tree(removal); });
    return root;
}

}  // namespace

const std::string& fuzz_tree()
{
    static const std::string root = make_tree();
    return root;
}

std::string fuzz_host(const char* relative)
{
    return fuzz_tree() + "/" + relative;
}

void fuzz_write_file(const std::string& path, const unsigned char* bytes, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    if (!out)
        fuzz_fail("cannot write a scratch file");
}

void fuzz_clear_files(const std::string& dir)
{
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr)
        return;
    while (struct dirent* entry = readdir(stream)) {
        std::string path = dir + "/" + entry->d_name;
        struct stat info;
        // lstat judges a symbolic link itself, so a link to a directory is unlinked too.
        if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            chmod(path.c_str(), 0644);
            unlink(path.c_str());
        }
    }
    closedir(stream);
}

void fuzz_set_string(char* buffer, size_t size, const std::string& text)
{
    std::memset(buffer, 0, size);
    // With size 8, an 8-character text is cut to 7, keeping the final zero; size must be at least
    // 1.
    std::memcpy(buffer, text.data(), text.size() < size ? text.size() : size - 1);
}

size_t fuzz_bounded_length(const char* buffer, size_t size, const char* what)
{
    size_t length = strnlen(buffer, size);
    // strnlen gives size itself when no terminator was found.
    if (length == size)
        fuzz_fail(what);
    return length;
}

void fuzz_fail(const char* what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    // abort skips atexit handlers, so the scratch tree stays behind.
    std::abort();
}
