// Rewriting a definition file with the design location the user confirmed,
// or creating one where none exists.
#include "deffile/deffile.h"

#include "deffile/block_scan.h"
#include "deffile/format.h"
#include "platform/host.h"
#include "platform/terminal.h"
#include "shared/globals.h"

#include <cstdio>
#include <cstring>

namespace {

const char CONTROL_Z = 0x1A;

// The three names of one rewrite, each at most 66 characters.
struct RewriteNames {
    char definition[NAME_BUFFER];
    char temporary[NAME_BUFFER];
    char template_file[NAME_BUFFER];
};

void write_text(DosFile* file, const char* text, size_t size)
{
    for (size_t i = 0; i < size && text[i] != '\0'; ++i)
        dos_write_char(file, static_cast<unsigned char>(text[i]));
}

// Writes the text of a value line. A Ctrl-Z would end the file's text for
// every reader and hide the lines after it, so it is left out.
void write_value_text(DosFile* file, const char* text, size_t size)
{
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        if (text[i] != CONTROL_Z)
            dos_write_char(file, static_cast<unsigned char>(text[i]));
    }
}

// Writes a key line and its value line, the value being `first` followed by
// `second`, as typed.
void write_entry(DosFile* file, const char* key, const char* first, size_t first_size,
                 const char* second, size_t second_size)
{
    write_text(file, key, strlen(key));
    dos_write_char(file, '\n');
    write_value_text(file, first, first_size);
    write_value_text(file, second, second_size);
    dos_write_char(file, '\n');
}

void write_directory_entry(DosFile* file)
{
    write_entry(file, PATH_KEY, user_disk_name, sizeof user_disk_name,
                user_path_name, sizeof user_path_name);
}

void write_design_entry(DosFile* file)
{
    write_entry(file, DESIGN_KEY, user_file_name, sizeof user_file_name, "", 1);
}

// The target directory with its closing backslash. False when it cannot be
// put whole into a name: a directory left off would make the names point at
// another directory's definition file.
bool build_directory(int16_t target, char (&directory)[NAME_BUFFER])
{
    if (target != 1)
        return true;
    append_bounded(directory, user_disk_name);
    append_bounded(directory, user_path_name);
    size_t length = strlen(directory);
    if (length != strlen(user_disk_name) + strlen(user_path_name))
        return false;
    // Any directory, even of one character, names a directory, as it does
    // for the reader.
    if (length > 0 && directory[length - 1] != '\\')
        directory[length++] = '\\';
    return length <= NAME_LIMIT;
}

bool build_names(int16_t target, RewriteNames& names)
{
    char directory[NAME_BUFFER] = {};
    if (!build_directory(target, directory))
        return false;
    append_bounded(names.temporary, directory);
    append_bounded(names.temporary, REWRITE_COPY_NAME);
    append_bounded(names.definition, directory);
    append_bounded(names.definition, DEFINITION_FILE_NAME);
    append_bounded(names.template_file, found_path_name);
    append_bounded(names.template_file, DEFINITION_FILE_NAME);
    return true;
}

// The value line of an entry as a reader reads it back: without the
// Ctrl-Z that is left out on writing and the carriage returns that are
// dropped on reading.
struct ValueLine {
    char text[sizeof user_disk_name + sizeof user_path_name];
    size_t length;
};

void add_as_read(ValueLine& line, const char* text, size_t size)
{
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        if (text[i] != CONTROL_Z && text[i] != '\r' && line.length < sizeof line.text)
            line.text[line.length++] = text[i];
    }
}

// The source of the copy: the text file and, before its unread text, the
// characters of a line that were read to compare it with a value line and
// that turned out to begin a line of its own. Those are the first
// `held_count` characters at `held`, a part of a ValueLine, and they hold
// neither a carriage return nor a line feed.
struct Source {
    DosFile* file;
    const char* held;
    size_t held_count;
};

void source_advance(Source& source, size_t count)
{
    if (source.held_count == 0) {
        dos_read_advance(source.file, count);
        return;
    }
    source.held += count;
    source.held_count -= count;
}

// The next character of the source, carriage returns dropped, left unread;
// DOS_EOF at the end of the text.
int peek_char(Source& source)
{
    if (source.held_count > 0)
        return static_cast<unsigned char>(source.held[0]);
    for (;;) {
        const unsigned char* text;
        size_t count = dos_read_block(source.file, &text);
        if (count == 0)
            return DOS_EOF;
        size_t returns = 0;
        while (returns < count && text[returns] == '\r')
            ++returns;
        dos_read_advance(source.file, returns);
        if (returns < count)
            return text[returns];
    }
}

// Reads up to the next `first` or `second`, which is left unread and
// returned; DOS_EOF when the text ends first.
int skip_until(Source& source, int first, int second)
{
    for (size_t i = 0; i < source.held_count; ++i) {
        if (source.held[i] == first || source.held[i] == second) {
            source_advance(source, i);
            return static_cast<unsigned char>(source.held[0]);
        }
    }
    source.held_count = 0;
    for (;;) {
        const unsigned char* text;
        size_t count = dos_read_block(source.file, &text);
        if (count == 0)
            return DOS_EOF;
        size_t place = find_byte(text, find_byte(text, count, 0, first), 0, second);
        dos_read_advance(source.file, place);
        if (place < count)
            return text[place];
    }
}

// Reads the line at the read position by characters: its kind once its
// first eight characters are known. A line that is kept has the characters
// read so far written to the copy, with any held after them, and the copy
// goes on from the middle of that line.
LineKind classify_by_characters(Source& source, DosFile* copy)
{
    char key[ENTRY_KEY_LENGTH + 1] = {};
    size_t length = 0;
    for (int c = peek_char(source); length < ENTRY_KEY_LENGTH && c != '\n' && c != DOS_EOF;
         c = peek_char(source)) {
        key[length++] = static_cast<char>(c);
        source_advance(source, 1);
    }
    switch (key_kind(key)) {
    case ENTRY_PATH:
        return LINE_DIRECTORY;
    case ENTRY_DESIGN:
        return LINE_DESIGN;
    default:
        dos_write_text(copy, reinterpret_cast<const unsigned char*>(key), length);
        dos_write_text(copy, reinterpret_cast<const unsigned char*>(source.held),
                       source.held_count);
        source.held_count = 0;
        return LINE_KEPT;
    }
}

// Reads the line at the read position, which begins with '@', when it is
// `value` as it reads back, its line feed too. Otherwise the line is one of
// its own: the characters read of it are held, to be read again.
void take_written_value(Source& source, const ValueLine& value)
{
    size_t matched = 0;
    int c = peek_char(source);
    while (matched < value.length && c != '\n' &&
           c == static_cast<unsigned char>(value.text[matched])) {
        source_advance(source, 1);
        ++matched;
        c = peek_char(source);
    }
    if (matched == value.length && (c == '\n' || c == DOS_EOF)) {
        if (c == '\n')
            source_advance(source, 1);
        return;
    }
    source.held = value.text;
    source.held_count = matched;
}

// Everything from a replaced key line's ninth character to its end belongs
// to the old entry, up to an '@' in it, which begins the text kept. The
// next line, unless it begins with '@', is the old value line: it goes
// whole, an '@' inside it included, and so does the text after it up to the
// next '@', which is left unread. A next line that begins with '@' is the
// old value line only when it is the value line written now (a value typed
// with an '@' first, written again); any other such line is a key line, and
// is kept to be read as one.
void discard_entry(Source& source, const ValueLine& value)
{
    if (skip_until(source, ENTRY_MARK, '\n') != '\n')
        return;
    source_advance(source, 1);
    if (peek_char(source) == ENTRY_MARK) {
        take_written_value(source, value);
        return;
    }
    if (skip_until(source, '\n', '\n') == '\n') {
        source_advance(source, 1);
        skip_until(source, ENTRY_MARK, ENTRY_MARK);
    }
}

// Copies the source with both entries replaced, and adds the entries it did
// not hold after one line end. Only the lines that begin as a key line may
// are looked at more closely.
void copy_entries(DosFile* file, DosFile* copy)
{
    ValueLine directory = {};
    add_as_read(directory, user_disk_name, sizeof user_disk_name);
    add_as_read(directory, user_path_name, sizeof user_path_name);
    ValueLine design = {};
    add_as_read(design, user_file_name, sizeof user_file_name);
    Source source = {file, nullptr, 0};
    bool directory_written = false;
    bool design_written = false;
    bool line_start = true;
    for (;;) {
        LineKind kind = LINE_UNSURE;
        if (source.held_count == 0) {
            const unsigned char* text;
            size_t count = dos_read_block(file, &text);
            if (count == 0)
                break;
            size_t place = copy_kept_lines(copy, text, count, &line_start, &kind);
            dos_read_advance(file, place);
            if (place == count)
                continue;
            if (kind != LINE_UNSURE)
                dos_read_advance(file, ENTRY_KEY_LENGTH);
        }
        // Held characters begin a line.
        if (kind == LINE_UNSURE)
            kind = classify_by_characters(source, copy);
        line_start = kind != LINE_KEPT;
        if (kind == LINE_KEPT)
            continue;
        if (kind == LINE_DIRECTORY) {
            directory_written = true;
            discard_entry(source, directory);
            write_directory_entry(copy);
        } else {
            design_written = true;
            discard_entry(source, design);
            write_design_entry(copy);
        }
    }
    if (!directory_written) {
        dos_write_char(copy, '\n');
        write_directory_entry(copy);
    }
    if (!design_written) {
        dos_write_char(copy, '\n');
        write_design_entry(copy);
    }
}

// Whether the last failed open failed because the name does not exist, or
// lies on a drive letter that names no drive, where no file can be either.
// Any other failure leaves a file there that must not be replaced.
bool open_found_nothing()
{
    DosError error = dos_get_extended_error();
    return error == DOS_ERROR_FILE_NOT_FOUND || error == DOS_ERROR_PATH_NOT_FOUND ||
           error == DOS_ERROR_INVALID_DRIVE;
}

}  // namespace

int16_t update_def_file(int16_t target)
{
    RewriteNames names = {};
    if (!build_names(target, names))
        return 1;
    // Without a file of its own the directory's copy is made from the main
    // program's; that template is only read, never replaced. A file that is
    // there but cannot be read (another user's, a FIFO, a disk that fails)
    // is never taken for a missing one.
    DosFile* source = dos_open_read(names.definition);
    bool from_template = false;
    if (source == nullptr && disk_error_code == 0) {
        if (!open_found_nothing())
            return 1;
        source = dos_open_read(names.template_file);
        from_template = source != nullptr;
        if (source == nullptr && disk_error_code == 0 && !open_found_nothing())
            return 1;
    }
    if (disk_error_code != 0) {
        if (source != nullptr)
            dos_close(source);
        return 0;
    }
    if (source == nullptr) {
        create_def_file(names.definition, names.temporary);
        return 0;
    }
    DosFile* copy = dos_create_temporary(names.temporary, names.definition);
    if (copy == nullptr) {
        dos_close(source);
        return 1;
    }
    copy_entries(source, copy);
    // The old file is replaced only by a copy of a source read to its true
    // end; a read error reads as the end, so it is asked about. Closing the
    // copy uncommitted removes it, and the old file stays. A disk error is
    // the main loop's to report.
    if (dos_read_failed(source) || disk_error_code != 0) {
        dos_close(copy);
        dos_close(source);
        return disk_error_code != 0 ? 0 : 1;
    }
    // In one step, and only in place of the very file that was read; a copy
    // of the template never takes the place of a file made meanwhile.
    int committed = dos_commit_temporary(copy, names.definition, from_template ? nullptr : source);
    dos_close(source);
    return committed == 0 ? 0 : 1;
}

// The new file is written as a whole under the temporary name and then put
// in place, so that a kill, a full disk or a second launcher creating the
// same file never leaves a file cut short or mixed; it never takes the
// place of a file that has appeared meanwhile.
void create_def_file(const char* file_name, const char* temp_name)
{
    DosFile* file = dos_create_temporary(temp_name, file_name);
    if (file != nullptr) {
        write_directory_entry(file);
        write_design_entry(file);
        if (dos_commit_temporary(file, file_name, nullptr) == 0)
            return;
    }
    char message[128] = {};
    snprintf(message, sizeof message, " Can't create <%s> file.\n", file_name);
    dos_write_stdout(message, strlen(message));
    wait_for_return();
}

void wait_for_return()
{
    const char prompt[] = "....Press <RETURN> when ready ! ";
    dos_write_stdout(prompt, strlen(prompt));
    dos_read_stdin_char();
}
