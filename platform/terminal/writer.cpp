// The writer that keeps a terminal showing the BIOS text screen
// (screen.cpp) with as few bytes as it can.
//
// Output calls change only the model, which records what changed: the cells
// stored, the scrolls, the bells and a clear. The writer remembers what it
// believes the terminal shows (each cell's glyph and the cursor, either
// possibly unknown) and at each step takes the model's record and brings the
// terminal up to date in one write: when the program is about to wait for
// the user, run a child program, touch the disk or end. A step sends only
// the cells whose glyph or attribute differs from what the terminal shows, so text blanked and written again unchanged
// costs nothing. The logo's cells are in the model like any other (its
// pseudo-terminal is read into it), so every cell is the program's to show.
// It sends nothing but these sequences, all of which VT100-family terminals
// honour, and the cells' glyphs (printable ASCII and the UTF-8 of a CP437
// glyph; where the locale is not UTF-8, one byte of the line-drawing set or
// of the locale's set, or '?'):
//
//   ESC [ r ; c H   CUP: cursor to row r, column c (1-based); ESC [ r H for
//                   column 1 and ESC [ H for the home position.
//   ESC [ n A       CUU: cursor up n rows; ESC [ A for one.
//   ESC [ n B       CUD: cursor down n rows; ESC [ B for one.
//   ESC [ n C       CUF: cursor right n columns; ESC [ C for one.
//   ESC [ n D       CUB: cursor left n columns; ESC [ D for one.
//   CR              cursor to column 1.
//   LF              cursor down one row, column kept (output processing is
//                   off); on row 25 it scrolls rows 1 to 25 up by one.
//   BS              cursor left one column.
//   BEL             the terminal's bell.
//   ESC [ 2 J       ED: erases the whole display; the cursor stays. Sent
//                   with the plain rendition, so that the blanks are plain.
//   ESC [ ... m     SGR: the rendition of the glyphs that follow, for the
//                   cells whose attribute is not the plain 07h: 30 to 37 and
//                   90 to 97 (bright) for the foreground, 40 to 47 for the
//                   background, 5 for blink, 39, 49, 25 and 0 (or none) to
//                   undo them. Attribute 07h is the terminal's own default
//                   rendition; the terminal is taken to be in it at the start
//                   and is left in it on every hand-back.
//   ESC [ 1 ; 25 r  DECSTBM: scroll region rows 1 to 25, on a terminal
//                   taller than 25 rows, so that a scroll moves only the
//                   text screen; it homes the cursor.
//   ESC [ r         DECSTBM: the scroll region back to the whole terminal,
//                   before a child program runs, on a suspend and at the
//                   end; it homes the cursor.
//   ESC ( 0         SCS: the VT100 line-drawing set as G0, for the line and
//                   block glyphs where the locale is not UTF-8.
//   ESC ( B         SCS: ASCII as G0 again, before any other glyph and at
//                   the end of every write.
#include "platform/terminal/screen.h"

#include "platform/number.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

enum {
    UNKNOWN = -1,
    LAST_ROW = SCREEN_ROWS - 1,
    LAST_COLUMN = SCREEN_COLUMNS - 1,
    OUTPUT_CAPACITY = 16384,  // a full repaint of 3-byte glyphs fits
    PIECE_MAX = 16,           // the longest sequence or glyph appended at once
    SET_SELECT_LENGTH = 3,    // ESC ( 0 and ESC ( B
    LINE_DRAWING_KEY = 0x100, // added to the byte of a line-drawing glyph's key
};

// What the terminal is believed to show, and the bytes on their way to it.
struct Writer {
    int fd = -1;                                // the terminal, or -1: none
    bool utf8;                                  // glyphs in UTF-8, else NarrowGlyph
    bool line_drawing;                          // G0 is the line-drawing set now
    bool region;                                // rows 1 to 25 are a scroll region
    bool small;                                 // too small: a notice instead of the screen
    short shown[SCREEN_ROWS][SCREEN_COLUMNS];   // glyph key shown, or UNKNOWN
    unsigned char shown_attribute[SCREEN_ROWS][SCREEN_COLUMNS];
    int pen;                                    // the rendition glyphs are drawn in
    int pen_sent;                               // the same as of the last send
    int row;                                    // terminal cursor row, or UNKNOWN
    int column;                                 // terminal cursor column
    size_t used;                                // bytes waiting in `out`
    char out[OUTPUT_CAPACITY];
};

static Writer writer;

// ---- Output buffer ----

static void write_all(const char* bytes, size_t count)
{
    while (count > 0 && writer.fd >= 0) {
        ssize_t written = write(writer.fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            writer.fd = -1;  // the terminal has gone: stop sending
            return;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
}

static void append(const char* bytes, size_t count);
static void select_line_drawing(bool on);

// Every write leaves the terminal's G0 as ASCII, so that whatever comes
// between two (a signal's restore, a child program, the shell) finds it so.
static void send_output()
{
    select_line_drawing(false);
    write_all(writer.out, writer.used);
    writer.used = 0;
    writer.pen_sent = writer.pen;
}

// What waited was meant for the terminal as it was: dropped unsent.
static void drop_output()
{
    writer.used = 0;
    writer.line_drawing = false;  // the last write ended in ASCII
    writer.pen = writer.pen_sent;
}

// Pieces are never split: a full buffer is sent first, and room is kept
// for the return to ASCII that ends a write.
static void append(const char* bytes, size_t count)
{
    if (writer.used + count > OUTPUT_CAPACITY - SET_SELECT_LENGTH)
        send_output();
    std::memcpy(writer.out + writer.used, bytes, count);
    writer.used += count;
}

// ---- Glyphs ----

// What a cell shows, as a key that two cells share when they look the
// same: the CP437 byte (the blank for 0x00) where the terminal takes UTF-8;
// else the byte sent, plus LINE_DRAWING_KEY for one of the line-drawing set.
static short glyph_key(unsigned char byte)
{
    if (byte == 0x00)
        return ' ';
    if (writer.utf8)
        return byte;
    NarrowGlyph glyph = cp437_narrow(byte);
    return static_cast<short>(glyph.byte + (glyph.line_drawing ? LINE_DRAWING_KEY : 0));
}

// An ASCII glyph, which a byte of its own writes while G0 is ASCII.
static bool is_single_byte_glyph(short key)
{
    return key >= 0x20 && key <= 0x7E;
}

// Selects the line-drawing set as G0, or ASCII, when it is not so already.
static void select_line_drawing(bool on)
{
    if (writer.line_drawing == on)
        return;
    writer.line_drawing = on;  // first: a full buffer is sent on the way
    append(on ? "\x1b(0" : "\x1b(B", SET_SELECT_LENGTH);
}

static void append_narrow_glyph(short key)
{
    select_line_drawing(key >= LINE_DRAWING_KEY);
    char byte = static_cast<char>(key & 0xFF);
    append(&byte, 1);
}

static void append_glyph(short key)
{
    if (!writer.utf8) {
        append_narrow_glyph(key);
        return;
    }
    const char* glyph = cp437_utf8(static_cast<unsigned char>(key));
    append(glyph, std::strlen(glyph));
}

// ---- Attributes ----

// The SGR colour number of a PC colour (the PC has blue in bit 0, SGR red).
static int sgr_colour(int pc_colour)
{
    return ((pc_colour & 1) << 2) | (pc_colour & 2) | ((pc_colour & 4) >> 2);
}

static size_t format_parameter(char* out, size_t length, int parameter)
{
    if (length > 2)
        out[length++] = ';';
    return length + format_number(out + length, static_cast<unsigned long>(parameter));
}

// The parameters that take the rendition of `from` to that of `to`: each
// part that differs (all of `to` that is not plain when `from` is -1, after
// a reset). Plain is the default foreground, background and no blink.
static size_t format_sgr_parts(char* out, size_t length, int from, int to)
{
    int foreground = to & 0x0F, background = (to >> 4) & 0x07;
    bool blink = (to & 0x80) != 0;
    if (from < 0)
        from = ATTRIBUTE_PLAIN;
    if (foreground != (from & 0x0F)) {
        int parameter = foreground == (ATTRIBUTE_PLAIN & 0x0F) ? 39
                        : foreground < 8                       ? 30 + sgr_colour(foreground)
                                                               : 90 + sgr_colour(foreground - 8);
        length = format_parameter(out, length, parameter);
    }
    if (background != ((from >> 4) & 0x07))
        length = format_parameter(out, length, background == 0 ? 49 : 40 + sgr_colour(background));
    if (blink != ((from & 0x80) != 0))
        length = format_parameter(out, length, blink ? 5 : 25);
    return length;
}

// The shortest SGR from rendition `from` to `to`: the parts that change, or
// a reset and the parts of `to` that are not plain.
static size_t format_sgr(char* out, int from, int to)
{
    char changed[PIECE_MAX], reset[PIECE_MAX];
    changed[0] = reset[0] = '\x1b';
    changed[1] = reset[1] = '[';
    size_t changed_length = format_sgr_parts(changed, 2, from, to);
    size_t reset_length = 2;
    if (to != ATTRIBUTE_PLAIN) {
        reset[reset_length++] = '0';
        reset_length = format_sgr_parts(reset, reset_length, -1, to);
    }
    changed[changed_length++] = 'm';
    reset[reset_length++] = 'm';
    const char* best = changed_length <= reset_length ? changed : reset;
    size_t length = changed_length <= reset_length ? changed_length : reset_length;
    std::memcpy(out, best, length);
    return length;
}

static void set_pen(int attribute)
{
    if (writer.pen == attribute)
        return;
    char bytes[PIECE_MAX];
    append(bytes, format_sgr(bytes, writer.pen, attribute));
    writer.pen = attribute;
}

// ---- Cursor moves ----

// ESC [ n final, with n left out when it is 1.
static size_t format_csi(char* out, int n, char final)
{
    size_t length = 0;
    out[length++] = '\x1b';
    out[length++] = '[';
    if (n != 1)
        length += format_number(out + length, n);
    out[length++] = final;
    return length;
}

static size_t format_cup(char* out, int row, int column)
{
    if (column == 0)
        return row == 0 ? format_csi(out, 1, 'H') : format_csi(out, row + 1, 'H');
    size_t length = 0;
    out[length++] = '\x1b';
    out[length++] = '[';
    length += format_number(out + length, row + 1);
    out[length++] = ';';
    length += format_number(out + length, column + 1);
    out[length++] = 'H';
    return length;
}

static size_t repeat(char* out, char c, int count)
{
    for (int i = 0; i < count; ++i)
        out[i] = c;
    return static_cast<size_t>(count);
}

// Keeps `candidate` when it is shorter than the best so far, which is held
// in PIECE_MAX bytes.
static void consider(char* best, size_t* best_length, const char* candidate, size_t length)
{
    if (length < *best_length && length <= PIECE_MAX) {
        std::memcpy(best, candidate, length);
        *best_length = length;
    }
}

// Steps right from `from` to `to` on `row` by writing again the glyphs the
// terminal shows there; 0 when one of them is unknown, not one byte or of
// another rendition than the pen's.
static size_t format_rewrite(char* out, int row, int from, int to)
{
    if (to - from > PIECE_MAX / 2 || writer.line_drawing)
        return 0;
    for (int column = from; column < to; ++column) {
        short key = writer.shown[row][column];
        if (!is_single_byte_glyph(key) || writer.shown_attribute[row][column] != writer.pen)
            return 0;
        out[column - from] = static_cast<char>(key);
    }
    return static_cast<size_t>(to - from);
}

// The shortest relative move along `row` from column `from` to column `to`.
static size_t format_horizontal(char* out, int row, int from, int to)
{
    char best[PIECE_MAX], candidate[PIECE_MAX];
    size_t best_length;
    if (to == from)
        return 0;
    if (to == 0)
        return repeat(out, '\r', 1);
    if (to < from) {
        best_length = format_csi(best, from - to, 'D');
        if (from - to < PIECE_MAX)
            consider(best, &best_length, candidate, repeat(candidate, '\b', from - to));
        candidate[0] = '\r';
        size_t rewrite = format_rewrite(candidate + 1, row, 0, to);
        if (rewrite > 0)
            consider(best, &best_length, candidate, rewrite + 1);
        consider(best, &best_length, candidate, format_csi(candidate + 1, to, 'C') + 1);
    } else {
        best_length = format_csi(best, to - from, 'C');
        size_t rewrite = format_rewrite(candidate, row, from, to);
        if (rewrite > 0)
            consider(best, &best_length, candidate, rewrite);
    }
    std::memcpy(out, best, best_length);
    return best_length;
}

// The shortest move from row `from` to row `to`, the column kept. Line feeds
// are safe: none starts on the bottom row, so none scrolls.
static size_t format_vertical(char* out, int from, int to)
{
    if (to < from)
        return format_csi(out, from - to, 'A');
    if (to - from <= 4)
        return repeat(out, '\n', to - from);
    return format_csi(out, to - from, 'B');
}

static void move_cursor(int row, int column)
{
    if (writer.row == row && writer.column == column)
        return;
    char best[PIECE_MAX];
    size_t best_length = format_cup(best, row, column);
    if (writer.row != UNKNOWN) {
        char candidate[2 * PIECE_MAX];
        size_t length = format_vertical(candidate, writer.row, row);
        length += format_horizontal(candidate + length, row, writer.column, column);
        consider(best, &best_length, candidate, length);
    }
    append(best, best_length);
    writer.row = row;
    writer.column = column;
}

// ---- Sending changed cells ----

static void send_cell(int row, int column, short key, unsigned char attribute)
{
    set_pen(attribute);
    move_cursor(row, column);
    append_glyph(key);
    writer.shown[row][column] = key;
    writer.shown_attribute[row][column] = attribute;
    if (column == LAST_COLUMN) {
        writer.row = UNKNOWN;  // pending wrap: terminals differ on what follows
        writer.column = UNKNOWN;
    } else {
        writer.column = column + 1;
    }
}

// Appends the changed cells of `row` (the model's, now) whose glyph or
// attribute differs from what is shown, on the terminal's row `shown_row`.
static void send_row(const ScreenChanges& changes, int row, int shown_row)
{
    for (int column = changes.dirty_begin[row]; column < changes.dirty_end[row]; ++column) {
        short key = glyph_key(screen_memory.cells[row][column]);
        unsigned char attribute = screen_memory.attributes[row][column];
        if (writer.shown[shown_row][column] != key ||
            writer.shown_attribute[shown_row][column] != attribute)
            send_cell(shown_row, column, key, attribute);
    }
}

// The terminal scrolls with the model: a line feed on the bottom row, with
// the plain rendition, which the new row takes.
static void send_scroll()
{
    set_pen(ATTRIBUTE_PLAIN);
    move_cursor(LAST_ROW, writer.row == UNKNOWN ? 0 : writer.column);
    append("\n", 1);
    std::memmove(writer.shown[0], writer.shown[1], sizeof writer.shown[0] * LAST_ROW);
    std::memmove(writer.shown_attribute[0], writer.shown_attribute[1],
                 sizeof writer.shown_attribute[0] * LAST_ROW);
    for (int column = 0; column < SCREEN_COLUMNS; ++column)
        writer.shown[LAST_ROW][column] = ' ';
    std::memset(writer.shown_attribute[LAST_ROW], ATTRIBUTE_PLAIN,
                sizeof writer.shown_attribute[LAST_ROW]);
}

static void erase_display();
static bool shown_blank();

// Appends what the model's record says changed: the bells, the erase of a
// clear (unless the terminal is known blank), and the cells stored, each
// row's on the terminal's row it stood on when its first cell was stored,
// with the terminal's scrolls in between, as the model scrolled. A row
// whose cells were stored before a scroll shows as it is now, since the
// model keeps nothing older.
static void send_changes(const ScreenChanges& changes)
{
    for (int bell = 0; bell < changes.bells_before_clear; ++bell)
        append("\a", 1);
    if (changes.cleared && !shown_blank())
        erase_display();
    for (int bell = 0; bell < changes.bells; ++bell)
        append("\a", 1);
    // No row is older than the last SCREEN_ROWS - 1 scrolls: the others
    // left the screen.
    int first = changes.scrolls > LAST_ROW ? changes.scrolls - LAST_ROW : 0;
    for (int scroll = 0; scroll < first; ++scroll)
        send_scroll();
    for (int epoch = first; epoch <= changes.scrolls; ++epoch) {
        for (int row = 0; row < SCREEN_ROWS; ++row)
            if (changes.dirty_epoch[row] == epoch && changes.dirty_begin[row] < changes.dirty_end[row])
                send_row(changes, row, row + changes.scrolls - epoch);
        if (epoch < changes.scrolls)
            send_scroll();
    }
}

// Takes the model's record and appends it; while the terminal is too small
// it is dropped, as the repaint that ends that shows every cell.
static void take_changes()
{
    ScreenChanges changes;
    screen_take_changes(&changes);
    if (writer.fd >= 0 && !writer.small)
        send_changes(changes);
}

// ---- Whole-screen operations ----

static void forget_terminal()
{
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column)
            writer.shown[row][column] = UNKNOWN;
    writer.row = UNKNOWN;
    writer.column = UNKNOWN;
}

static void believe_blank()
{
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column)
            writer.shown[row][column] = ' ';
    std::memset(writer.shown_attribute, ATTRIBUTE_PLAIN, sizeof writer.shown_attribute);
}

static bool shown_blank()
{
    for (int row = 0; row < SCREEN_ROWS; ++row)
        for (int column = 0; column < SCREEN_COLUMNS; ++column)
            if (writer.shown[row][column] != ' ' ||
                writer.shown_attribute[row][column] != ATTRIBUTE_PLAIN)
                return false;
    return true;
}

// ED in the plain rendition, so that every cell it blanks is plain.
static void erase_display()
{
    set_pen(ATTRIBUTE_PLAIN);
    append("\x1b[2J", 4);
    believe_blank();
}

// DECSTBM, on a terminal taller than the screen alone: setting or lifting
// the margins puts the cursor home.
static void send_scroll_region(const char* sequence, size_t length)
{
    if (!writer.region)
        return;
    append(sequence, length);
    writer.row = 0;
    writer.column = 0;
}

static void set_scroll_region()
{
    send_scroll_region("\x1b[1;25r", 7);
}

static void lift_scroll_region()
{
    send_scroll_region("\x1b[r", 3);
}

void screen_begin(int terminal_fd, int terminal_rows, bool utf8)
{
    screen_model_begin();
    writer.fd = terminal_fd;
    writer.utf8 = utf8;
    writer.line_drawing = false;
    writer.region = terminal_fd >= 0 && terminal_rows > SCREEN_ROWS;
    writer.small = false;
    writer.used = 0;
    writer.pen = writer.pen_sent = ATTRIBUTE_PLAIN;
    forget_terminal();
    set_scroll_region();
    send_output();
}

static bool cursor_on_screen()
{
    return screen_memory.row <= LAST_ROW && screen_memory.column <= LAST_COLUMN;
}

static void screen_present()
{
    take_changes();
    if (writer.fd < 0)
        return;
    if (!writer.small) {
        if (cursor_on_screen())
            move_cursor(screen_memory.row, screen_memory.column);
    }
    send_output();
}

static void screen_present_changes()
{
    if (writer.used > 0 || screen_changed())
        screen_present();
}

static void screen_finish()
{
    take_changes();
    if (writer.fd < 0)
        return;
    set_pen(ATTRIBUTE_PLAIN);  // the terminal's own rendition back
    lift_scroll_region();
    if (writer.small)
        append("\r\n", 2);  // the shell's prompt goes below the notice
    else if (cursor_on_screen())
        move_cursor(screen_memory.row, screen_memory.column);
    send_output();
}

void screen_step_end(StepEnd where)
{
    switch (where) {
    case STEP_WAIT:
    case STEP_CHILD_OUTPUT:
        screen_present();
        return;
    case STEP_HOST_CALL:
        screen_present_changes();
        return;
    case STEP_END:
        screen_finish();
        return;
    }
}

void screen_show_notice(const char* notice, int columns)
{
    if (writer.fd < 0)
        return;
    drop_output();
    lift_scroll_region();
    writer.region = false;
    erase_display();
    append("\x1b[H", 3);
    for (int column = 0; notice[column] != '\0' && column < columns - 1; ++column)
        append(&notice[column], 1);
    writer.small = true;
    forget_terminal();
    ScreenChanges dropped;
    screen_take_changes(&dropped);
    send_output();
}

void screen_repaint(int rows)
{
    if (writer.fd < 0)
        return;
    drop_output();
    bool tall = rows > SCREEN_ROWS;
    if (!tall)
        lift_scroll_region();
    writer.region = tall;
    writer.small = false;
    forget_terminal();
    set_scroll_region();
    erase_display();
    ScreenChanges all;
    screen_take_changes(&all);  // what changed before is in the cells shown now
    all = {};
    std::memset(all.dirty_end, SCREEN_COLUMNS, sizeof all.dirty_end);
    send_changes(all);
    screen_present();
}

// The pieces that hand the terminal back on a suspend: the plain rendition
// and the scroll region lifted, each when needed, into `bytes`; and `bytes`
// given to the caller when they fit.
static size_t format_plain_and_lift(char* bytes)
{
    size_t length = 0;
    if (writer.pen != ATTRIBUTE_PLAIN)
        length = format_sgr(bytes, writer.pen, ATTRIBUTE_PLAIN);
    if (!writer.region)
        return length;
    std::memcpy(bytes + length, "\x1b[r", 3);
    return length + 3;
}

static size_t hand_out(const char* bytes, size_t length, char* out, size_t capacity)
{
    if (length > capacity)
        return 0;
    std::memcpy(out, bytes, length);
    return length;
}

// Only reads state, so that a signal handler may call it.
size_t screen_format_suspend(char* out, size_t capacity)
{
    char bytes[PIECE_MAX];
    if (writer.fd < 0)
        return 0;
    size_t length = format_plain_and_lift(bytes);
    if (!writer.small)
        length += format_cup(bytes + length, LAST_ROW, 0);
    return hand_out(bytes, length, out, capacity);
}
