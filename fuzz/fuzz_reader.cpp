// Fuzz target: any bytes as a definition file, read by both passes of the
// start-up reader, from the current directory or the main program's.
#include "fuzz/fuzz_support.h"

#include "deffile/deffile.h"
#include "shared/globals.h"

#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// The globals hold terminated strings of at most the value length, and a
// drive is a letter and a colon with zero bytes after it.
void check_globals()
{
    if (fuzz_bounded_length(user_path_name, sizeof user_path_name, "user_path_name") > 66 ||
        fuzz_bounded_length(user_file_name, sizeof user_file_name, "user_file_name") > 65)
        fuzz_fail("a value longer than the value buffer was taken");
    size_t disk = fuzz_bounded_length(user_disk_name, sizeof user_disk_name, "user_disk_name");
    if (disk != 0 && (disk != 2 || user_disk_name[1] != ':' || user_disk_name[3] != 0))
        fuzz_fail("user_disk_name is not a drive and a colon");
    if (disk_error_code != 0 && disk_error_code < 100)
        fuzz_fail("disk_error_code between 1 and 99");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string work_def = fuzz_host("WORK/treld.def");
    const std::string main_def = fuzz_host("TRELD/TRELD.DEF");
    unlink(work_def.c_str());
    unlink(main_def.c_str());
    // The first byte chooses where the file lies: the current directory, or
    // only the main program's directory.
    bool in_main_directory = data[0] & 1;
    fuzz_write_file(in_main_directory ? main_def : work_def, data + 1, size - 1);
    memset(found_path_name, 0, sizeof found_path_name);
    strcpy(found_path_name, "C:\\TRELD\\");
    memset(user_disk_name, 0, sizeof user_disk_name);
    memset(user_path_name, 0, sizeof user_path_name);
    memset(user_file_name, 0, sizeof user_file_name);
    disk_error_code = 0;
    read_def_defaults(1);
    check_globals();
    read_def_defaults(2);
    check_globals();
    if (disk_error_code != 0)
        fuzz_fail("the reader left a disk error recorded");
    return 0;
}
