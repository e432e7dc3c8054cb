// The CP437 character set as the terminal shows it: one UTF-8 glyph per byte,
// the reverse lookup for typed characters, and the locale test for UTF-8.
#include "platform/terminal/screen.h"

#include <cstring>

// Rows of sixteen bytes. The control range shows the PC's glyphs so that a
// control byte in a file is seen, never obeyed; 0x00 is a blank.
static const char* const cp437_glyphs[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",  // 0x00
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",  // 0x10
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",  // 0x20
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",  // 0x30
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",  // 0x40
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_", // 0x50
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",  // 0x60
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",  // 0x70
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",  // 0x80
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",  // 0x90
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",  // 0xA0
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",  // 0xB0
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",  // 0xC0
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",  // 0xD0
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",  // 0xE0
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0", // 0xF0
};

const char* cp437_utf8(unsigned char byte)
{
    return cp437_glyphs[byte];
}

// Encodes a code point below 0x10000 (every CP437 glyph is one) as UTF-8.
static size_t encode_utf8(uint32_t code_point, char out[4])
{
    if (code_point < 0x80) {
        out[0] = static_cast<char>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = static_cast<char>(0xC0 | (code_point >> 6));
        out[1] = static_cast<char>(0x80 | (code_point & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (code_point >> 12));
    out[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    return 3;
}

int cp437_from_code_point(uint32_t code_point)
{
    if (code_point < 0x80)
        return static_cast<int>(code_point);
    if (code_point > 0xFFFF)
        return -1;
    char text[4];
    size_t length = encode_utf8(code_point, text);
    for (int byte = 0; byte < 256; ++byte) {
        const char* glyph = cp437_glyphs[byte];
        if (byte >= 0x20 && byte < 0x7F)
            continue;  // ASCII glyphs are their own code points
        if (std::strlen(glyph) == length && std::memcmp(glyph, text, length) == 0)
            return byte;
    }
    return -1;
}

// The glyphs of the control range below 0x20 are not typed, since as keys
// they would be Enter, Backspace or ESC; the pilcrow and the section sign
// are, since national keyboards have them, and so is the house at 0x7F,
// which Alt-8 stores as well (its scan code's low byte).
int cp437_typed(uint32_t code_point)
{
    int byte = cp437_from_code_point(code_point);
    return byte >= 0x7F || byte == 0x14 || byte == 0x15 ? byte : -1;
}

// Whether `text` contains "utf-8" or "utf8", in any case.
static bool names_utf8(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if ((p[0] | 0x20) != 'u' || (p[1] | 0x20) != 't' || (p[2] | 0x20) != 'f')
            continue;
        const char* rest = p[3] == '-' ? p + 4 : p + 3;
        if (rest[0] == '8')
            return true;
    }
    return false;
}

bool locale_names_utf8(const char* lc_all, const char* lc_ctype, const char* lang)
{
    const char* settings[3] = {lc_all, lc_ctype, lang};
    for (const char* setting : settings) {
        if (setting != nullptr && setting[0] != '\0')
            return names_utf8(setting);
    }
    return false;
}
