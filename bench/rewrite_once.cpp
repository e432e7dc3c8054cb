// One rewrite of the design directory's definition file, D:\DESIGNS\treld.def,
// as the main loop makes it after the form; nothing else. With --vectors the
// block scans use the compiler's vectors of 16 bytes even where AVX2 is
// there, with --bytes they look at one byte at a time, as on a processor
// without vector instructions.
//
// Usage: rewrite_once [--vectors | --bytes]   (with DOS_DRIVE_D mapped and
// the current directory on a mapped drive)
#include "deffile/deffile.h"
#include "launcher/globals.h"
#include "platform/testing.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (test_platform_begin() != 0)
        return 2;
    if (argc > 1 && std::strcmp(argv[1], "--vectors") == 0)
        test_set_scan_way(1);
    if (argc > 1 && std::strcmp(argv[1], "--bytes") == 0)
        test_set_scan_way(2);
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
