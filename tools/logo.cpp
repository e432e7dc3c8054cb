// LOGO.EXE of the bundled example package: draws the package's logo on the
// upper rows of the 80 x 25 screen in CP437 block and line characters, holds
// it for a moment or until a key, and ends. LOGO_HOLD_MS, where set, is the
// moment in milliseconds (0 for none, as the benchmarks want it).
#include "platform/host.h"
#include "platform/terminal.h"

#include <cstdlib>
#include <cstring>

enum {
    FRAME_TOP = 1,
    FRAME_LEFT = 9,
    FRAME_WIDTH = 62,
    FRAME_HEIGHT = 11,
    LETTER_ROWS = 5,
    HOLD_MILLISECONDS = 1500,
};

// CP437 frame and block characters.
static const char DOUBLE_HORIZONTAL = '\xCD';
static const char DOUBLE_VERTICAL = '\xBA';
static const char CORNERS[4] = {'\xC9', '\xBB', '\xC8', '\xBC'};
static const char FULL_BLOCK = '\xDB';

// The package name in a five-row block font: '#' is a full block.
static const char* const BANNER[LETTER_ROWS] = {
    "#  # #### #### ##### ###   ##  #     ##  #   #",
    "# #  #    #      #   #  # #  # #    #  # ##  #",
    "##   ###  ####   #   ###  #### #    #  # # # #",
    "# #  #       #   #   # #  #  # #    #  # #  ##",
    "#  # #### ####   #   #  # #  # ####  ##  #   #",
};

// Written with the console string output, which stops at the '$'.
static const char TAGLINE[] = "design tools$";

static void put_char_at(int row, int column, char c)
{
    bios_set_cursor_position(row, column);
    dos_display_char(c);
}

static void draw_frame()
{
    int bottom = FRAME_TOP + FRAME_HEIGHT - 1;
    int right = FRAME_LEFT + FRAME_WIDTH - 1;
    for (int column = FRAME_LEFT + 1; column < right; ++column) {
        put_char_at(FRAME_TOP, column, DOUBLE_HORIZONTAL);
        put_char_at(bottom, column, DOUBLE_HORIZONTAL);
    }
    for (int row = FRAME_TOP + 1; row < bottom; ++row) {
        put_char_at(row, FRAME_LEFT, DOUBLE_VERTICAL);
        put_char_at(row, right, DOUBLE_VERTICAL);
    }
    put_char_at(FRAME_TOP, FRAME_LEFT, CORNERS[0]);
    put_char_at(FRAME_TOP, right, CORNERS[1]);
    put_char_at(bottom, FRAME_LEFT, CORNERS[2]);
    put_char_at(bottom, right, CORNERS[3]);
}

static void draw_banner()
{
    int width = static_cast<int>(std::strlen(BANNER[0]));
    int left = FRAME_LEFT + (FRAME_WIDTH - width) / 2;
    for (int row = 0; row < LETTER_ROWS; ++row) {
        bios_set_cursor_position(FRAME_TOP + 2 + row, left);
        for (const char* p = BANNER[row]; *p != '\0'; ++p)
            dos_display_char(*p == '#' ? FULL_BLOCK : ' ');
    }
    int tagline_column = FRAME_LEFT + (FRAME_WIDTH - static_cast<int>(sizeof TAGLINE - 2)) / 2;
    bios_set_cursor_position(FRAME_TOP + 2 + LETTER_ROWS + 1, tagline_column);
    dos_display_string(TAGLINE);
}

static int hold_milliseconds()
{
    const char* text = std::getenv("LOGO_HOLD_MS");
    return text != nullptr && *text != '\0' ? std::atoi(text) : HOLD_MILLISECONDS;
}

int main()
{
    // The launcher's trace, which TRELD_TRACE passes down to this program
    // too, holds the launcher's lines alone.
    if (dos_start_up(START_UNTRACED) != 0)
        dos_exit(0);
    draw_frame();
    draw_banner();
    int hold = hold_milliseconds();
    if (hold > 0 && bios_key_ready(hold))
        bios_read_key();
    dos_exit(0);
}
