// The single-line field editor of the form: it appends at the end, deletes
// from the end, and returns the key that ended the edit.
#include "console/console.h"

#include "platform/terminal.h"

// One edit of one field.
struct FieldEdit {
    char* buffer;       // The typed characters, zero-terminated.
    int16_t max_length; // The most characters the field takes.
    int16_t row;        // Screen row of the field.
    int16_t column;     // Screen column of the field's first cell.
    int16_t position;   // Characters typed; also the cursor's distance from column.
};

static bool ends_edit(int16_t key)
{
    return key == KEY_ENTER || key == KEY_ESC || key == KEY_UP ||
           key == KEY_DOWN;
}

// The caller hands over a buffer that is zero after its string, so only the
// string itself needs clearing.
static void clear_buffer(char* buffer, int16_t max_length)
{
    for (int16_t i = 0; i <= max_length && buffer[i] != 0; ++i)
        buffer[i] = 0;
}

// At position 0 nothing is removed, but the field's first cell is still
// blanked, which erases the first character of the value shown before.
static void erase_last(FieldEdit* edit)
{
    if (edit->position > 0) {
        --edit->position;
        edit->buffer[edit->position] = 0;
    }
    blank_field(0, edit->row, edit->column + edit->position);
    set_cursor(edit->row, edit->column + edit->position);
}

// Any key that is not an editing command is a character; an extended key
// gives the low byte of its code. A full field drops the key silently.
static void add_char(FieldEdit* edit, int16_t key)
{
    if (edit->position < edit->max_length) {
        char c = static_cast<char>(key & 0xFF);
        edit->buffer[edit->position] = c;
        ++edit->position;
        dos_display_char(c);
    }
    // The first character of a new value blanks the rest of the old one.
    if (edit->position == 1) {
        blank_field(edit->max_length - 1, edit->row, edit->column + 1);
        set_cursor(edit->row, edit->column + 1);
    }
}

int16_t edit_field(char* buffer, int16_t max_length, int16_t row,
                   int16_t column, char* changed)
{
    FieldEdit edit = {buffer, max_length, row, column, 0};
    clear_buffer(buffer, max_length);
    set_cursor(row, column);
    int16_t key;
    do {
        key = get_key();
        if (!ends_edit(key)) {
            // The flag records that an editing key was pressed, even one
            // that had no effect.
            if (*changed == 0)
                *changed = '1';
            if (key == KEY_BACKSPACE)
                erase_last(&edit);
            else
                add_char(&edit, key);
        }
        set_cursor(row, column + edit.position);
    } while (!ends_edit(key));
    return key;
}
