// The layer's second console backend, for tests, fuzz targets and
// benchmarks only: an in-memory screen and a scripted key queue in place of
// the terminal, hooks into the drive table and the critical-error path, and
// the file services that the program does not use.
#include "tests/test_platform.h"

#include "platform/hooks.h"
#include "platform/host.h"
#include "platform/host/critical.h"
#include "platform/host/drives.h"
#include "platform/osdep.h"
#include "platform/host/textfile.h"
#include "platform/host/trace.h"
#include "platform/terminal/control.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

enum {
    TYPED_QUEUE_SIZE = 4096,
};

// The scripted keys, a ring; keys pushed when it is full are dropped.
struct KeyQueue {
    uint16_t words[TYPED_QUEUE_SIZE];
    size_t head;   // index of the oldest key
    size_t count;  // keys queued
};

static KeyQueue queue;
static void (*key_read_hook)();  // a test's look at the screen at each key read

// The in-memory console's source of keys: the screen is shown as the user
// would see it, then the next scripted key is taken, or none is left.
static int memory_wait_key(int)
{
    screen_step_end(STEP_WAIT);
    if (key_read_hook != nullptr)
        key_read_hook();
    if (queue.count == 0)
        return WAIT_GONE;
    uint16_t word = queue.words[queue.head];
    queue.head = (queue.head + 1) % TYPED_QUEUE_SIZE;
    --queue.count;
    return word;
}

void console_begin_memory()
{
    queue.head = queue.count = 0;
    key_read_hook = nullptr;
    console_use_keys(memory_wait_key, true, true);
    screen_begin(-1, SCREEN_ROWS, true);
}

// As at the program's start-up: a file operation ends the screen's step.
static void before_host_call()
{
    screen_step_end(STEP_HOST_CALL);
}

int test_platform_begin()
{
    critical_reset();
    platform_hooks.before_host_call = before_host_call;
    console_begin_memory();
    return drives_begin();
}

// ---- Keys ----

void test_push_bios_key(uint16_t bios_word)
{
    if (queue.count == TYPED_QUEUE_SIZE)
        return;
    queue.words[(queue.head + queue.count) % TYPED_QUEUE_SIZE] = bios_word;
    ++queue.count;
}

uint16_t bios_word_for_key_code(int key_code)
{
    if (key_code >= 0x100)
        return static_cast<uint16_t>((key_code & 0xFF) << 8);
    return bios_word_for_ascii(static_cast<unsigned char>(key_code));
}

void test_push_key(int key_code)
{
    test_push_bios_key(bios_word_for_key_code(key_code));
}

void test_push_text(const char* text)
{
    for (; *text != '\0'; ++text)
        test_push_key(static_cast<unsigned char>(*text));
}

void test_set_key_read_hook(void (*hook)())
{
    key_read_hook = hook;
}

int test_keys_left()
{
    return static_cast<int>(queue.count);
}

// ---- The screen ----

static bool on_screen(int row, int column)
{
    return row >= 0 && row < SCREEN_ROWS && column >= 0 && column < SCREEN_COLUMNS;
}

unsigned char test_screen_char(int row, int column)
{
    return on_screen(row, column) ? screen_memory.cells[row][column] : ' ';
}

unsigned char test_screen_attribute(int row, int column)
{
    return on_screen(row, column) ? screen_memory.attributes[row][column]
                                   : static_cast<unsigned char>(ATTRIBUTE_PLAIN);
}

int test_cursor_row()
{
    return screen_memory.row;
}

int test_cursor_column()
{
    return screen_memory.column;
}

void test_screen_row(int row, char out[81])
{
    for (int column = 0; column < SCREEN_COLUMNS; ++column) {
        unsigned char c = test_screen_char(row, column);
        out[column] = c == 0 ? ' ' : static_cast<char>(c);
    }
    out[SCREEN_COLUMNS] = '\0';
}

void test_fill_screen(char c)
{
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column)
            screen_store(row, column, static_cast<unsigned char>(c));
}

// ---- Critical errors ----

bool test_raise_critical_error(int error_code, int status_word)
{
    return critical_deliver(error_code, status_word) == CRITICAL_FAIL;
}

// ---- Files ----

static int call_lstat(const char* path, void* context)
{
    return lstat(path, static_cast<struct stat*>(context)) == 0 ? 0 : -errno;
}

static int call_unlink(const char* path, void*)
{
    return unlink(path) == 0 ? 0 : -errno;
}

// Flags of an open(2) call made through host_name_call.
struct OpenRequest {
    int flags;
    mode_t mode;
};

static int call_open(const char* path, void* context)
{
    const OpenRequest* request = static_cast<const OpenRequest*>(context);
    int fd = open(path, request->flags | O_CLOEXEC, request->mode);
    return fd >= 0 ? fd : -errno;
}

// Whether the open `fd` is a regular file, and when `for_writing`, one whose
// permission bits grant someone write: DOS's read-only attribute binds every
// user, root included.
static bool file_usable(int fd, bool for_writing)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return !for_writing || (info.st_mode & 0222) != 0;
}

// Opens the file of `name` for writing with `extra_flags`, creating it with
// the spelling given when no spelling of it exists; *created says whether
// this call made it. It is checked to be a regular file that is not
// read-only, and is not yet emptied. -1 on failure, having removed a file
// that it made.
static int file_open_for_writing(HostName* name, int extra_flags, bool* created)
{
    *created = false;
    OpenRequest request = {O_WRONLY | O_NONBLOCK | O_NOCTTY | extra_flags, 0};
    int fd = host_name_call(name, call_open, &request, true);
    if (fd == -ENOENT) {
        // No spelling of it exists: it is made as the system names it, and
        // only by this call, so that it knows the file is its own.
        request.flags |= O_CREAT | O_EXCL;
        request.mode = 0666;
        fd = host_name_call(name, call_open, &request, true);
        *created = fd >= 0;
    }
    if (fd >= 0 && !file_usable(fd, true)) {
        if (*created)
            unlink(name->path);
        close(fd);
        *created = false;
        return -1;
    }
    return fd;
}

DosFile* dos_create_write(const char* dos_name)
{
    HostName name;
    if (file_host_name(dos_name, &name) != 0)
        return nullptr;
    bool created;
    int fd = file_open_for_writing(&name, 0, &created);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, 0) != 0) {
        if (created)
            unlink(name.path);
        close(fd);
        return nullptr;
    }
    return file_allocate(fd, FILE_WRITE, name.drive);
}

// A read-only file is not deleted, as DOS refuses to.
int dos_delete(const char* dos_name)
{
    HostName name;
    struct stat info;
    if (file_host_name(dos_name, &name) != 0 ||
        host_name_call(&name, call_lstat, &info, false) != 0)
        return -1;
    if (S_ISDIR(info.st_mode) || (!S_ISLNK(info.st_mode) && (info.st_mode & 0222) == 0))
        return -1;
    return host_name_call(&name, call_unlink, nullptr, true) == 0 ? 0 : -1;
}

// The new name must not exist in any spelling, and both names must lie on
// one drive.
int dos_rename(const char* old_name, const char* new_name)
{
    HostName from;
    HostName to;
    struct stat info;
    if (file_host_name(old_name, &from) != 0 || file_host_name(new_name, &to) != 0 ||
        from.drive != to.drive)
        return -1;
    if (host_name_call(&from, call_lstat, &info, false) != 0)
        return -1;
    if (host_name_call(&to, call_lstat, &info, false) != -ENOENT)
        return -1;
    int tries = 0;
    while (int error = osdep_rename_no_replace(AT_FDCWD, from.path, to.path)) {
        if (!critical_retry(from.drive, error, true, &tries))
            return -1;
    }
    return 0;
}
