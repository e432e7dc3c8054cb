// The shared globals of the system, each defined once.
#include "shared/globals.h"

char found_path_name[67];
char user_disk_name[4];
char user_path_name[67];
char user_file_name[67];
int16_t update_status;
int16_t disk_error_code;
int16_t escape_flag;
