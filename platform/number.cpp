// Numbers as text: the one place that turns a number into digits.
#include "platform/number.h"

size_t format_number(char* out, unsigned long number, unsigned base, int width)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    char reversed[NUMBER_TEXT_MAX];
    int count = 0;
    do {
        reversed[count++] = DIGITS[number % base];
        number /= base;
    } while (number > 0 && count < NUMBER_TEXT_MAX);
    while (count < width && count < NUMBER_TEXT_MAX)
        reversed[count++] = '0';
    for (int i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return static_cast<size_t>(count);
}
