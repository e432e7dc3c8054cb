// The CP437 glyphs on a terminal whose locale is not UTF-8: each as one
// byte, either of the VT100 line-drawing set or of the locale's own
// character set, or as '?'; and the other way, what a byte typed in that
// set is in CP437. The tables are made once, at start-up, so that showing a
// glyph or taking a key later costs no conversion and no allocation.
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
    UCS4_BYTES = 4,      // one code point as UCS-4BE
};

static const iconv_t NO_CONVERSION = reinterpret_cast<iconv_t>(-1);

static NarrowGlyph narrow_glyphs[256];
static NarrowKeys narrow_keys;
static bool narrow_ready;

char cp437_line_drawing(unsigned char byte)
{
    for (const LineDrawingRow& row : line_drawing_rows)
        if (row.cp437 == byte)
            return row.vt100;
    return 0;
}

// Converts the `count` bytes of `text` whole with `conversion`, from its
// initial shift state and back to it, into `out`; returns how many bytes
// that gave, or 0 when `text` does not convert whole.
static size_t convert_whole(iconv_t conversion, const char* text, size_t count,
                            unsigned char out[CONVERTED_MAX])
{
    char* in = const_cast<char*>(text);
    size_t in_left = count;
    char* next = reinterpret_cast<char*>(out);
    size_t out_left = CONVERTED_MAX;
    iconv(conversion, nullptr, nullptr, nullptr, nullptr);  // the initial shift state
    if (iconv(conversion, &in, &in_left, &next, &out_left) == static_cast<size_t>(-1) ||
        in_left != 0)
        return 0;
    if (iconv(conversion, nullptr, nullptr, &next, &out_left) == static_cast<size_t>(-1))
        return 0;
    return CONVERTED_MAX - out_left;
}

// The glyph of `byte` as one printable byte of the character set that `to`
// converts into, or 0 when it has none (or needs more than one byte, which
// a terminal may show wider than one cell).
static unsigned char convert_glyph(iconv_t to, unsigned char byte)
{
    const char* glyph = cp437_utf8(byte);
    unsigned char converted[CONVERTED_MAX];
    if (convert_whole(to, glyph, std::strlen(glyph), converted) != 1)
        return 0;
    return converted[0] < 0x20 || converted[0] == 0x7F ? 0 : converted[0];
}

// The CP437 byte that `byte` of the character set that `from` converts from
// (into UCS-4BE) types, or 0: a byte that is no character there alone (the
// start of a longer one, or none at all) types nothing.
static unsigned char convert_key(iconv_t from, unsigned char byte)
{
    const char typed = static_cast<char>(byte);
    unsigned char converted[CONVERTED_MAX];
    if (convert_whole(from, &typed, 1, converted) != UCS4_BYTES)
        return 0;
    uint32_t code_point = 0;
    for (int i = 0; i < UCS4_BYTES; ++i)
        code_point = code_point << 8 | converted[i];
    int cp437 = cp437_typed(code_point);
    return cp437 < 0 ? 0 : static_cast<unsigned char>(cp437);
}

// The names the C libraries give ASCII as a locale's character set (the C
// and POSIX locales'): it has nothing past 0x7F, so converting into it or
// out of it gives what no conversion gives, and opening one would only
// allocate iconv's tables.
static const char* const ascii_names[] = {"ANSI_X3.4-1968", "ASCII", "US-ASCII"};

static bool is_ascii(const char* codeset)
{
    for (const char* name : ascii_names)
        if (std::strcmp(codeset, name) == 0)
            return true;
    return false;
}

static iconv_t open_conversion(const char* to, const char* from)
{
    if (to == nullptr || to[0] == '\0' || from == nullptr || from[0] == '\0' ||
        is_ascii(to) || is_ascii(from))
        return NO_CONVERSION;
    return iconv_open(to, from);
}

static void begin_narrow_keys(const char* codeset)
{
    iconv_t from = open_conversion("UCS-4BE", codeset);
    for (int byte = 0x80; byte < 256; ++byte) {
        unsigned char b = static_cast<unsigned char>(byte);
        narrow_keys.cp437[byte - 0x80] = from == NO_CONVERSION ? 0 : convert_key(from, b);
    }
    if (from != NO_CONVERSION)
        iconv_close(from);
}

void cp437_begin_narrow(const char* codeset)
{
    iconv_t to = open_conversion(codeset, "UTF-8");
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
        } else if (to != NO_CONVERSION) {
            unsigned char converted = convert_glyph(to, b);
            if (converted != 0)
                glyph.byte = converted;
        }
        narrow_glyphs[byte] = glyph;
    }
    if (to != NO_CONVERSION)
        iconv_close(to);
    begin_narrow_keys(codeset);
    narrow_ready = true;
}

NarrowGlyph cp437_narrow(unsigned char byte)
{
    if (!narrow_ready)
        cp437_begin_narrow(nullptr);  // ASCII and the line-drawing set alone
    return narrow_glyphs[byte];
}

const NarrowKeys* cp437_narrow_keys()
{
    if (!narrow_ready)
        cp437_begin_narrow(nullptr);
    return &narrow_keys;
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
