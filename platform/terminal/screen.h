// The host layer's 80 x 25 text screen: the CP437 glyph map, the screen
// model with its cursor and its record of changes, and the writer that
// mirrors the model on a terminal.
// Only platform/ and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SCREEN_ROWS = 25,
    SCREEN_COLUMNS = 80,
    // A PC attribute byte: foreground in bits 0 to 3 (3: bright), background
    // in bits 4 to 6, blink in bit 7. 07h, light grey on black, is plain: the
    // terminal's own default rendition.
    ATTRIBUTE_PLAIN = 0x07,
};

// ---- CP437 glyphs (cp437.cpp) ----

// The UTF-8 text of the glyph of a CP437 byte (0x00 is a blank).
const char* cp437_utf8(unsigned char byte);

// The CP437 byte whose glyph is Unicode `code_point`, or -1 when CP437 has
// none. ASCII code points give themselves.
int cp437_from_code_point(uint32_t code_point);

// The CP437 byte that a character typed outside ASCII gives, Unicode
// `code_point`, or -1 when it types nothing: CP437 lacks it, or it is a
// glyph of the control range other than the pilcrow and the section sign.
int cp437_typed(uint32_t code_point);

// Whether a terminal with these locale settings takes UTF-8: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty decides (any may be
// null).
bool locale_names_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

// ---- CP437 glyphs where the locale is not UTF-8 (charset.cpp) ----

// How a CP437 glyph goes out to a terminal that does not take UTF-8: one
// byte, of the VT100 line-drawing set (selected by ESC ( 0) or of the
// terminal's own set ('?' where neither has the glyph).
struct NarrowGlyph {
    unsigned char byte;
    bool line_drawing;
};

// The VT100 line-drawing byte of a CP437 line or block glyph that set draws
// (double lines as single ones, shades as its checkerboard), or 0.
char cp437_line_drawing(unsigned char byte);

// What the keyboard's bytes from 0x80 up type where the locale is not
// UTF-8: each byte is one character of the locale's own set, given here as
// its CP437 byte, or 0 where it types nothing (see cp437_typed).
struct NarrowKeys {
    unsigned char cp437[128];  // for the bytes 0x80 to 0xFF
};

// Makes the table of every byte's NarrowGlyph and the NarrowKeys for the
// character set named `codeset` (as iconv names it; null or unknown: ASCII
// alone, so that no byte from 0x80 up types anything), once, at start-up:
// this converts and may allocate (not for ASCII, which needs no
// conversion), cp437_narrow and cp437_narrow_keys do neither.
void cp437_begin_narrow(const char* codeset);
NarrowGlyph cp437_narrow(unsigned char byte);
const NarrowKeys* cp437_narrow_keys();

// The name of the character set of the locale that the environment sets,
// into `out` (empty where the C library does not have that locale); returns
// its length. The process's own locale stays C.
size_t locale_codeset(char* out, size_t capacity);

// ---- Screen model (screen.cpp) ----

// The text screen as a PC's video memory and the BIOS data area's cursor
// words hold it. Anyone may read it, as on a PC; only the calls below change
// it, so that every change is recorded.
struct ScreenMemory {
    unsigned char cells[SCREEN_ROWS][SCREEN_COLUMNS];       // CP437 bytes
    unsigned char attributes[SCREEN_ROWS][SCREEN_COLUMNS];  // PC attribute bytes
    int row;                                                // cursor row, 0 to 255
    int column;                                             // cursor column, 0 to 255
};
extern ScreenMemory screen_memory;

// What changed since the record was last taken, in the order it happened:
// bells, then (when `cleared`) the screen blanked, then more bells; the
// cells stored, by row as the rows stand now, each row's changes with the
// number of scrolls before the first of them (its epoch); and the scrolls
// (line feeds on the bottom row), each moving the rows and their changes up
// one, those of the top row leaving the screen.
struct ScreenChanges {
    unsigned char dirty_begin[SCREEN_ROWS];  // columns stored: [begin, end)
    unsigned char dirty_end[SCREEN_ROWS];
    int dirty_epoch[SCREEN_ROWS];
    int scrolls;
    int bells_before_clear;
    int bells;
    bool cleared;
};

// Blanks the model, puts its cursor at 0,0 and starts a record with no
// change.
void screen_model_begin();

// Gives the record in `*out` and starts a new one with no change; whether
// the record holds any change.
void screen_take_changes(ScreenChanges* out);
bool screen_changed();

// Clears the model and homes the cursor (video mode set): what was stored
// before is dropped from the record, the clear noted.
void screen_clear();

// The BIOS cursor; each coordinate keeps its low eight bits, so it may lie
// off the screen (row 25 to 255, column 80 to 255).
void screen_set_cursor(int row, int column);

// One character of DOS console output at the cursor: BEL (noted), BS, TAB,
// CR and LF act; every other byte is stored in the cell and shown as its
// glyph.
void screen_put(unsigned char c);

// Stores `c` in a cell as it is (nothing acts), keeping the cell's
// attribute, as the BIOS teletype output does; off-screen cells are ignored.
void screen_store(int row, int column, unsigned char c);

// Stores a cell with its attribute, as a child program's terminal left it.
void screen_store_cell(int row, int column, unsigned char c, unsigned char attribute);

// ---- Terminal writer (writer.cpp) ----

// Blanks the model (screen_model_begin) and ties the writer to the terminal
// `terminal_fd` of `terminal_rows` rows (-1: no terminal, as for the
// in-memory console). On a terminal taller than 25 rows it sets a scroll
// region over the top 25 rows at once. Nothing else is sent: what the
// terminal shows stays unknown until the screen is cleared or written; a
// clear erases it at the next step unless it is known to be blank.
void screen_begin(int terminal_fd, int terminal_rows, bool utf8);

// Where a step ends: the terminal is brought up to date, in one write, each
// time the program may keep the user waiting.
enum StepEnd {
    // Before every wait for a key or a line: what changed since the last
    // step, and the terminal's cursor brought to the BIOS cursor (when that
    // is on the screen).
    STEP_WAIT,
    // A child program's output taken into the screen: the same, so that it
    // shows as it comes.
    STEP_CHILD_OUTPUT,
    // Before a file operation or a child program's start, which may take a
    // while: the same, but only when something changed.
    STEP_HOST_CALL,
    // At the end: what changed, the plain rendition put back, the scroll
    // region lifted and the cursor at the BIOS cursor.
    STEP_END,
};

// The one place that ends a step: the waits, the child's output, the end
// and (through platform_hooks.before_host_call, platform/hooks.h, which
// start-up installs) every file operation and child's start come here.
void screen_step_end(StepEnd where);

// The terminal of `columns` columns has become too small for the screen: it
// is erased and shows `notice` at its top left, cut to fit one row, and
// nothing else is sent until screen_repaint.
void screen_show_notice(const char* notice, int columns);

// After a resize or a resume, on a terminal of `rows` rows at least 80 x 25:
// the scroll region is set for that size, the display is erased and every
// cell of the model is shown again, with the cursor, in one write. Nothing
// the terminal showed before is trusted.
void screen_repaint(int rows);

// The bytes that hand the terminal back on a suspend, into `out`: the plain
// rendition, the scroll region lifted and the cursor at the start of the
// screen's last row, where the shell's next lines go; returns their count.
// It only reads state, so a signal handler may call it.
size_t screen_format_suspend(char* out, size_t capacity);
