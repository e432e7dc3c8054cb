// Reading a definition file's key lines, as the reader and the rewrite both
// read them.
#include "deffile/format.h"

int read_key(DosFile* file, int c, char (&key)[ENTRY_KEY_LENGTH + 1])
{
    int length = 0;
    for (; c != '\n' && c != DOS_EOF && length < ENTRY_KEY_LENGTH; c = dos_read_char(file))
        key[length++] = static_cast<char>(c);
    key[length] = '\0';
    return c;
}

EntryKind key_kind(const char* key)
{
    if (key_matches(key, PATH_KEY_START, ENTRY_KEY_LENGTH - 1) == 0)
        return ENTRY_PATH;
    if (key_matches(key, DESIGN_KEY_START, ENTRY_KEY_LENGTH - 1) == 0)
        return ENTRY_DESIGN;
    return ENTRY_NONE;
}
