// The shared globals of the system: the values that pass between the launcher,
// the package files and the console form. Each lives for the whole run.
#pragma once

#include <cstdint>

// Directory of the main program, upper case, ending in '\'; empty when it is
// in the current directory or nowhere. At most 66 characters.
extern char found_path_name[67];
// Design drive letter and colon, two zero bytes after them; or empty.
extern char user_disk_name[4];
// Design directory, without the drive. At most 66 characters.
extern char user_path_name[67];
// Design file name. At most 66 characters.
extern char user_file_name[67];
// 1 when a rewrite could not start, or the form was left with ESC; else 0.
extern int16_t update_status;
// 0, or DISK_ERROR_BASE plus the drive number (0 = A) of the last disk error.
extern int16_t disk_error_code;

// Every record of a disk error is at least this, so that one on drive A:
// (drive number 0) is still told apart from none.
enum { DISK_ERROR_BASE = 100 };

// The record of a disk error on drive `number` (0 = A), and the drive of
// record `code`.
inline int16_t disk_error_record(int number)
{
    return static_cast<int16_t>(DISK_ERROR_BASE + number);
}

inline int disk_error_drive(int code)
{
    return code - DISK_ERROR_BASE;
}

// 1 once the form has been left with ESC; never cleared.
extern int16_t escape_flag;
