// The search for the main program's directory, in the current directory and
// along PATH.
#include "deffile/deffile.h"

#include "platform/host.h"
#include "shared/globals.h"

#include <cstdio>
#include <cstring>

namespace {

const char MAIN_PROGRAM[] = "TRELD1.EXE";

// True when the named file opens for reading; nothing is read from it.
bool probe(const char* name)
{
    return dos_probe(name);
}

char upper_case(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool ends_in_backslash(const char* text)
{
    size_t length = strlen(text);
    return length > 0 && text[length - 1] == '\\';
}

// Probes one complete PATH entry and, when the main program is there, records
// the entry with its closing backslash. An entry of 66 characters without a
// backslash cannot be recorded with one, so it is passed over unprobed.
bool try_entry(const char* entry)
{
    bool has_backslash = ends_in_backslash(entry);
    if (!has_backslash && strlen(entry) >= NAME_LIMIT)
        return false;
    char candidate[256] = {};
    snprintf(candidate, sizeof candidate, "%s%s%s", entry,
             has_backslash ? "" : "\\", MAIN_PROGRAM);
    if (!probe(candidate))
        return false;
    append_bounded(found_path_name, entry);
    if (!has_backslash)
        append_bounded(found_path_name, "\\");
    return true;
}

}  // namespace

void locate_main_program()
{
    if (probe(MAIN_PROGRAM)) {
        found_path_name[0] = '\0';
        return;
    }
    const char* path = dos_get_env("PATH");
    size_t n = strlen(path);
    char entry[NAME_LIMIT + 1] = {};
    size_t length = 0;
    // An entry longer than the buffer is skipped whole: probing a cut entry
    // could find some other directory's program.
    bool overlong = false;
    bool new_entry = true;
    for (size_t position = 0; position < n; ++position) {
        if (new_entry) {
            memset(entry, 0, sizeof entry);
            memset(found_path_name, 0, sizeof found_path_name);
            length = 0;
            overlong = false;
            new_entry = false;
            if (path[position] == ';' && ++position == n)
                return;
        }
        if (length < NAME_LIMIT)
            entry[length++] = upper_case(path[position]);
        else
            overlong = true;
        char next = position + 1 < n ? path[position + 1] : '\0';
        if (next != ';' && next != ' ' && next != '\0')
            continue;
        if (!overlong && try_entry(entry))
            return;
        new_entry = true;
    }
}
