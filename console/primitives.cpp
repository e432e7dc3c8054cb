// Screen and keyboard primitives: the text mode, the cursor, text at a
// position, blanked cells, and one key as a PC key code.
#include "console/console.h"

#include "platform/terminal.h"

#include <cstring>

enum { TEXT_MODE_80X25 = 2 };

void set_text_mode()
{
    bios_set_video_mode(TEXT_MODE_80X25);
}

void set_cursor(int16_t row, int16_t column)
{
    // The firmware takes the low eight bits of each.
    bios_set_cursor_position(row & 0xFF, column & 0xFF);
}

// Goes through the standard output stream, which on the console shows each
// character before the call returns.
void put_text_at(const char* text, int16_t row, int16_t column)
{
    set_cursor(row, column);
    dos_write_stdout(text, std::strlen(text));
}

// Writes count + 1 blanks; a negative count writes none.
void blank_field(int16_t count, int16_t row, int16_t column)
{
    set_cursor(row, column);
    for (int16_t i = 0; i <= count; ++i)
        dos_display_char(' ');
}

// A key with an ASCII code is that code; any other is 0x100 plus its scan code.
int16_t get_key()
{
    uint16_t key = bios_read_key();
    unsigned char ascii = key & 0xFF;
    if (ascii != 0)
        return ascii;
    return static_cast<int16_t>(0x100 + (key >> 8));
}
