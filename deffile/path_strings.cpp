// Bounded joining of path pieces and comparison of definition-file keys.
#include "deffile/deffile.h"

#include <cstring>

void append_bounded(char* destination, const char* piece)
{
    size_t a = strlen(destination);
    size_t b = strlen(piece);
    // A piece that does not fit is left off whole: a cut name would name
    // some other file.
    if (a + b > NAME_LIMIT)
        return;
    memcpy(destination + a, piece, b);
    destination[a + b] = '\0';
}

int16_t key_matches(const char* key, const char* reference, int16_t last_index)
{
    if (strlen(key) != strlen(reference))
        return -1;
    for (int16_t i = 0; i <= last_index; ++i) {
        if (key[i] != reference[i])
            return -1;
    }
    return 0;
}
