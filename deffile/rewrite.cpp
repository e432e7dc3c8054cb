// Rewriting a definition file with the design location the user confirmed,
// or creating one where none exists.
#include "deffile/deffile.h"

#include "deffile/format.h"
#include "launcher/globals.h"
#include "platform/platform.h"

#include <algorithm>
#include <bit>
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
    append_bounded(names.temporary, "temp.tmp");
    append_bounded(names.definition, directory);
    append_bounded(names.definition, "treld.def");
    append_bounded(names.template_file, found_path_name);
    append_bounded(names.template_file, "treld.def");
    return true;
}

// What a line of the source is to the copy.
enum LineKind {
    LINE_KEPT,       // Copied as it stands.
    LINE_DIRECTORY,  // A key line of the design directory entry.
    LINE_DESIGN,     // A key line of the design file name entry.
    LINE_UNSURE,     // Not decided by the bytes in the buffer: read it by characters.
};

// What the line whose `count` bytes in the buffer begin at `line` is, and
// for a key line how many bytes its first eight characters take. Carriage
// returns are passed over, as a reader drops them; the line is unsure only
// when the buffer ends before its first eight characters decide.
struct LineStart {
    LineKind kind;
    size_t length;
};

LineStart classify_by_bytes(const unsigned char* line, size_t count)
{
    bool directory = true;
    bool design = true;
    size_t characters = 0;
    for (size_t i = 0; i < count; ++i) {
        unsigned char c = line[i];
        if (c == '\r')
            continue;
        if (c == '\n')
            return {LINE_KEPT, 0};
        directory = directory && c == static_cast<unsigned char>(PATH_KEY_START[characters]);
        design = design && c == static_cast<unsigned char>(DESIGN_KEY_START[characters]);
        if (!directory && !design)
            return {LINE_KEPT, 0};
        if (++characters == ENTRY_KEY_LENGTH)
            return {directory ? LINE_DIRECTORY : LINE_DESIGN, i + 1};
    }
    return {LINE_UNSURE, 0};
}

// The same, the first eight bytes compared as one word where they are in
// the buffer (on a little-endian processor, where the first byte that
// differs is found from the low end of the word). Only the first byte that
// matches neither key can be a carriage return: the bytes before it match a
// key. A line with one there is looked at byte by byte.
LineStart classify_in_place(const unsigned char* line, size_t count)
{
    if constexpr (std::endian::native != std::endian::little)
        return classify_by_bytes(line, count);
    if (count < ENTRY_KEY_LENGTH)
        return classify_by_bytes(line, count);
    static_assert(ENTRY_KEY_LENGTH == sizeof(uint64_t), "a key is compared as one word");
    uint64_t word;
    uint64_t directory;
    uint64_t design;
    memcpy(&word, line, sizeof word);
    memcpy(&directory, PATH_KEY_START, sizeof directory);
    memcpy(&design, DESIGN_KEY_START, sizeof design);
    if (word == directory)
        return {LINE_DIRECTORY, ENTRY_KEY_LENGTH};
    if (word == design)
        return {LINE_DESIGN, ENTRY_KEY_LENGTH};
    int differs_from_directory = std::countr_zero(word ^ directory) / 8;
    int differs_from_design = std::countr_zero(word ^ design) / 8;
    size_t first = static_cast<size_t>(std::max(differs_from_directory, differs_from_design));
    if (line[first] != '\r')
        return {LINE_KEPT, 0};
    return classify_by_bytes(line, count);
}

// The first line start among the `count` bytes at `text` (`text` itself
// when `line_start`) whose line is not kept as it stands, with what it is in
// `*line`; `count` when there is none. Only the lines that may begin as both
// keys begin are looked at.
size_t find_entry_line(const unsigned char* text, size_t count, bool line_start, LineStart* line)
{
    *line = {LINE_KEPT, 0};
    const unsigned char first = ENTRY_KEY_PREFIX[0];
    const unsigned char second = ENTRY_KEY_PREFIX[1];
    size_t at = 0;
    while (at < count) {
        uint64_t found;
        at += text_find_line_starts(text + at, count - at, first, second, line_start, &found);
        for (uint64_t starts = found; starts != 0; starts &= starts - 1) {
            size_t place = at + static_cast<size_t>(std::countr_zero(starts));
            LineStart start = classify_in_place(text + place, count - place);
            if (start.kind != LINE_KEPT) {
                *line = start;
                return place;
            }
        }
        at += TEXT_MASK_BYTES;
        line_start = at < count && text[at - 1] == '\n';
    }
    return count;
}

// The next character of the source, carriage returns dropped, left unread;
// DOS_EOF at the end of the text.
int peek_char(DosFile* source)
{
    for (;;) {
        const unsigned char* text;
        size_t count = dos_read_block(source, &text);
        if (count == 0)
            return DOS_EOF;
        size_t returns = 0;
        while (returns < count && text[returns] == '\r')
            ++returns;
        dos_read_advance(source, returns);
        if (returns < count)
            return text[returns];
    }
}

// Reads up to the next `first` or `second`, which is left unread and
// returned; DOS_EOF when the text ends first.
int skip_until(DosFile* source, int first, int second)
{
    for (;;) {
        const unsigned char* text;
        size_t count = dos_read_block(source, &text);
        if (count == 0)
            return DOS_EOF;
        const void* found = memchr(text, first, count);
        size_t place = found == nullptr ? count : static_cast<size_t>(
                                                      static_cast<const unsigned char*>(found) - text);
        found = memchr(text, second, place);
        if (found != nullptr)
            place = static_cast<size_t>(static_cast<const unsigned char*>(found) - text);
        dos_read_advance(source, place);
        if (place < count)
            return text[place];
    }
}

// Reads the line at the read position by characters: its kind once its
// first eight characters are known. A line that is kept has the characters
// read so far written to the copy, and the copy goes on from the middle of
// that line.
LineKind classify_by_characters(DosFile* source, DosFile* copy)
{
    char key[ENTRY_KEY_LENGTH + 1] = {};
    size_t length = 0;
    for (int c = peek_char(source); length < ENTRY_KEY_LENGTH && c != '\n' && c != DOS_EOF;
         c = peek_char(source)) {
        key[length++] = static_cast<char>(c);
        dos_read_advance(source, 1);
    }
    switch (key_kind(key)) {
    case ENTRY_PATH:
        return LINE_DIRECTORY;
    case ENTRY_DESIGN:
        return LINE_DESIGN;
    default:
        dos_write_text(copy, reinterpret_cast<const unsigned char*>(key), length);
        return LINE_KEPT;
    }
}

// Everything from a replaced key line's ninth character up to the next '@'
// belongs to the old entry, an '@' inside the old value line included; the
// '@' where the kept text resumes is left unread. An old value line that
// itself begins with '@' goes whole, and the copy goes on with the line
// after it: a value typed with an '@' first would otherwise stay behind as
// a line of its own, one more at every rewrite.
void discard_entry(DosFile* source)
{
    if (skip_until(source, ENTRY_MARK, '\n') != '\n')
        return;
    dos_read_advance(source, 1);
    if (peek_char(source) == ENTRY_MARK) {
        if (skip_until(source, '\n', '\n') == '\n')
            dos_read_advance(source, 1);
        return;
    }
    skip_until(source, ENTRY_MARK, ENTRY_MARK);
}

// Copies the source with both entries replaced, and adds the entries it did
// not hold after one line end. The text between entries is copied a block
// at a time; only the lines that may be key lines are looked at.
void copy_entries(DosFile* source, DosFile* copy)
{
    bool directory_written = false;
    bool design_written = false;
    bool line_start = true;
    for (;;) {
        const unsigned char* text;
        size_t count = dos_read_block(source, &text);
        if (count == 0)
            break;
        LineStart line;
        size_t place = find_entry_line(text, count, line_start, &line);
        dos_write_text(copy, text, place);
        dos_read_advance(source, place);
        if (place == count) {
            line_start = text[count - 1] == '\n';
            continue;
        }
        LineKind kind = line.kind;
        if (kind == LINE_UNSURE)
            kind = classify_by_characters(source, copy);
        else
            dos_read_advance(source, line.length);
        line_start = kind != LINE_KEPT;
        if (kind == LINE_KEPT)
            continue;
        discard_entry(source);
        if (kind == LINE_DIRECTORY) {
            directory_written = true;
            write_directory_entry(copy);
        } else {
            design_written = true;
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

// Whether the last failed open failed because the name does not exist. Any
// other failure leaves a file there that must not be replaced.
bool open_found_nothing()
{
    DosError error = dos_get_extended_error();
    return error == DOS_ERROR_FILE_NOT_FOUND || error == DOS_ERROR_PATH_NOT_FOUND;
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
