// Fuzz target: the search for the main program along any PATH, given as
// DOS_PATH or as the host PATH, over a small fixed tree.
#include "fuzz/fuzz_support.h"

#include "deffile/deffile.h"
#include "platform/host.h"
#include "shared/globals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// C:\BIN is empty, C:\TRELD holds the main program, and so does C:\A\B
// spelled in lower case on the host; the current directory has none.
void make_package()
{
    static bool made = false;
    if (made)
        return;
    made = true;
    mkdir(fuzz_host("BIN").c_str(), 0755);
    mkdir(fuzz_host("a").c_str(), 0755);
    mkdir(fuzz_host("a/b").c_str(), 0755);
    fuzz_write_file(fuzz_host("TRELD/TRELD1.EXE"), nullptr, 0);
    fuzz_write_file(fuzz_host("a/b/treld1.exe"), nullptr, 0);
}

// A found directory is one entry of PATH as given (upper-cased, a closing
// backslash added) that holds the main program.
void check_found(const std::string& path, bool host_syntax)
{
    size_t length = fuzz_bounded_length(found_path_name, sizeof found_path_name,
                                        "found_path_name");
    if (length == 0)
        return;
    if (found_path_name[length - 1] != '\\')
        fuzz_fail("found_path_name does not end in a backslash");
    for (size_t i = 0; i < length; ++i)
        if (found_path_name[i] >= 'a' && found_path_name[i] <= 'z')
            fuzz_fail("found_path_name is not upper case");
    std::string upper = path;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    std::string entry(found_path_name, length - 1);
    if (!host_syntax && upper.find(entry) == std::string::npos)
        fuzz_fail("found_path_name is no entry of PATH");
    std::string probe = std::string(found_path_name) + "TRELD1.EXE";
    DosFile* file = dos_open_read(probe.c_str());
    if (file == nullptr)
        fuzz_fail("the main program is not in found_path_name");
    dos_close(file);
}

// setenv copies each value and glibc never frees the copy it replaces, so a
// long run would grow by every PATH it tried. The two variables are fixed
// buffers put into the environment and rewritten in place instead.
enum { VALUE_LIMIT = 256 * 1024 };
char host_path_variable[sizeof "PATH=" + VALUE_LIMIT] = "PATH=";
char dos_path_variable[sizeof "DOS_PATH=" + VALUE_LIMIT] = "DOS_PATH=";

void put_variable(char* variable, size_t name_length, const std::string& value)
{
    memcpy(variable + name_length, value.c_str(), value.size() + 1);
    putenv(variable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_tree();
    make_package();
    if (size == 0)
        return 0;
    // The first byte chooses DOS_PATH, or the host PATH in host syntax,
    // where each '%' stands for the tree's root so that entries can reach it.
    bool host_syntax = data[0] & 1;
    std::string given(reinterpret_cast<const char*>(data + 1), size - 1);
    given = given.c_str();
    std::string path;
    for (char c : given) {
        if (host_syntax && c == '%')
            path += fuzz_tree();
        else
            path += c;
    }
    if (path.size() > VALUE_LIMIT)
        path.resize(VALUE_LIMIT);
    if (host_syntax) {
        unsetenv("DOS_PATH");
        put_variable(host_path_variable, strlen("PATH="), path);
    } else {
        put_variable(dos_path_variable, strlen("DOS_PATH="), path);
    }
    memset(found_path_name, 0, sizeof found_path_name);
    disk_error_code = 0;
    locate_main_program();
    check_found(path, host_syntax);
    if (disk_error_code != 0 && disk_error_code < 100)
        fuzz_fail("disk_error_code between 1 and 99");
    return 0;
}
