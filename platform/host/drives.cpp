// The drive table: DOS drive letters mapped to host directories, the current
// drive and directory, and the translation of DOS names into host paths.
#include "platform/host/drives.h"

#include "platform/host/critical.h"
#include "platform/hooks.h"
#include "platform/osdep.h"
#include "platform/host/trace.h"
#include "platform/refusal.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

static_assert(HOST_PATH_LIMIT >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

namespace {

struct Drive {
    char root[HOST_PATH_LIMIT];  // Canonical host directory; as given when it does not resolve.
    int prefix_length;           // Length of root without a trailing '/': 0 for "/".
    bool mapped;                 // The letter names a drive.
    bool ready;                  // Root is an existing directory.
    const char* refused;         // Why the walk to a root that is there refused it; else null.
};

Drive drive_table[DRIVE_COUNT];
int current_drive;                        // 0 = A.
char current_directory[HOST_PATH_LIMIT];  // Below the current drive's root: "" or "/a/b".

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

}  // namespace

// ---- The drive table ----

// Walks to directory `value` (relative to the current directory unless it
// is absolute) as every name on a drive is walked: a symbolic link on the
// way, or the root itself, is followed only when it belongs to the user or
// to root. Gives the walk's error number, 0 with the directory's host path,
// links resolved, in `resolved` (of HOST_PATH_LIMIT bytes).
static int drive_root_walk(const char* value, char* resolved, const char** refused)
{
    char given[HOST_PATH_LIMIT];
    *refused = nullptr;
    if (value[0] == '/') {
        size_t length = strnlen(value, HOST_PATH_LIMIT);
        if (length >= HOST_PATH_LIMIT)
            return ENAMETOOLONG;
        memcpy(given, value, length + 1);
    } else {
        if (getcwd(given, sizeof given) == nullptr)
            return errno;
        size_t length = strlen(given);
        if (length + 1 + strlen(value) >= sizeof given)
            return ENAMETOOLONG;
        given[length] = '/';
        memcpy(given + length + 1, value, strlen(value) + 1);
    }
    HostPlace place;
    int error = host_place_walk(given, PLACE_SPELLED_AS_HOST, PLACE_END_DIRECTORY, &place);
    *refused = place.why;
    if (error != 0)
        return error;
    close(place.directory);
    memcpy(resolved, place.path, strlen(place.path) + 1);
    return 0;
}

// Sets the root of `drive` from `value`: the directory that the walk finds,
// or as given when it finds none, and the drive is then not ready.
static void drive_set_root(Drive* drive, const char* value)
{
    char resolved[HOST_PATH_LIMIT];
    drive->ready = drive_root_walk(value, resolved, &drive->refused) == 0;
    const char* root = drive->ready ? resolved : value;
    size_t length = strnlen(root, HOST_PATH_LIMIT - 1);
    memcpy(drive->root, root, length);
    drive->root[length] = '\0';
    while (length > 0 && drive->root[length - 1] == '/')
        --length;
    drive->prefix_length = static_cast<int>(length);
}

// DOS_DRIVE_<L> maps drive L; C: is "/" unless its variable says otherwise.
// An empty value counts as unset.
static void drive_load(int number)
{
    Drive* drive = &drive_table[number];
    char variable[] = "DOS_DRIVE_?";
    variable[sizeof variable - 2] = drive_letter(number);
    const char* value = getenv(variable);
    if ((value == nullptr || value[0] == '\0') && number == drive_number('C'))
        value = "/";
    drive->mapped = value != nullptr && value[0] != '\0';
    drive->ready = false;
    drive->refused = nullptr;
    drive->root[0] = '\0';
    drive->prefix_length = 0;
    if (drive->mapped)
        drive_set_root(drive, value);
}

// Whether host path `path` is the root of `drive` or lies below it.
static bool drive_covers(const Drive* drive, const char* path, size_t length)
{
    size_t prefix = static_cast<size_t>(drive->prefix_length);
    if (length < prefix || memcmp(drive->root, path, prefix) != 0)
        return false;
    return length == prefix ? prefix > 0 : path[prefix] == '/';
}

// The mapped, ready drive whose root is the longest prefix of `path`; -1 if none.
static int drive_holding(const char* path, size_t length)
{
    int best = -1;
    for (int number = 0; number < DRIVE_COUNT; ++number) {
        const Drive* drive = &drive_table[number];
        if (!drive->mapped || !drive->ready || !drive_covers(drive, path, length))
            continue;
        if (best < 0 || drive->prefix_length > drive_table[best].prefix_length)
            best = number;
    }
    return best;
}

// Takes the host's current directory as the current drive and directory.
static int current_directory_load()
{
    char cwd[HOST_PATH_LIMIT];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        refusal_write("cannot read the current directory", "", "");
        return -1;
    }
    size_t length = strlen(cwd);
    int drive = drive_holding(cwd, length);
    if (drive < 0) {
        refusal_write("no DOS_DRIVE_<L> holds ", cwd, "");
        return -1;
    }
    current_drive = drive;
    size_t prefix = static_cast<size_t>(drive_table[drive].prefix_length);
    memcpy(current_directory, cwd + prefix, length - prefix + 1);
    return 0;
}

int drives_begin()
{
    for (int number = 0; number < DRIVE_COUNT; ++number)
        drive_load(number);
    return current_directory_load();
}

// A drive that was not ready at start-up is looked at again, so that one
// whose directory has appeared since is taken up.
static bool drive_check_ready(int number)
{
    Drive* drive = &drive_table[number];
    if (drive->ready)
        return true;
    char given[HOST_PATH_LIMIT];
    memcpy(given, drive->root, sizeof given);
    drive_set_root(drive, given);
    return drive->ready;
}

// Whether a drive that was ready has lost its directory, as the walk to it
// finds it; it is then marked not ready, to be looked at again at its next
// use.
static bool drive_root_lost(int number)
{
    Drive* drive = &drive_table[number];
    char resolved[HOST_PATH_LIMIT];
    if (!drive->ready || drive_root_walk(drive->root, resolved, &drive->refused) == 0)
        return false;
    drive->ready = false;
    return true;
}

// Asks the critical-error handler about a drive that is not ready until it
// is, or the handler gives up.
static bool drive_wait_ready(int number)
{
    int tries = 0;
    while (!drive_check_ready(number)) {
        if (!critical_ask_retry(CRITICAL_NOT_READY, number, &tries))
            return false;
    }
    return true;
}

// ---- DOS names to host paths ----

// Appends '/' and `length` characters of `component`; false when it does
// not fit.
static bool name_append(HostName* name, const char* component, size_t length)
{
    if (static_cast<size_t>(name->length) + 1 + length >= HOST_PATH_LIMIT)
        return false;
    name->path[name->length++] = '/';
    memcpy(name->path + name->length, component, length);
    name->length += static_cast<int>(length);
    name->path[name->length] = '\0';
    return true;
}

// Drops the last component, never the drive's root.
static void name_climb(HostName* name, int root_length)
{
    int length = name->length;
    while (length > root_length && name->path[length - 1] != '/')
        --length;
    if (length > root_length)
        --length;
    name->length = length;
    name->path[length] = '\0';
    if (name->verified > length)
        name->verified = length;
}

// Adds the components of `rest` to `name`: "." is skipped, ".." climbs, and
// empty components (doubled separators) are ignored.
static bool name_add_components(HostName* name, const char* rest, int root_length)
{
    while (*rest != '\0') {
        if (is_separator(*rest)) {
            ++rest;
            continue;
        }
        size_t length = 0;
        while (rest[length] != '\0' && !is_separator(rest[length]))
            ++length;
        if (length == 2 && rest[0] == '.' && rest[1] == '.')
            name_climb(name, root_length);
        else if (!(length == 1 && rest[0] == '.') && !name_append(name, rest, length))
            return false;
        rest += length;
    }
    return true;
}

// The start of a name on `drive`: its root, and for a relative name on the
// current drive the current directory, all spelled as on the host.
static bool name_start(HostName* name, int drive, bool relative)
{
    const Drive* entry = &drive_table[drive];
    size_t length = static_cast<size_t>(entry->prefix_length);
    memcpy(name->path, entry->root, length);
    name->path[length] = '\0';
    name->length = static_cast<int>(length);
    if (relative && drive == current_drive) {
        size_t below = strlen(current_directory);
        if (length + below >= HOST_PATH_LIMIT)
            return false;
        memcpy(name->path + length, current_directory, below + 1);
        name->length += static_cast<int>(below);
    }
    name->verified = name->length;
    return true;
}

int host_name_from_dos(const char* dos_name, HostName* name)
{
    int drive = current_drive;
    const char* rest = dos_name;
    if (drive_number(rest[0]) >= 0 && rest[1] == ':') {
        drive = drive_number(rest[0]);
        rest += 2;
    }
    name->drive = drive;
    name->folded = false;
    name->refused = nullptr;
    name->path[0] = '\0';  // no host path yet, for the trace
    if (!drive_table[drive].mapped)
        return ENODEV;
    if (!drive_wait_ready(drive))
        return ENOENT;
    size_t rest_length = strlen(rest);
    name->names_directory = rest_length == 0 || is_separator(rest[rest_length - 1]);
    int root_length = drive_table[drive].prefix_length;
    if (!name_start(name, drive, !is_separator(rest[0])) ||
        !name_add_components(name, rest, root_length)) {
        name->path[0] = '\0';
        return ENAMETOOLONG;
    }
    if (name->length == 0) {
        name->path[0] = '/';
        name->path[1] = '\0';
        name->length = 1;
    }
    return 0;
}

// Whether error number `error` says that a name does not exist.
static bool is_missing(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Takes the spelling that the walk found into `name`: each component of
// its path that the walk looked at, as the host spells it (a spelling of
// the same length), where it lacks one in any spelling, and why the walk
// refused what it found.
static void name_take_spelling(HostName* name, const HostPlace* place)
{
    name->refused = place->why;
    if (strlen(place->spelled) == static_cast<size_t>(name->length))
        memcpy(name->path, place->spelled, static_cast<size_t>(name->length));
    name->folded = place->missing_at >= 0;
    name->verified = place->missing_at >= 0 ? place->missing_at : name->length;
}

int host_name_place(HostName* name, PlaceEnd end, HostPlace* place, bool writing)
{
    if (platform_hooks.before_host_call != nullptr)
        platform_hooks.before_host_call();
    int tries = 0;
    for (;;) {
        int error = host_place_walk(name->path, PLACE_SPELLED_AS_DOS, end, place);
        name_take_spelling(name, place);
        if (error == 0)
            return 0;
        if (error == EINTR)
            continue;
        // A name that is missing because its drive's directory has gone (a
        // disk taken out) is on a drive that is no longer ready.
        if (is_missing(error)) {
            if (drive_root_lost(name->drive) && drive_wait_ready(name->drive))
                continue;
            return error;
        }
        if (place->why != nullptr || !critical_retry(name->drive, error, writing, &tries))
            return error;
    }
}

int host_name_call(HostName* name, HostCall call, void* context, bool writing)
{
    if (platform_hooks.before_host_call != nullptr)
        platform_hooks.before_host_call();
    int tries = 0;
    for (;;) {
        int result = call(name->path, context);
        if (result >= 0)
            return result;
        int error = -result;
        if (error == EINTR)
            continue;
        if (error == ENOENT && !name->folded) {
            // The name as the host spells it, found by the walk, which a
            // second miss does not ask again.
            HostPlace place;
            int looked = host_name_place(name, PLACE_END_NO_LINK, &place, writing);
            if (looked == 0)
                close(place.directory);
            name->folded = true;
            if (looked == 0 && place.exists)
                continue;
            if (looked != 0 && !is_missing(looked))
                return -looked;
        }
        if (error == ENOENT)
            return -error;
        if (!critical_retry(name->drive, error, writing, &tries))
            return -error;
    }
}

// ---- Host directories to DOS names ----

// Whether a component of the host path is "." or "..".
static bool has_dot_component(const char* host, size_t length)
{
    for (size_t i = 0; i < length;) {
        size_t end = i;
        while (end < length && host[end] != '/')
            ++end;
        size_t part = end - i;
        if (host[i] == '.' && (part == 1 || (part == 2 && host[i + 1] == '.')))
            return true;
        i = end + 1;
    }
    return false;
}

// Copies the absolute host path `host` into `out` with doubled and trailing
// '/' removed. A path with "." or ".." in it is resolved by the host instead,
// as a ".." after a symbolic link leads where the link points, not back to
// the text before it; one that cannot be resolved leads nowhere. Its
// length, or minus the error number: ENOENT when it is not absolute or leads
// nowhere, ENAMETOOLONG when it does not fit.
static int host_path_tidy(const char* host, size_t length, char* out)
{
    if (length == 0 || host[0] != '/')
        return -ENOENT;
    if (length >= HOST_PATH_LIMIT)
        return -ENAMETOOLONG;
    if (has_dot_component(host, length)) {
        char given[HOST_PATH_LIMIT];
        memcpy(given, host, length);
        given[length] = '\0';
        return realpath(given, out) != nullptr ? static_cast<int>(strlen(out)) : -ENOENT;
    }
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        if (host[i] == '/' && written > 0 && out[written - 1] == '/')
            continue;
        out[written++] = host[i];
    }
    while (written > 1 && out[written - 1] == '/')
        --written;
    out[written] = '\0';
    return static_cast<int>(written);
}

int host_directory_to_dos(const char* host, size_t length, char* out, size_t size)
{
    char tidy[HOST_PATH_LIMIT];
    int tidy_length = host_path_tidy(host, length, tidy);
    if (tidy_length < 0)
        return tidy_length;
    int drive = drive_holding(tidy, static_cast<size_t>(tidy_length));
    if (drive < 0)
        return -ENODEV;
    const char* below = tidy + drive_table[drive].prefix_length;
    size_t below_length = strlen(below);
    // Drive letter, colon, a backslash for the root, the rest, the terminator.
    if (below_length + 4 > size)
        return -ENAMETOOLONG;
    size_t written = 0;
    out[written++] = drive_letter(drive);
    out[written++] = ':';
    if (below_length == 0)
        out[written++] = '\\';
    for (size_t i = 0; i < below_length; ++i)
        out[written++] = below[i] == '/' ? '\\' : below[i];
    out[written] = '\0';
    return static_cast<int>(written);
}

void host_path_directory(const char* path, char* out)
{
    size_t length = strnlen(path, HOST_PATH_LIMIT - 1);
    while (length > 0 && path[length - 1] != '/')
        --length;
    while (length > 1 && path[length - 1] == '/')
        --length;
    if (length == 0) {
        out[0] = '.';
        out[1] = '\0';
        return;
    }
    memcpy(out, path, length);
    out[length] = '\0';
}

DriveState drive_state(int number, const char** root, const char** refused)
{
    const Drive* drive = &drive_table[number];
    *root = drive->root;
    *refused = drive->refused;
    if (!drive->mapped)
        return DRIVE_UNMAPPED;
    return drive->ready ? DRIVE_READY : DRIVE_NOT_READY;
}

int drive_current(const char** below)
{
    *below = current_directory;
    return current_drive;
}

// ---- What the trace is told of a name ----

TraceName drive_trace_path(const char* dos_name, const char* host_path)
{
    TraceName told = {dos_name, "", '\0', nullptr, false, nullptr, false, nullptr, -1};
    if (dos_name == nullptr)
        return told;
    told.host_path = host_path;
    int named = drive_number(dos_name[0]);
    int drive = named >= 0 && dos_name[1] == ':' ? named : current_drive;
    told.drive = drive_letter(drive);
    const char* root;
    const char* refused;
    DriveState state = drive_state(drive, &root, &refused);
    told.drive_root = state == DRIVE_UNMAPPED ? nullptr : root;
    told.drive_ready = state == DRIVE_READY;
    told.drive_refused = refused;
    return told;
}

TraceName drive_trace_name(const char* dos_name, const HostName* name)
{
    if (dos_name == nullptr)
        return drive_trace_path(nullptr, "");
    TraceName told = drive_trace_path(dos_name, name->path);
    if (name->path[0] != '\0') {
        told.names_directory = name->names_directory;
        told.refused = name->refused;
        told.verified = name->folded ? name->verified : -1;
    }
    return told;
}
