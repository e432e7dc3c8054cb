// The walk from the root to where a host path leads, every symbolic link on
// the way looked at.
#include "platform/host/place.h"

#include "platform/host/trace.h"
#include "platform/osdep.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Symbolic links followed from one name, as many as the host follows.
const int LINK_LIMIT = 40;

}  // namespace

// ---- Case-insensitive lookup ----

static char fold_case(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

static bool names_match_folded(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (fold_case(a[i]) != fold_case(b[i]))
            return false;
    }
    return true;
}

bool dos_names_equal(const char* a, const char* b)
{
    size_t length = strlen(a);
    return strlen(b) == length && names_match_folded(a, b, length);
}

namespace {

// What a scan of a directory for a name, without regard to case, found.
enum ScanResult {
    SCAN_FAILED,  // the directory cannot be read to its end: no answer
    SCAN_NONE,    // no entry matches
    SCAN_FOUND,   // an entry matches
};

// How well the best entry of a scan so far matches the name wanted.
enum ScanMatch {
    MATCH_NONE,
    MATCH_FOLDED,  // but for case
    MATCH_EXACT,
};

// A scan for a name without regard to case.
struct NameScan {
    const char* wanted;
    size_t length;     // Characters of wanted.
    char best[COMPONENT_SIZE];  // The best spelling so far.
    ScanMatch found;   // How well it matches.
};

}  // namespace

// Looks at one entry of the directory: the exact spelling is kept, else the
// first in byte order of those that match but for case.
static void scan_entry(const char* entry, void* context)
{
    NameScan* scan = static_cast<NameScan*>(context);
    size_t length = scan->length;
    if (scan->found == MATCH_EXACT || strlen(entry) != length ||
        !names_match_folded(entry, scan->wanted, length))
        return;
    if (memcmp(entry, scan->wanted, length) == 0)
        scan->found = MATCH_EXACT;
    else if (scan->found == MATCH_FOLDED && memcmp(entry, scan->best, length) >= 0)
        return;
    else
        scan->found = MATCH_FOLDED;
    memcpy(scan->best, entry, length);
}

// Scans the directory open at `directory` (as osdep_open_search opens it;
// `shown` is its host path, for the trace) for `wanted` (`length`
// characters) without regard to case; on a match, overwrites `wanted` with
// the host's spelling: the exact one when it is there, else the first in
// byte order of those that match but for case. When the scan failed,
// `*error` says why: a scan cut short could miss the entry, so that is no
// answer.
static ScanResult host_spelling_find(int directory, const char* shown, char* wanted,
                                     size_t length, int* error)
{
    NameScan scan;
    if (length >= sizeof scan.best)
        return SCAN_NONE;
    scan.wanted = wanted;
    scan.length = length;
    scan.found = MATCH_NONE;
    if (int failed = osdep_scan_directory(directory, scan_entry, &scan)) {
        *error = failed;
        trace_scan(shown, wanted, length, false, nullptr, failed);
        return SCAN_FAILED;
    }
    ScanResult result = scan.found == MATCH_NONE ? SCAN_NONE : SCAN_FOUND;
    trace_scan(shown, wanted, length, true, result == SCAN_FOUND ? scan.best : nullptr, 0);
    if (result == SCAN_FOUND)
        memcpy(wanted, scan.best, length);
    return result;
}

// ---- The walk ----

// A symbolic link is followed only when it belongs to the user or to root:
// the rule the host applies to links in shared sticky directories, applied
// everywhere, as the program resolves the name itself. Another user's link
// would otherwise make this user write a file of that user's choosing.
static bool link_trusted(const struct stat* info)
{
    return info->st_uid == geteuid() || info->st_uid == 0;
}

// Puts the value of link `name` in directory `directory` in front of the
// `rest` still to be resolved (`rest` may be empty). 0, or the error number
// when it cannot be read or does not fit.
static int link_expand(int directory, const char* name, char* rest)
{
    char value[HOST_PATH_LIMIT];
    ssize_t length = readlinkat(directory, name, value, sizeof value - 1);
    if (length < 0)
        return errno;
    if (length == 0)
        return ENOENT;  // as the host takes an empty link
    size_t rest_length = strlen(rest);
    if (static_cast<size_t>(length) + 1 + rest_length >= HOST_PATH_LIMIT)
        return ENAMETOOLONG;
    memmove(rest + length + 1, rest, rest_length + 1);
    memcpy(rest, value, static_cast<size_t>(length));
    rest[length] = '/';
    return 0;
}

// Takes the next component of `rest` off into `component` (of
// COMPONENT_SIZE bytes); its length, 0 once none is left, or -ENAMETOOLONG
// when it does not fit.
static int component_take(char* rest, char* component)
{
    size_t start = 0;
    while (rest[start] == '/')
        ++start;
    size_t length = 0;
    while (rest[start + length] != '\0' && rest[start + length] != '/')
        ++length;
    if (length >= COMPONENT_SIZE)
        return -ENAMETOOLONG;
    memcpy(component, rest + start, length);
    component[length] = '\0';
    memmove(rest, rest + start + length, strlen(rest + start + length) + 1);
    return static_cast<int>(length);
}

// Whether nothing but separators is left of `rest`.
static bool rest_empty(const char* rest)
{
    while (*rest == '/')
        ++rest;
    return *rest == '\0';
}

// Puts directory `next` in the place of `*directory`, which it is opened in.
static void directory_enter(int* directory, int next)
{
    close(*directory);
    *directory = next;
}

// Refuses what the walk found, for reason `why`, which the place keeps.
static int place_refuse(HostPlace* target, const char* why)
{
    target->why = why;
    return REFUSED;
}

// Opens `name` in the walk's directory as the directory `info` says it is,
// and enters it: never through a link, and never one that took its place
// since. 0, or the error number.
static int directory_descend(HostPlace* target, const char* name, const struct stat* info)
{
    int next = osdep_open_search(target->directory, name);
    if (next < 0)
        return -next;
    struct stat opened;
    if (fstat(next, &opened) != 0 || opened.st_dev != info->st_dev ||
        opened.st_ino != info->st_ino) {
        close(next);
        return place_refuse(target, "a directory on the way was replaced while it was looked up");
    }
    directory_enter(&target->directory, next);
    return 0;
}

// Adds component `name` (or takes the last one off, for "..") to the
// resolved host path `path` of `*length` characters. 0, or ENAMETOOLONG.
static int path_step(char* path, size_t* length, const char* name)
{
    if (strcmp(name, "..") == 0) {
        while (*length > 0 && path[*length - 1] != '/')
            --*length;
        if (*length > 0)
            --*length;
        path[*length] = '\0';
        return 0;
    }
    size_t taken = strlen(name);
    if (*length + 1 + taken >= HOST_PATH_LIMIT)
        return ENAMETOOLONG;
    path[(*length)++] = '/';
    memcpy(path + *length, name, taken + 1);
    *length += taken;
    return 0;
}

// Looks at `name` in directory `directory` (host path `shown`), its status
// into `info`: as spelled, else, when nothing is so spelled and `fold`
// allows it, as the host spells it without regard to case (`name` is then
// re-spelled), so that the spelling and the file then acted on come from
// the one directory. 0, or the error number (ENOENT when no spelling of it
// is there).
static int component_look(int directory, const char* shown, char* name, bool fold,
                          struct stat* info)
{
    if (fstatat(directory, name, info, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    if (errno != ENOENT || !fold)
        return errno;
    int error = 0;
    ScanResult found = host_spelling_find(directory, shown, name, strlen(name), &error);
    if (found != SCAN_FOUND)
        return found == SCAN_NONE ? ENOENT : error;
    return fstatat(directory, name, info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int host_place_spelling(int directory, const char* shown, char* name, struct stat* info)
{
    return component_look(directory, shown, name, true, info);
}

// Whether a component of `path` is "." or "..", which a resolution in one
// call would take otherwise than the walk's resolved path does.
static bool has_dot_component(const char* path)
{
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at != '.' || (at != path && at[-1] != '/'))
            continue;
        size_t dots = at[1] == '.' ? 2 : 1;
        if (at[dots] == '/' || at[dots] == '\0')
            return true;
    }
    return false;
}

// Enters at once, where the host resolves a path in one call that follows
// no link, the directories of `rest` up to where a link or a component
// missing in that spelling stands: all of them for PLACE_END_DIRECTORY,
// else all but the last component, which is left in `rest` for the walk,
// as a link there may be followed. Where the whole does not open, shorter
// leading parts are tried from the longest down, so that the walk goes one
// component at a time, following trusted links and re-spelling, only from
// where the difference stands. False, with nothing entered, where the host
// cannot, or not even the first directory opens so: the walk then starts
// at the root.
static bool place_enter_at_once(char* rest, PlaceEnd end, HostPlace* target, size_t* length)
{
    size_t total = strlen(rest);
    if (has_dot_component(rest) || (end != PLACE_END_DIRECTORY && rest[total - 1] == '/'))
        return false;
    size_t cut = total;
    if (end != PLACE_END_DIRECTORY) {
        while (cut > 0 && rest[cut - 1] != '/')
            --cut;
    }
    char directory[HOST_PATH_LIMIT];
    for (;;) {
        size_t kept = cut;
        while (kept > 0 && rest[kept - 1] == '/')
            --kept;
        if (kept == 0)
            return false;
        memcpy(directory, rest, kept);
        directory[kept] = '\0';
        int fd = osdep_open_directory_exact(directory);
        if (fd >= 0) {
            target->directory = fd;
            memcpy(target->path, directory, kept + 1);
            *length = kept;
            memmove(rest, rest + kept, total - kept + 1);
            return true;
        }
        if (fd != -ENOENT && fd != -ELOOP)
            return false;
        cut = kept;
        while (cut > 0 && rest[cut - 1] != '/')
            --cut;
    }
}

// Enters the root again, for what is left of the name that is absolute.
static int place_from_root(HostPlace* target, size_t* length)
{
    int root = osdep_open_search(AT_FDCWD, "/");
    if (root < 0)
        return -root;
    if (target->directory >= 0)
        close(target->directory);
    target->directory = root;
    *length = 0;
    target->path[0] = '\0';
    return 0;
}

// The end of a walk that names a directory: the directory it stands in.
static int place_directory_reached(HostPlace* target)
{
    if (fstat(target->directory, &target->info) != 0)
        return errno;
    target->exists = true;
    target->last[0] = '\0';
    if (target->path[0] == '\0') {
        target->path[0] = '/';
        target->path[1] = '\0';
    }
    return 0;
}

// Each directory is opened relative to the one before and never through a
// link, so that every symbolic link on the way is looked at; links end
// after LINK_LIMIT. With PLACE_SPELLED_AS_DOS the components of the name
// given are matched without regard to case, as DOS names are; those of a
// link's value are host paths, taken as the host takes them.
static int place_walk(char* rest, PlaceSpelling spelling, PlaceEnd end, HostPlace* target)
{
    char* path = target->path;
    size_t length = 0;
    int links = 0;
    // Whether what is left of the name is absolute and not yet entered.
    bool from_root = !place_enter_at_once(rest, end, target, &length);
    // The characters at the end of `rest` that are the name given: a link's
    // value goes in front of them. They end the name given, as `spelled`
    // holds it, too.
    size_t given = strlen(rest);
    const size_t total = strlen(target->spelled);
    for (;;) {
        if (from_root) {
            if (int error = place_from_root(target, &length))
                return error;
            from_root = false;
        }
        if (end == PLACE_END_DIRECTORY && rest_empty(rest))
            return place_directory_reached(target);
        char* name = target->last;
        int taken = component_take(rest, name);
        if (taken < 0)
            return -taken;
        size_t left = strlen(rest);
        bool of_the_name = left + static_cast<size_t>(taken) <= given;
        bool fold = spelling == PLACE_SPELLED_AS_DOS && of_the_name;
        // Where the component stands in the name given.
        size_t offset = total - left - static_cast<size_t>(taken);
        if (left < given)
            given = left;
        if (taken == 0)
            return EISDIR;  // the path names a directory
        bool at_end = rest_empty(rest);
        bool last = end != PLACE_END_DIRECTORY && at_end;
        if (strcmp(name, ".") == 0 && !last)
            continue;
        if (strcmp(name, "..") == 0 && !last) {
            int up = osdep_open_search(target->directory, "..");
            if (up < 0)
                return -up;
            directory_enter(&target->directory, up);
            path_step(path, &length, name);
            continue;
        }
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            return EISDIR;
        struct stat* info = &target->info;
        const char* shown = path[0] != '\0' ? path : "/";
        if (int error = component_look(target->directory, shown, name, fold, info)) {
            if (error == ENOENT && of_the_name)
                target->missing_at = static_cast<int>(offset) - 1;
            // What a link's value names is not there: the name is, as a
            // link that leads nowhere, which never makes a file.
            if ((error == ENOENT || error == ENOTDIR) && !of_the_name)
                return place_refuse(target, "the symbolic link leads nowhere");
            if (!last || error != ENOENT)
                return error;
            return path_step(path, &length, name);
        }
        if (of_the_name)
            memcpy(target->spelled + offset, name, static_cast<size_t>(taken));
        if (S_ISLNK(info->st_mode) && last && end == PLACE_END_NO_LINK) {
            target->exists = true;
            return path_step(path, &length, name);
        }
        if (S_ISLNK(info->st_mode)) {
            target->foreign_link = !link_trusted(info);
            if (target->foreign_link)
                return place_refuse(target, at_end ? "a symbolic link that belongs to another user"
                                                   : "a symbolic link on the way belongs to another user");
            if (++links > LINK_LIMIT)
                return ELOOP;
            if (int error = link_expand(target->directory, name, rest))
                return error;
            target->through_link = target->through_link || last;
            from_root = rest[0] == '/';
            continue;
        }
        if (last) {
            target->exists = true;
            return path_step(path, &length, name);
        }
        if (!S_ISDIR(info->st_mode))
            return ENOTDIR;
        if (int error = directory_descend(target, name, info))
            return error;
        if (int error = path_step(path, &length, name))
            return error;
    }
}

int host_place_walk(const char* host_path, PlaceSpelling spelling, PlaceEnd end,
                    HostPlace* target)
{
    target->why = nullptr;
    target->foreign_link = false;
    target->exists = false;
    target->through_link = false;
    target->path[0] = '\0';
    target->spelled[0] = '\0';
    target->missing_at = -1;
    target->directory = -1;
    char rest[HOST_PATH_LIMIT];
    size_t rest_length = strnlen(host_path, HOST_PATH_LIMIT);
    if (rest_length >= HOST_PATH_LIMIT || host_path[0] != '/')
        return ENAMETOOLONG;
    memcpy(rest, host_path, rest_length + 1);
    memcpy(target->spelled, host_path, rest_length + 1);
    int error = place_walk(rest, spelling, end, target);
    if (error != 0 && target->directory >= 0) {
        close(target->directory);
        target->directory = -1;
    }
    return error;
}

bool host_same_file(const struct stat* now, const struct stat* then)
{
    return now->st_dev == then->st_dev && now->st_ino == then->st_ino &&
           now->st_size == then->st_size && now->st_mtim.tv_sec == then->st_mtim.tv_sec &&
           now->st_mtim.tv_nsec == then->st_mtim.tv_nsec &&
           now->st_ctim.tv_sec == then->st_ctim.tv_sec &&
           now->st_ctim.tv_nsec == then->st_ctim.tv_nsec;
}
