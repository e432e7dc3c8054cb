// One rewrite of the design directory's definition file, D:\DESIGNS\treld.def,
// as the main loop makes it after the form; nothing else.
//
// Usage: rewrite_once   (with DOS_DRIVE_D mapped and the current directory
// on a mapped drive)
#include "deffile/deffile.h"
#include "shared/globals.h"
#include "tests/test_platform.h"

#include <cstdio>
#include <cstring>

int main()
{
    if (test_platform_begin() != 0)
        return 2;
    std::strcpy(user_disk_name, "D:");
    std::strcpy(user_path_name, "\\DESIGNS\\");
    std::strcpy(user_file_name, "NEWNAME");
    int16_t result = update_def_file(1);
    if (result != 0 || disk_error_code != 0) {
        std::fprintf(stderr, "rewrite failed: %d, disk error %d\n", result, disk_error_code);
        return 1;
    }
    return 0;
}
