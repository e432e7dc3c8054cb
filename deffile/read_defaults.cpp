// Loading the last design location from a definition file at start-up.
#include "deffile/deffile.h"
#include "deffile/format.h"

#include "platform/host.h"
#include "shared/globals.h"

#include <cstdio>
#include <cstring>

namespace {

// The longest value the value buffer holds.
enum { VALUE_LIMIT = 65 };

void empty_user_values()
{
    user_disk_name[0] = '\0';
    user_path_name[0] = '\0';
    user_file_name[0] = '\0';
}

// Builds the design directory's definition file name. False when it does not
// fit the name buffer; no such file can then be named, so the caller looks
// in the second place.
bool build_design_name(char (&name)[NAME_BUFFER])
{
    char directory[NAME_BUFFER] = {};
    snprintf(directory, sizeof directory, "%s%s", user_disk_name, user_path_name);
    size_t length = strlen(directory);
    const char* separator = (length > 0 && directory[length - 1] != '\\') ? "\\" : "";
    int total = snprintf(name, sizeof name, "%s%s%s", directory, separator, DEFINITION_FILE_NAME);
    return total >= 0 && static_cast<size_t>(total) < sizeof name;
}

// Reads a value line whose first character is `c` up to its line end. The
// value buffer takes it only when it fits; a longer line is not taken, so the
// buffer keeps the last value taken. Returns the line feed or DOS_EOF after
// it.
int read_value_line(DosFile* file, int c, char (&value)[VALUE_LIMIT + 1])
{
    char line[VALUE_LIMIT + 1] = {};
    size_t length = 0;
    bool fits = true;
    for (; c != '\n' && c != DOS_EOF; c = dos_read_char(file)) {
        if (length < VALUE_LIMIT)
            line[length++] = static_cast<char>(c);
        else
            fits = false;
    }
    if (fits)
        memcpy(value, line, sizeof value);
    return c;
}

// A directory value with a drive is split into the drive and a directory that
// always begins with a backslash.
void store_directory(const char* value)
{
    if (strlen(value) >= 2 && value[1] == ':') {
        user_disk_name[0] = value[0];
        user_disk_name[1] = ':';
        user_disk_name[2] = '\0';
        user_disk_name[3] = '\0';
        snprintf(user_path_name, sizeof user_path_name, "%s%s",
                 value[2] == '\\' ? "" : "\\", value + 2);
        return;
    }
    snprintf(user_path_name, sizeof user_path_name, "%s", value);
}

// Scans the file line by line; in pass 1 the directory entry is loaded, in
// pass 2 the design file name. The last occurrence of an entry counts.
void scan_file(DosFile* file, int16_t pass)
{
    char value[VALUE_LIMIT + 1] = {};
    int c = dos_read_char(file);
    while (c != DOS_EOF) {
        char key[ENTRY_KEY_LENGTH + 1] = {};
        c = read_key(file, c, key);
        while (c != '\n' && c != DOS_EOF)
            c = dos_read_char(file);
        EntryKind kind = key_kind(key);
        bool directory_found = pass == 1 && kind == ENTRY_PATH;
        bool design_found = pass == 2 && kind == ENTRY_DESIGN;
        if (directory_found || design_found) {
            c = dos_read_char(file);
            if (c != ENTRY_MARK && c != '\n' && c != DOS_EOF)
                c = read_value_line(file, c, value);
        }
        // An '@' that opens the value line starts the next key line instead.
        if (c != ENTRY_MARK)
            c = dos_read_char(file);
        if (directory_found)
            store_directory(value);
        if (design_found)
            snprintf(user_file_name, sizeof user_file_name, "%s", value);
    }
}

}  // namespace

void read_def_defaults(int16_t pass)
{
    char name[NAME_BUFFER] = {};
    DosFile* file = build_design_name(name) ? dos_open_read(name) : nullptr;
    if (disk_error_code >= DISK_ERROR_BASE) {
        // A disk error, met here or by the search for the main program,
        // leaves the form empty rather than half loaded.
        disk_error_code = 0;
        empty_user_values();
        if (file == nullptr)
            return;
    } else if (file == nullptr) {
        char second[NAME_BUFFER] = {};
        append_bounded(second, found_path_name);
        append_bounded(second, "TRELD.DEF");
        file = dos_open_read(second);
        if (file == nullptr) {
            if (disk_error_code >= DISK_ERROR_BASE)
                disk_error_code = 0;
            empty_user_values();
            return;
        }
    }
    scan_file(file, pass);
    dos_close(file);
}
