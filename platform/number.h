// Numbers as text, for the terminal's control sequences, the start-up
// refusals and the trace: one rule for digits, with no locale and no
// allocation. Includes nothing of the program's, so that every layer may
// include it.
#pragma once

#include <cstddef>

enum {
    // The most characters format_number writes: the digits of the largest
    // unsigned long in base 10.
    NUMBER_TEXT_MAX = 20,
};

// Writes `number` in base 10 or 16 (upper-case letters) into `out`, with
// leading zeros up to `width` digits (at most NUMBER_TEXT_MAX), and no
// terminating NUL. Returns how many characters it wrote.
size_t format_number(char* out, unsigned long number, unsigned base = 10, int width = 1);
