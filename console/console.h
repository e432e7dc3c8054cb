// The console form: screen and keyboard primitives, the field editor and the
// design-location form.
#pragma once

#include <cstdint>

enum {
    KEY_BACKSPACE = 8,
    KEY_ENTER = 13,
    KEY_ESC = 27,
    KEY_UP = 0x148,
    KEY_DOWN = 0x150,
};

// Screen and keyboard primitives.
void set_text_mode();
void set_cursor(int16_t row, int16_t column);
void put_text_at(const char* text, int16_t row, int16_t column);
void blank_field(int16_t count, int16_t row, int16_t column);
int16_t get_key();

// Field editor: returns the key that ended the edit (Enter, ESC, Up or Down).
int16_t edit_field(char* buffer, int16_t max_length, int16_t row,
                   int16_t column, char* changed);

// Design-location form.
void draw_form();
void run_form();
