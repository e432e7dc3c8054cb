// The host layer's 80 x 25 text screen: the CP437 glyph map, the screen
// model with its cursor, and the writer that mirrors the model on a terminal.
// Only platform/ and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    SCREEN_ROWS = 25,
    SCREEN_COLUMNS = 80,
};

// ---- CP437 glyphs (cp437.cpp) ----

// The UTF-8 text of the glyph of a CP437 byte (0x00 is a blank).
const char* cp437_utf8(unsigned char byte);

// The CP437 byte whose glyph is Unicode `code_point`, or -1 when CP437 has
// none. ASCII code points give themselves.
int cp437_from_code_point(uint32_t code_point);

// Whether a terminal with these locale settings takes UTF-8: the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty decides (any may be
// null).
bool locale_names_utf8(const char* lc_all, const char* lc_ctype, const char* lang);

// ---- Screen model and terminal writer (screen.cpp) ----

// Blanks the model, puts its cursor at 0,0 and ties the writer to the
// terminal `terminal_fd` of `terminal_rows` rows (-1: no terminal, as for
// the in-memory console). On a terminal taller than 25 rows it sets a scroll
// region over the top 25 rows at once. Nothing else is sent: what the
// terminal shows stays unknown until the screen is cleared or written.
void screen_begin(int terminal_fd, int terminal_rows, bool utf8);

// Clears the model and the terminal and homes the cursor (video mode set).
void screen_clear();

// The BIOS cursor; each coordinate keeps its low eight bits, so it may lie
// off the screen (row 25 to 255, column 80 to 255).
void screen_set_cursor(int row, int column);
int screen_cursor_row();
int screen_cursor_column();

// One character of DOS console output at the cursor: BEL, BS, TAB, CR and LF
// act; every other byte is stored in the cell and shown as its glyph.
void screen_put(unsigned char c);

// Stores `c` in a cell as it is (nothing acts); off-screen cells are ignored.
void screen_store(int row, int column, unsigned char c);
unsigned char screen_cell(int row, int column);

// Sends what the output call changed, in one write.
void screen_flush();

// Sends what changed and brings the terminal's cursor to the BIOS cursor
// (when that is on the screen), in one write: before a wait for the user.
void screen_show_cursor();

// Before a child program runs: sends what changed, lifts the scroll region
// and puts the terminal's cursor at the BIOS cursor, in one write.
void screen_release();

// After a child program ran: the terminal's cells and cursor are unknown
// (the child drew there); the scroll region is set again when there is one.
// Nothing is repainted.
void screen_forget();

// The bytes that hand the terminal back at the end (lift the scroll region,
// cursor to the BIOS cursor), into `out`; returns their count. It only reads
// state, so a signal handler may call it.
size_t screen_format_restore(char* out, size_t capacity);
