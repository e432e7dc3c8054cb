// Rewriting a definition file with the design location the user confirmed,
// or creating one where none exists.
#include "deffile/deffile.h"

#include "launcher/globals.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

namespace {

const int END = -1;
const char PATH_KEY[] = "@USER PATH NAME";
const char DESIGN_KEY[] = "@USER DESIGN NAME";
const char KEY_PREFIX[] = "@USER ";  // The start of both keys.
const char CONTROL_Z = 0x1A;

// The three names of one rewrite, each at most 66 characters.
struct RewriteNames {
    char definition[70];
    char temporary[70];
    char template_file[70];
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

// The first byte of `text` that write_value_text writes, or 0.
char first_written(const char* text, size_t size)
{
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        if (text[i] != CONTROL_Z)
            return text[i];
    }
    return '\0';
}

// Writes a key line and its value line, the value being `first` followed by
// `second`. A value beginning with '@' would read back as a key line, and
// every later rewrite would keep it as a line of its own, so it is written
// as an empty value line.
void write_entry(DosFile* file, const char* key, const char* first, size_t first_size,
                 const char* second, size_t second_size)
{
    write_text(file, key, strlen(key));
    dos_write_char(file, '\n');
    char lead = first_written(first, first_size);
    if (lead == '\0')
        lead = first_written(second, second_size);
    if (lead != '@') {
        write_value_text(file, first, first_size);
        write_value_text(file, second, second_size);
    }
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
bool build_directory(int16_t target, char (&directory)[70])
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
    char directory[70] = {};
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

// Reads the first character of the next line. A line that does not begin
// with what both keys begin with is copied unchanged, so the lines before the
// next one that does are copied first, in bulk.
int read_next_line(DosFile* source, DosFile* copy)
{
    dos_copy_lines_until(source, copy, KEY_PREFIX);
    return dos_read_char(source);
}

// Copies one line whose first `key_length` characters are `key` and whose
// next character is `c`, with its line feed if it has one. The key is written
// by its length, as a zero byte in it is part of the line. Returns the first
// character of the next line.
int copy_line(DosFile* source, DosFile* copy, const char* key, int key_length, int c)
{
    for (int i = 0; i < key_length; ++i)
        dos_write_char(copy, static_cast<unsigned char>(key[i]));
    if (c != END)
        dos_write_char(copy, c);
    if (c != '\n' && c != END)
        c = dos_copy_line(source, copy);
    return c == END ? END : read_next_line(source, copy);
}

// Everything from a replaced key line up to the next '@' belongs to the old
// entry. The old value line goes whole, an '@' inside it included: stopping
// there would keep the rest of the value as a line of its own, and a value
// holding an '@' would then add one such line at every rewrite. Returns the
// '@' where the kept text resumes, or END.
int discard_entry(DosFile* source, int c)
{
    while (c != '@' && c != '\n' && c != END)
        c = dos_read_char(source);
    if (c == '\n') {
        c = dos_read_char(source);
        if (c != '@' && c != '\n' && c != END)
            c = dos_skip_to(source, '\n');
    }
    return c == '@' || c == END ? c : dos_skip_to(source, '@');
}

// Copies the source line by line with both entries replaced, and adds the
// entries it did not hold after one line end.
void copy_entries(DosFile* source, DosFile* copy)
{
    bool directory_written = false;
    bool design_written = false;
    int c = read_next_line(source, copy);
    while (c != END) {
        char key[9] = {};
        int length = 0;
        for (; c != '\n' && c != END && length < 8; c = dos_read_char(source))
            key[length++] = static_cast<char>(c);
        if (key_matches(key, "@USER PA", 7) == 0) {
            directory_written = true;
            c = discard_entry(source, c);
            write_directory_entry(copy);
        } else if (key_matches(key, "@USER DE", 7) == 0) {
            design_written = true;
            c = discard_entry(source, c);
            write_design_entry(copy);
        } else {
            c = copy_line(source, copy, key, length, c);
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
    int error = dos_get_extended_error();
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
