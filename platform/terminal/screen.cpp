// The BIOS text screen: 80 x 25 cells of a CP437 byte and an attribute, and
// a cursor, as the PC's video memory and the BIOS data area hold them, with
// the record of what changed since it was last taken: the cells stored, the
// scrolls, the bells and a clear. Whoever shows the screen takes the record;
// the model knows nothing of where it is shown.
//
// Cells off the screen (the BIOS keeps eight bits of each coordinate) are
// never stored: a character written there is dropped while the cursor moves
// on as it would on the screen.
#include "platform/terminal/screen.h"

#include <cstring>

enum {
    LAST_ROW = SCREEN_ROWS - 1,
    LAST_COLUMN = SCREEN_COLUMNS - 1,
};

ScreenMemory screen_memory;
static ScreenChanges changes;

static void forget_changes()
{
    std::memset(changes.dirty_begin, SCREEN_COLUMNS, sizeof changes.dirty_begin);
    std::memset(changes.dirty_end, 0, sizeof changes.dirty_end);
    std::memset(changes.dirty_epoch, 0, sizeof changes.dirty_epoch);
    changes.scrolls = 0;
    changes.bells_before_clear = 0;
    changes.bells = 0;
    changes.cleared = false;
}

static void blank_screen()
{
    std::memset(screen_memory.cells, ' ', sizeof screen_memory.cells);
    std::memset(screen_memory.attributes, ATTRIBUTE_PLAIN, sizeof screen_memory.attributes);
    screen_memory.row = 0;
    screen_memory.column = 0;
}

void screen_model_begin()
{
    blank_screen();
    forget_changes();
}

void screen_take_changes(ScreenChanges* out)
{
    *out = changes;
    forget_changes();
}

bool screen_changed()
{
    if (changes.scrolls > 0 || changes.bells_before_clear > 0 || changes.bells > 0 ||
        changes.cleared)
        return true;
    for (int row = 0; row < SCREEN_ROWS; ++row)
        if (changes.dirty_begin[row] < changes.dirty_end[row])
            return true;
    return false;
}

// What was stored before a clear is gone with it; the bells before it
// stay, and come first.
void screen_clear()
{
    blank_screen();
    int bells = changes.bells_before_clear + changes.bells;
    forget_changes();
    changes.bells_before_clear = bells;
    changes.cleared = true;
}

static void note_stored(int row, int column)
{
    if (changes.dirty_begin[row] >= changes.dirty_end[row]) {
        changes.dirty_begin[row] = static_cast<unsigned char>(column);
        changes.dirty_end[row] = static_cast<unsigned char>(column + 1);
        changes.dirty_epoch[row] = changes.scrolls;
        return;
    }
    if (column < changes.dirty_begin[row])
        changes.dirty_begin[row] = static_cast<unsigned char>(column);
    if (column >= changes.dirty_end[row])
        changes.dirty_end[row] = static_cast<unsigned char>(column + 1);
}

// The rows move up one, and the record of their changes with them: those
// of the top row leave the screen; the new bottom row is blank and plain.
static void scroll_up()
{
    std::memmove(screen_memory.cells[0], screen_memory.cells[1],
                 sizeof screen_memory.cells[0] * LAST_ROW);
    std::memset(screen_memory.cells[LAST_ROW], ' ', sizeof screen_memory.cells[LAST_ROW]);
    std::memmove(screen_memory.attributes[0], screen_memory.attributes[1],
                 sizeof screen_memory.attributes[0] * LAST_ROW);
    std::memset(screen_memory.attributes[LAST_ROW], ATTRIBUTE_PLAIN,
                sizeof screen_memory.attributes[LAST_ROW]);
    std::memmove(changes.dirty_begin, changes.dirty_begin + 1, LAST_ROW);
    std::memmove(changes.dirty_end, changes.dirty_end + 1, LAST_ROW);
    std::memmove(changes.dirty_epoch, changes.dirty_epoch + 1, sizeof changes.dirty_epoch[0] * LAST_ROW);
    changes.dirty_begin[LAST_ROW] = SCREEN_COLUMNS;
    changes.dirty_end[LAST_ROW] = 0;
    ++changes.scrolls;
}

static void line_feed()
{
    if (screen_memory.row == LAST_ROW)
        scroll_up();
    else if (screen_memory.row < 255)
        ++screen_memory.row;
}

// Teletype output: the cell under the cursor, then one column on, continuing
// at column 0 of the next row after column 79.
static void put_glyph(unsigned char c)
{
    screen_store(screen_memory.row, screen_memory.column, c);
    if (++screen_memory.column > LAST_COLUMN) {
        screen_memory.column = 0;
        line_feed();
    }
}

void screen_store(int row, int column, unsigned char c)
{
    if (row < 0 || row > LAST_ROW || column < 0 || column > LAST_COLUMN)
        return;
    screen_store_cell(row, column, c, screen_memory.attributes[row][column]);
}

void screen_store_cell(int row, int column, unsigned char c, unsigned char attribute)
{
    if (row < 0 || row > LAST_ROW || column < 0 || column > LAST_COLUMN)
        return;
    screen_memory.cells[row][column] = c;
    screen_memory.attributes[row][column] = attribute;
    note_stored(row, column);
}

void screen_put(unsigned char c)
{
    switch (c) {
    case '\a':
        ++changes.bells;
        break;
    case '\b':
        if (screen_memory.column > 0)
            --screen_memory.column;
        break;
    case '\t':
        do
            put_glyph(' ');
        while (screen_memory.column % 8 != 0);
        break;
    case '\n':
        line_feed();
        break;
    case '\r':
        screen_memory.column = 0;
        break;
    default:
        put_glyph(c);
    }
}

void screen_set_cursor(int row, int column)
{
    screen_memory.row = row & 0xFF;
    screen_memory.column = column & 0xFF;
}
