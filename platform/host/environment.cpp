// The environment as the DOS program sees it: the host's variables, and PATH
// in DOS names.
#include "platform/host.h"
#include "platform/host/drives.h"

#include <cstdlib>
#include <cstring>

namespace {

// The host PATH in DOS names. Entries that do not fit are left out, so a
// PATH of any length gives a value of at most this size.
char translated_path[65536];

}  // namespace

// Whether a translated entry can stand in a DOS PATH: ';' would split it, and
// the search for the main program ends an entry at a blank.
static bool entry_expressible(const char* entry)
{
    return strchr(entry, ';') == nullptr && strchr(entry, ' ') == nullptr;
}

// Appends the DOS name of host directory `host` (`length` characters) to the
// translated value, which holds `*used` characters.
static void translated_add(const char* host, size_t length, size_t* used)
{
    char entry[HOST_PATH_LIMIT + 4];
    if (length == 0 || host[0] != '/')
        return;
    int entry_length = host_directory_to_dos(host, length, entry, sizeof entry);
    if (entry_length < 0 || !entry_expressible(entry))
        return;
    size_t separator = *used > 0 ? 1 : 0;
    if (*used + separator + static_cast<size_t>(entry_length) >= sizeof translated_path)
        return;
    if (separator)
        translated_path[(*used)++] = ';';
    memcpy(translated_path + *used, entry, static_cast<size_t>(entry_length) + 1);
    *used += static_cast<size_t>(entry_length);
}

// Each absolute directory of the host PATH under a mapped drive, as a DOS
// name, joined with semicolons.
static const char* translated_host_path()
{
    const char* host = getenv("PATH");
    size_t used = 0;
    translated_path[0] = '\0';
    while (host != nullptr && *host != '\0') {
        const char* end = strchr(host, ':');
        size_t length = end ? static_cast<size_t>(end - host) : strlen(host);
        translated_add(host, length, &used);
        host = end ? end + 1 : nullptr;
    }
    return translated_path;
}

const char* dos_get_env(const char* name)
{
    if (name == nullptr)
        return "";
    if (strcmp(name, "PATH") == 0) {
        const char* dos_path = getenv("DOS_PATH");
        return dos_path != nullptr ? dos_path : translated_host_path();
    }
    const char* value = getenv(name);
    return value != nullptr ? value : "";
}
