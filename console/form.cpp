// The design-location form: the drive, directory and design file name on
// rows 19 to 21, edited one field at a time until Enter in the last field or ESC.
#include "console/console.h"

#include "shared/globals.h"

#include <cstring>

enum {
    VALUE_COLUMN = 28,
    LABEL_COLUMN = 8,
    BOTTOM_ROW = 24,
    HINT_COLUMN = 55,
    // The edit buffer also takes a copy of the whole directory while it is
    // normalised.
    EDIT_BUFFER_SIZE = sizeof user_path_name,
    PATH_LIMIT = sizeof user_path_name - 1,
    DRIVE_LENGTH = 2,
    PATH_LENGTH = 46,
    NAME_LENGTH = 8,
    // Form states; 0 is finished.
    DRIVE_FIELD = 1,
    PATH_FIELD = 2,
    NAME_FIELD = 3,
    FINISHED = 0,
};

// One field of the form.
struct FormField {
    const char* label;
    char* value;         // The global that the field shows and sets.
    int16_t row;
    int16_t length;      // The most characters the editor takes.
    int16_t blank_count; // blank_field's count before the value is shown again.
};

static const FormField fields[3] = {
    {"Design File Drive = ", user_disk_name, 19, DRIVE_LENGTH, 3},
    {"Design File Path  = ", user_path_name, 20, PATH_LENGTH, 45},
    {"Design File Name  = ", user_file_name, 21, NAME_LENGTH, 10},
};

// The editor's value is copied whole into the field's global.
static_assert(DRIVE_LENGTH < sizeof user_disk_name &&
                  PATH_LENGTH < sizeof user_path_name &&
                  NAME_LENGTH < sizeof user_file_name &&
                  PATH_LENGTH < EDIT_BUFFER_SIZE,
              "every field fits its global and the edit buffer");

// What the key that ended a field's edit leads to.
struct Transition {
    int16_t next_state;
    bool show_again; // Blank the value's cells and write the value again.
};

enum { ON_ENTER, ON_DOWN, ON_UP, ON_ESC };

// Up in the first field and Down in the last stay put; no wrap-around.
// ESC keeps the state; the loop ends on it.
static const Transition transitions[3][4] = {
    //  Enter                Down                 Up                   ESC
    {{PATH_FIELD, true}, {PATH_FIELD, true}, {DRIVE_FIELD, false}, {DRIVE_FIELD, false}},
    {{NAME_FIELD, true}, {NAME_FIELD, true}, {DRIVE_FIELD, true}, {PATH_FIELD, false}},
    {{FINISHED, true}, {NAME_FIELD, false}, {PATH_FIELD, true}, {NAME_FIELD, false}},
};

void draw_form()
{
    for (const FormField& field : fields) {
        put_text_at(field.label, field.row, LABEL_COLUMN);
        put_text_at(field.value, field.row, VALUE_COLUMN);
    }
    put_text_at("Press <ESC> to EXIT", BOTTOM_ROW, HINT_COLUMN);
    set_cursor(fields[0].row, VALUE_COLUMN);
}

// The drive is its first character and a colon, whatever came second.
static void normalise_drive()
{
    if (user_disk_name[0] == 0)
        return;
    user_disk_name[1] = ':';
    user_disk_name[2] = 0;
    user_disk_name[3] = 0;
}

static int16_t count_non_blanks(const char* text)
{
    int16_t count = 0;
    for (; *text != 0; ++text)
        if (*text != ' ')
            ++count;
    return count;
}

// A directory on a drive starts at the drive's root and has no blanks. A
// result that would not fit in user_path_name is refused and the directory
// stays as it was, as a too-long path is refused everywhere else.
static void normalise_path(char* scratch)
{
    if (user_disk_name[0] == 0 || user_path_name[0] == '\\')
        return;
    if (1 + count_non_blanks(user_path_name) > PATH_LIMIT)
        return;
    std::strcpy(scratch, user_path_name);
    int16_t out = 0;
    user_path_name[out++] = '\\';
    for (const char* c = scratch; *c != 0; ++c)
        if (*c != ' ')
            user_path_name[out++] = *c;
    user_path_name[out] = 0;
}

static int16_t key_column(int16_t key)
{
    switch (key) {
    case KEY_ENTER: return ON_ENTER;
    case KEY_DOWN: return ON_DOWN;
    case KEY_UP: return ON_UP;
    default: return ON_ESC;
    }
}

// Edits the field of `state`, stores and normalises the answer, and returns
// the key that ended the edit. A field left by its first key keeps its value.
static int16_t edit_form_field(int16_t state, char* edit_buffer)
{
    const FormField& field = fields[state - 1];
    char changed = 0;
    std::memset(edit_buffer, 0, EDIT_BUFFER_SIZE);
    int16_t key = edit_field(edit_buffer, field.length, field.row,
                             VALUE_COLUMN, &changed);
    if (changed != 0)
        std::strcpy(field.value, edit_buffer);
    if (state == DRIVE_FIELD)
        normalise_drive();
    else if (state == PATH_FIELD)
        normalise_path(edit_buffer);
    return key;
}

void run_form()
{
    char edit_buffer[EDIT_BUFFER_SIZE];
    int16_t state = DRIVE_FIELD;
    int16_t last_key = 0; // No key yet, which is not ESC.
    while (state != FINISHED && last_key != KEY_ESC) {
        last_key = edit_form_field(state, edit_buffer);
        const FormField& field = fields[state - 1];
        const Transition& next = transitions[state - 1][key_column(last_key)];
        if (next.show_again) {
            blank_field(field.blank_count, field.row, VALUE_COLUMN);
            put_text_at(field.value, field.row, VALUE_COLUMN);
        }
        state = next.next_state;
    }
    if (last_key == KEY_ESC) {
        update_status = 1;
        escape_flag = 1;
    }
    set_cursor(BOTTOM_ROW, 0);
}
