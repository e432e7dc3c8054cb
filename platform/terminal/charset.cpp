// The CP437 glyphs on a terminal whose locale is not UTF-8: each as one
// byte, either of the VT100 line-drawing set or of the locale's own
// character set, or as '?'. The table is made once, at start-up, so that
// showing a glyph later costs no conversion and no allocation.
#include "platform/terminal/screen.h"

#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

// The line and block glyphs that the VT100 line-drawing set draws, or draws
// a like glyph for: double and mixed lines as single ones, the three shades
// as its checkerboard.
struct LineDrawingRow {
    unsigned char cp437;
    char vt100;
};

static const LineDrawingRow line_drawing_rows[] = {
    // Shades.
    {0xB0, 'a'}, {0xB1, 'a'}, {0xB2, 'a'},
    // Vertical lines and the joins on their left.
    {0xB3, 'x'}, {0xBA, 'x'},
    {0xB4, 'u'}, {0xB5, 'u'}, {0xB6, 'u'}, {0xB9, 'u'},
    // Corners.
    {0xBF, 'k'}, {0xB7, 'k'}, {0xB8, 'k'}, {0xBB, 'k'},
    {0xD9, 'j'}, {0xBC, 'j'}, {0xBD, 'j'}, {0xBE, 'j'},
    {0xC0, 'm'}, {0xC8, 'm'}, {0xD3, 'm'}, {0xD4, 'm'},
    {0xDA, 'l'}, {0xC9, 'l'}, {0xD5, 'l'}, {0xD6, 'l'},
    // Joins.
    {0xC1, 'v'}, {0xCA, 'v'}, {0xCF, 'v'}, {0xD0, 'v'},
    {0xC2, 'w'}, {0xCB, 'w'}, {0xD1, 'w'}, {0xD2, 'w'},
    {0xC3, 't'}, {0xC6, 't'}, {0xC7, 't'}, {0xCC, 't'},
    {0xC5, 'n'}, {0xCE, 'n'}, {0xD7, 'n'}, {0xD8, 'n'},
    // Horizontal lines.
    {0xC4, 'q'}, {0xCD, 'q'},
};

enum {
    CONVERTED_MAX = 16,  // room for what a stateful character set adds
};

static NarrowGlyph narrow_glyphs[256];
static bool narrow_ready;

char cp437_line_drawing(unsigned char byte)
{
    for (const LineDrawingRow& row : line_drawing_rows)
        if (row.cp437 == byte)
            return row.vt100;
    return 0;
}

// The glyph of `byte` as one printable byte of the character set that `to`
// converts into, or 0 when it has none (or needs more than one byte, which
// a terminal may show wider than one cell).
static unsigned char convert_glyph(iconv_t to, unsigned char byte)
{
    const char* glyph = cp437_utf8(byte);
    char* in = const_cast<char*>(glyph);
    size_t in_left = std::strlen(glyph);
    char converted[CONVERTED_MAX];
    char* out = converted;
    size_t out_left = sizeof converted;
    iconv(to, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
    if (iconv(to, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1) || in_left != 0)
        return 0;
    if (iconv(to, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1))
        return 0;
    if (out - converted != 1)
        return 0;
    unsigned char result = static_cast<unsigned char>(converted[0]);
    return result < 0x20 || result == 0x7F ? 0 : result;
}

void cp437_begin_narrow(const char* codeset)
{
    iconv_t to = reinterpret_cast<iconv_t>(-1);
    if (codeset != nullptr && codeset[0] != '\0')
        to = iconv_open(codeset, "UTF-8");
    for (int byte = 0; byte < 256; ++byte) {
        NarrowGlyph glyph = {'?', false};
        unsigned char b = static_cast<unsigned char>(byte);
        char vt100 = cp437_line_drawing(b);
        if (b == 0x00) {
            glyph.byte = ' ';
        } else if (b >= 0x20 && b <= 0x7E) {
            glyph.byte = b;
        } else if (vt100 != 0) {
            glyph = {static_cast<unsigned char>(vt100), true};
        } else if (to != reinterpret_cast<iconv_t>(-1)) {
            unsigned char converted = convert_glyph(to, b);
            if (converted != 0)
                glyph.byte = converted;
        }
        narrow_glyphs[byte] = glyph;
    }
    if (to != reinterpret_cast<iconv_t>(-1))
        iconv_close(to);
    narrow_ready = true;
}

NarrowGlyph cp437_narrow(unsigned char byte)
{
    if (!narrow_ready)
        cp437_begin_narrow(nullptr);  // ASCII and the line-drawing set alone
    return narrow_glyphs[byte];
}

size_t locale_codeset(char* out, size_t capacity)
{
    if (capacity == 0)
        return 0;
    out[0] = '\0';
    size_t length = 0;
    if (setlocale(LC_CTYPE, "") != nullptr) {
        const char* codeset = nl_langinfo(CODESET);
        while (codeset != nullptr && codeset[length] != '\0' && length + 1 < capacity) {
            out[length] = codeset[length];
            ++length;
        }
        out[length] = '\0';
    }
    setlocale(LC_CTYPE, "C");  // the rest of the program keeps the C locale's rules
    return length;
}
