// Decodes the bytes a terminal sends for keys into PC BIOS key words: ASCII
// and control keys, characters (UTF-8, or one byte each of the locale's own
// set) as CP437 bytes, Alt with a letter, and the escape sequences of the
// cursor, editing, function and keypad keys, alone or with the modifiers the
// PC's basic keyboard service delivers. Whatever else the terminal sends (other
// sequences, mouse reports, replies) is dropped whole by the grammar of
// terminal input.
#include "platform/terminal/keyboard.h"

#include "platform/terminal/screen.h"

#include <cstring>

// Each sequence appears once; where families agree the row stands under the
// first family that sends it. Sequences not listed here (F11 and F12, Ctrl
// with Up, Down, Insert or Delete, Alt with a cursor key, which the PC's
// basic keyboard service does not deliver; keys with two modifiers; any
// other) are dropped whole.
const KeyRow key_rows[] = {
    // xterm and its descendants (VTE, tmux, iTerm2, the Linux console for the
    // cursor and editing keys): CSI forms in normal cursor mode.
    {"\x1b[A", WORD_UP}, {"\x1b[B", WORD_DOWN}, {"\x1b[C", WORD_RIGHT}, {"\x1b[D", WORD_LEFT},
    {"\x1b[H", WORD_HOME}, {"\x1b[F", WORD_END},
    {"\x1b[2~", WORD_INS}, {"\x1b[3~", WORD_DEL}, {"\x1b[5~", WORD_PGUP}, {"\x1b[6~", WORD_PGDN},
    {"\x1b[15~", WORD_F5}, {"\x1b[17~", WORD_F6}, {"\x1b[18~", WORD_F7},
    {"\x1b[19~", WORD_F8}, {"\x1b[20~", WORD_F9}, {"\x1b[21~", WORD_F10},

    // xterm SS3 forms: the cursor keys in application mode, Home and End,
    // and F1 to F4.
    {"\x1bOA", WORD_UP}, {"\x1bOB", WORD_DOWN}, {"\x1bOC", WORD_RIGHT}, {"\x1bOD", WORD_LEFT},
    {"\x1bOH", WORD_HOME}, {"\x1bOF", WORD_END},
    {"\x1bOP", WORD_F1}, {"\x1bOQ", WORD_F2}, {"\x1bOR", WORD_F3}, {"\x1bOS", WORD_F4},

    // Linux console: Home and End as VT220 editing keys, F1 to F5.
    {"\x1b[1~", WORD_HOME}, {"\x1b[4~", WORD_END},
    {"\x1b[[A", WORD_F1}, {"\x1b[[B", WORD_F2}, {"\x1b[[C", WORD_F3},
    {"\x1b[[D", WORD_F4}, {"\x1b[[E", WORD_F5},

    // rxvt and PuTTY: Home and End, F1 to F4 as VT220 function keys.
    {"\x1b[7~", WORD_HOME}, {"\x1b[8~", WORD_END},
    {"\x1b[11~", WORD_F1}, {"\x1b[12~", WORD_F2}, {"\x1b[13~", WORD_F3}, {"\x1b[14~", WORD_F4},

    // xterm's modified keys (VTE, tmux, iTerm2 alike): the modifier as a
    // second parameter, 2 Shift, 3 Alt, 5 Ctrl. Shift with a cursor or
    // editing key is the key itself, as on the PC.
    {"\x1b[1;2P", modified_f(WORD_SHIFT_F1, 1)}, {"\x1b[1;2Q", modified_f(WORD_SHIFT_F1, 2)},
    {"\x1b[1;2R", modified_f(WORD_SHIFT_F1, 3)}, {"\x1b[1;2S", modified_f(WORD_SHIFT_F1, 4)},
    {"\x1b[15;2~", modified_f(WORD_SHIFT_F1, 5)}, {"\x1b[17;2~", modified_f(WORD_SHIFT_F1, 6)},
    {"\x1b[18;2~", modified_f(WORD_SHIFT_F1, 7)}, {"\x1b[19;2~", modified_f(WORD_SHIFT_F1, 8)},
    {"\x1b[20;2~", modified_f(WORD_SHIFT_F1, 9)}, {"\x1b[21;2~", modified_f(WORD_SHIFT_F1, 10)},
    {"\x1b[1;5P", modified_f(WORD_CTRL_F1, 1)}, {"\x1b[1;5Q", modified_f(WORD_CTRL_F1, 2)},
    {"\x1b[1;5R", modified_f(WORD_CTRL_F1, 3)}, {"\x1b[1;5S", modified_f(WORD_CTRL_F1, 4)},
    {"\x1b[15;5~", modified_f(WORD_CTRL_F1, 5)}, {"\x1b[17;5~", modified_f(WORD_CTRL_F1, 6)},
    {"\x1b[18;5~", modified_f(WORD_CTRL_F1, 7)}, {"\x1b[19;5~", modified_f(WORD_CTRL_F1, 8)},
    {"\x1b[20;5~", modified_f(WORD_CTRL_F1, 9)}, {"\x1b[21;5~", modified_f(WORD_CTRL_F1, 10)},
    {"\x1b[1;3P", modified_f(WORD_ALT_F1, 1)}, {"\x1b[1;3Q", modified_f(WORD_ALT_F1, 2)},
    {"\x1b[1;3R", modified_f(WORD_ALT_F1, 3)}, {"\x1b[1;3S", modified_f(WORD_ALT_F1, 4)},
    {"\x1b[15;3~", modified_f(WORD_ALT_F1, 5)}, {"\x1b[17;3~", modified_f(WORD_ALT_F1, 6)},
    {"\x1b[18;3~", modified_f(WORD_ALT_F1, 7)}, {"\x1b[19;3~", modified_f(WORD_ALT_F1, 8)},
    {"\x1b[20;3~", modified_f(WORD_ALT_F1, 9)}, {"\x1b[21;3~", modified_f(WORD_ALT_F1, 10)},
    {"\x1b[1;5D", WORD_CTRL_LEFT}, {"\x1b[1;5C", WORD_CTRL_RIGHT},
    {"\x1b[1;5H", WORD_CTRL_HOME}, {"\x1b[1;5F", WORD_CTRL_END},
    {"\x1b[5;5~", WORD_CTRL_PGUP}, {"\x1b[6;5~", WORD_CTRL_PGDN},
    {"\x1b[1;2A", WORD_UP}, {"\x1b[1;2B", WORD_DOWN}, {"\x1b[1;2C", WORD_RIGHT},
    {"\x1b[1;2D", WORD_LEFT}, {"\x1b[1;2H", WORD_HOME}, {"\x1b[1;2F", WORD_END},
    {"\x1b[2;2~", WORD_INS}, {"\x1b[3;2~", WORD_DEL},
    {"\x1b[5;2~", WORD_PGUP}, {"\x1b[6;2~", WORD_PGDN},
    {"\x1b[Z", WORD_SHIFT_TAB},

    // Alt with a digit, minus or equals, sent as ESC and the key (xterm
    // with metaSendsEscape, tmux, rxvt, the Linux console).
    {"\x1b" "1", modified_f(WORD_ALT_1, 1)}, {"\x1b" "2", modified_f(WORD_ALT_1, 2)},
    {"\x1b" "3", modified_f(WORD_ALT_1, 3)}, {"\x1b" "4", modified_f(WORD_ALT_1, 4)},
    {"\x1b" "5", modified_f(WORD_ALT_1, 5)}, {"\x1b" "6", modified_f(WORD_ALT_1, 6)},
    {"\x1b" "7", modified_f(WORD_ALT_1, 7)}, {"\x1b" "8", modified_f(WORD_ALT_1, 8)},
    {"\x1b" "9", modified_f(WORD_ALT_1, 9)}, {"\x1b" "0", modified_f(WORD_ALT_1, 10)},
    {"\x1b-", modified_f(WORD_ALT_1, 11)}, {"\x1b=", modified_f(WORD_ALT_1, 12)},

    // rxvt's modified keys: Shift-F3 to Shift-F10 as VT220 F13 to F20 (so
    // does the Linux console; Shift-F1 and Shift-F2 are F11 and F12 there,
    // the same bytes as xterm's F11 and F12, and stay out), Ctrl with '^'
    // and Shift with '$' as the final byte, Shift with a cursor key in lower
    // case, Ctrl with one as SS3 in lower case, Alt as an ESC before the key.
    {"\x1b[25~", modified_f(WORD_SHIFT_F1, 3)}, {"\x1b[26~", modified_f(WORD_SHIFT_F1, 4)},
    {"\x1b[28~", modified_f(WORD_SHIFT_F1, 5)}, {"\x1b[29~", modified_f(WORD_SHIFT_F1, 6)},
    {"\x1b[31~", modified_f(WORD_SHIFT_F1, 7)}, {"\x1b[32~", modified_f(WORD_SHIFT_F1, 8)},
    {"\x1b[33~", modified_f(WORD_SHIFT_F1, 9)}, {"\x1b[34~", modified_f(WORD_SHIFT_F1, 10)},
    {"\x1b[11^", modified_f(WORD_CTRL_F1, 1)}, {"\x1b[12^", modified_f(WORD_CTRL_F1, 2)},
    {"\x1b[13^", modified_f(WORD_CTRL_F1, 3)}, {"\x1b[14^", modified_f(WORD_CTRL_F1, 4)},
    {"\x1b[15^", modified_f(WORD_CTRL_F1, 5)}, {"\x1b[17^", modified_f(WORD_CTRL_F1, 6)},
    {"\x1b[18^", modified_f(WORD_CTRL_F1, 7)}, {"\x1b[19^", modified_f(WORD_CTRL_F1, 8)},
    {"\x1b[20^", modified_f(WORD_CTRL_F1, 9)}, {"\x1b[21^", modified_f(WORD_CTRL_F1, 10)},
    {"\x1b\x1b[11~", modified_f(WORD_ALT_F1, 1)}, {"\x1b\x1b[12~", modified_f(WORD_ALT_F1, 2)},
    {"\x1b\x1b[13~", modified_f(WORD_ALT_F1, 3)}, {"\x1b\x1b[14~", modified_f(WORD_ALT_F1, 4)},
    {"\x1b\x1b[15~", modified_f(WORD_ALT_F1, 5)}, {"\x1b\x1b[17~", modified_f(WORD_ALT_F1, 6)},
    {"\x1b\x1b[18~", modified_f(WORD_ALT_F1, 7)}, {"\x1b\x1b[19~", modified_f(WORD_ALT_F1, 8)},
    {"\x1b\x1b[20~", modified_f(WORD_ALT_F1, 9)}, {"\x1b\x1b[21~", modified_f(WORD_ALT_F1, 10)},
    {"\x1bOd", WORD_CTRL_LEFT}, {"\x1bOc", WORD_CTRL_RIGHT},
    {"\x1b[7^", WORD_CTRL_HOME}, {"\x1b[8^", WORD_CTRL_END},
    {"\x1b[5^", WORD_CTRL_PGUP}, {"\x1b[6^", WORD_CTRL_PGDN},
    {"\x1b[a", WORD_UP}, {"\x1b[b", WORD_DOWN}, {"\x1b[c", WORD_RIGHT}, {"\x1b[d", WORD_LEFT},
    {"\x1b[7$", WORD_HOME}, {"\x1b[8$", WORD_END}, {"\x1b[2$", WORD_INS}, {"\x1b[3$", WORD_DEL},
    {"\x1b[5$", WORD_PGUP}, {"\x1b[6$", WORD_PGDN},

    // The keypad in application mode (ESC =), as the VT100 has it and
    // xterm and its descendants send it.
    {"\x1bOp", WORD_KEYPAD_0}, {"\x1bOq", WORD_KEYPAD_1}, {"\x1bOr", WORD_KEYPAD_2},
    {"\x1bOs", WORD_KEYPAD_3}, {"\x1bOt", WORD_KEYPAD_4}, {"\x1bOu", WORD_KEYPAD_5},
    {"\x1bOv", WORD_KEYPAD_6}, {"\x1bOw", WORD_KEYPAD_7}, {"\x1bOx", WORD_KEYPAD_8},
    {"\x1bOy", WORD_KEYPAD_9}, {"\x1bOn", WORD_KEYPAD_POINT}, {"\x1bOj", WORD_KEYPAD_STAR},
    {"\x1bOm", WORD_KEYPAD_MINUS}, {"\x1bOk", WORD_KEYPAD_PLUS}, {"\x1bOM", WORD_KEYPAD_ENTER},
    {"\x1bOo", WORD_KEYPAD_SLASH}, {"\x1bOl", WORD_KEYPAD_COMMA}, {"\x1bOX", WORD_KEYPAD_EQUALS},
};

const size_t key_row_count = sizeof key_rows / sizeof key_rows[0];

// The US keyboard, one row per key: its scan code and the ASCII codes it
// types alone, with Shift and with Ctrl (0: none).
struct ScanRow {
    unsigned char scan;
    char normal, shift, control;
};

static const ScanRow scan_rows[] = {
    {0x01, 27, 27, 27}, {0x02, '1', '!', 0}, {0x03, '2', '@', 0}, {0x04, '3', '#', 0},
    {0x05, '4', '$', 0}, {0x06, '5', '%', 0}, {0x07, '6', '^', 0x1E}, {0x08, '7', '&', 0},
    {0x09, '8', '*', 0}, {0x0A, '9', '(', 0}, {0x0B, '0', ')', 0}, {0x0C, '-', '_', 0x1F},
    {0x0D, '=', '+', 0}, {0x0E, 8, 8, 0x7F}, {0x0F, 9, 9, 0},
    {0x10, 'q', 'Q', 0x11}, {0x11, 'w', 'W', 0x17}, {0x12, 'e', 'E', 0x05}, {0x13, 'r', 'R', 0x12},
    {0x14, 't', 'T', 0x14}, {0x15, 'y', 'Y', 0x19}, {0x16, 'u', 'U', 0x15}, {0x17, 'i', 'I', 0x09},
    {0x18, 'o', 'O', 0x0F}, {0x19, 'p', 'P', 0x10}, {0x1A, '[', '{', 0x1B}, {0x1B, ']', '}', 0x1D},
    {0x1C, 13, 13, 10},
    {0x1E, 'a', 'A', 0x01}, {0x1F, 's', 'S', 0x13}, {0x20, 'd', 'D', 0x04}, {0x21, 'f', 'F', 0x06},
    {0x22, 'g', 'G', 0x07}, {0x23, 'h', 'H', 0x08}, {0x24, 'j', 'J', 0x0A}, {0x25, 'k', 'K', 0x0B},
    {0x26, 'l', 'L', 0x0C}, {0x27, ';', ':', 0}, {0x28, '\'', '"', 0}, {0x29, '`', '~', 0},
    {0x2B, '\\', '|', 0x1C},
    {0x2C, 'z', 'Z', 0x1A}, {0x2D, 'x', 'X', 0x18}, {0x2E, 'c', 'C', 0x03}, {0x2F, 'v', 'V', 0x16},
    {0x30, 'b', 'B', 0x02}, {0x31, 'n', 'N', 0x0E}, {0x32, 'm', 'M', 0x0D}, {0x33, ',', '<', 0},
    {0x34, '.', '>', 0}, {0x35, '/', '?', 0}, {0x39, ' ', ' ', 0},
};

// Rows are searched in scan-code order, so that a code two keys type (8 from
// Backspace and Ctrl-H, 13 from Enter and Ctrl-M) gets the dedicated key's.
uint16_t bios_word_for_ascii(unsigned char ascii)
{
    if (ascii == 0 || ascii >= 0x80)
        return ascii;
    char c = static_cast<char>(ascii);
    for (const ScanRow& row : scan_rows) {
        if (row.normal == c || row.shift == c || row.control == c)
            return static_cast<uint16_t>(row.scan << 8 | ascii);
    }
    return ascii;
}

// Alt with a letter: the letter's scan code and ASCII 0, in either case.
static uint16_t alt_word(unsigned char letter)
{
    return static_cast<uint16_t>(bios_word_for_ascii(letter | 0x20) & 0xFF00);
}

static bool is_letter(unsigned char c)
{
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

RowMatch match_key_row(const unsigned char* bytes, size_t length, const KeyRow** row)
{
    bool partial = false;
    for (size_t i = 0; i < key_row_count; ++i) {
        size_t row_length = std::strlen(key_rows[i].bytes);
        size_t compared = row_length < length ? row_length : length;
        if (std::memcmp(bytes, key_rows[i].bytes, compared) != 0)
            continue;
        if (row_length <= length) {
            *row = &key_rows[i];
            return ROW_MATCH_COMPLETE;
        }
        partial = true;
    }
    return partial ? ROW_MATCH_PARTIAL : ROW_MATCH_NONE;
}

void key_decoder_reset(KeyDecoder* decoder)
{
    decoder->mode = DECODING_KEYS;
    decoder->narrow = nullptr;
}

bool key_decoder_in_sequence(const KeyDecoder* decoder)
{
    return decoder->mode != DECODING_KEYS;
}

// The grammar of CSI and SS3 sequences: parameter (0x30 to 0x3F) and
// intermediate (0x20 to 0x2F) bytes, then one final byte.
static bool is_parameter_byte(unsigned char c)
{
    return c >= 0x20 && c <= 0x3F;
}

static bool is_final_byte(unsigned char c)
{
    return c >= 0x40 && c <= 0x7E;
}

// ESC and these begin an OSC, DCS, APC, PM or SOS string.
static bool is_string_introducer(unsigned char c)
{
    return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X';
}

// Drops an escape sequence whose body starts at `start`. A byte that cannot
// belong to a sequence ends it early and is decoded on its own.
static size_t drop_sequence(KeyDecoder* decoder, const unsigned char* b, size_t n,
                            size_t start, bool paused)
{
    size_t k = start;
    while (k < n && is_parameter_byte(b[k]))
        ++k;
    if (k < n)
        return is_final_byte(b[k]) ? k + 1 : k;
    if (paused)
        return n;
    if (n >= DECODE_SEQUENCE_MAX) {
        decoder->mode = DROPPING_SEQUENCE;
        return n;
    }
    return 0;
}

// The rest of an over-long sequence, dropped up to and with its final byte.
static size_t skip_sequence_rest(KeyDecoder* decoder, const unsigned char* b, size_t n)
{
    size_t k = 0;
    while (k < n && is_parameter_byte(b[k]))
        ++k;
    if (k < n) {
        decoder->mode = DECODING_KEYS;
        return is_final_byte(b[k]) ? k + 1 : k;
    }
    return k;
}

// The body of a string, dropped up to and with BEL or ST (ESC \). An ESC
// that begins anything else ends the string and is decoded afresh; it is
// kept until the byte after it comes. No length gives a string up: a
// clipboard reply or sixel data may run to many kilobytes, and only a pause
// (see decode_key) ends one whose terminator was lost.
static size_t skip_string(KeyDecoder* decoder, const unsigned char* b, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        if (b[k] == 0x1B) {
            if (k + 1 == n)
                return k;
            decoder->mode = DECODING_KEYS;
            return b[k + 1] == '\\' ? k + 2 : k;
        }
        if (b[k] == '\a') {
            decoder->mode = DECODING_KEYS;
            return k + 1;
        }
    }
    return n;
}

// CSI, including the Linux console's ESC [ [ letter and the X10 mouse
// report ESC [ M with exactly three bytes after it.
static size_t drop_csi(KeyDecoder* decoder, const unsigned char* b, size_t n, bool paused)
{
    if (n >= 3 && b[2] == 'M') {
        if (n < 6)
            return paused ? n : 0;
        return 6;
    }
    if (n < 3 || b[2] != '[')
        return drop_sequence(decoder, b, n, 2, paused);
    if (n == 3)
        return paused ? 3 : 0;
    return is_final_byte(b[3]) ? 4 : 3;
}

// ESC O: an SS3 sequence, or Alt+O when no sequence byte follows.
static size_t decode_ss3(KeyDecoder* decoder, const unsigned char* b, size_t n,
                         bool paused, int* key)
{
    if (n == 2 && !paused)
        return 0;
    if (n > 2 && (is_parameter_byte(b[2]) || is_final_byte(b[2])))
        return drop_sequence(decoder, b, n, 2, paused);
    *key = alt_word('o');
    return 2;
}

// ESC and an introducer: a string when anything follows within the pause,
// else the Alt key it also is (Alt+P, Alt+X; the others the PC does not
// deliver).
static size_t begin_string(KeyDecoder* decoder, const unsigned char* b, size_t n,
                           bool paused, int* key)
{
    if (n == 2) {
        if (!paused)
            return 0;
        if (is_letter(b[1]))
            *key = alt_word(b[1]);
        return 2;
    }
    decoder->mode = DROPPING_STRING;
    return 2;
}

static size_t decode_escape(KeyDecoder* decoder, const unsigned char* b, size_t n,
                            bool paused, int* key);

// ESC ESC: Alt with a key sent as a sequence (dropped whole), or an ESC key
// followed by another.
static size_t decode_double_escape(KeyDecoder* decoder, const unsigned char* b, size_t n,
                                   bool paused, int* key)
{
    if (n == 2 && !paused)
        return 0;
    if (n > 2 && (b[2] == '[' || b[2] == 'O')) {
        int modified_key = DECODE_NONE;
        size_t used = decode_escape(decoder, b + 1, n - 1, paused, &modified_key);
        return used == 0 ? 0 : used + 1;
    }
    *key = BIOS_WORD_ESC;
    return 1;
}

static size_t decode_escape(KeyDecoder* decoder, const unsigned char* b, size_t n,
                            bool paused, int* key)
{
    const KeyRow* row = nullptr;
    RowMatch match = match_key_row(b, n, &row);
    if (match == ROW_MATCH_COMPLETE) {
        *key = row->bios_word;
        return std::strlen(row->bytes);
    }
    if (match == ROW_MATCH_PARTIAL && !paused)
        return 0;
    if (n == 1) {
        *key = BIOS_WORD_ESC;
        return 1;
    }
    if (b[1] == '[')
        return drop_csi(decoder, b, n, paused);
    if (b[1] == 'O')
        return decode_ss3(decoder, b, n, paused, key);
    if (is_string_introducer(b[1]))
        return begin_string(decoder, b, n, paused, key);
    if (b[1] == 0x1B)
        return decode_double_escape(decoder, b, n, paused, key);
    if (is_letter(b[1]))
        *key = alt_word(b[1]);
    return 2;  // any other Alt key is one the PC does not deliver: dropped
}

// A UTF-8 character, as the CP437 byte it types (cp437_typed); one that
// types nothing, and a broken sequence, are dropped.
static size_t decode_utf8(const unsigned char* b, size_t n, bool paused, int* key)
{
    unsigned char lead = b[0];
    size_t need = 0;
    uint32_t code_point = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2, code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3, code_point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4, code_point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 1;
    }
    for (size_t k = 1; k < need; ++k) {
        if (k >= n)
            return paused ? n : 0;
        if (b[k] < low || b[k] > high)
            return k;
        code_point = code_point << 6 | (b[k] & 0x3F);
        low = 0x80, high = 0xBF;
    }
    int byte = cp437_typed(code_point);
    if (byte >= 0)
        *key = byte;
    return need;
}

// A byte from 0x80 up of the locale's own character set, as the CP437 byte
// it types; one that types nothing is dropped.
static size_t decode_narrow(const NarrowKeys* narrow, unsigned char byte, int* key)
{
    unsigned char typed = narrow->cp437[byte - 0x80];
    if (typed != 0)
        *key = typed;
    return 1;
}

// A single byte: printable ASCII as itself, Enter from CR or LF, Backspace
// from BS or DEL, and the other control codes as Ctrl keys. NUL, which
// terminals send for Ctrl-@, is the PC's Ctrl-2: scan code 3, character 0.
static int ascii_key(unsigned char c)
{
    if (c == '\r' || c == '\n')
        return bios_word_for_ascii('\r');
    if (c == 0x7F)
        return bios_word_for_ascii(8);
    if (c == 0)
        return WORD_CTRL_2;
    return bios_word_for_ascii(c);
}

size_t decode_key(KeyDecoder* decoder, const unsigned char* pending, size_t length,
                  bool paused, int* key)
{
    *key = DECODE_NONE;
    if (decoder->mode != DECODING_KEYS) {
        if (paused) {
            decoder->mode = DECODING_KEYS;  // a pause abandons any sequence or string
        } else {
            size_t used = decoder->mode == DROPPING_STRING
                              ? skip_string(decoder, pending, length)
                              : skip_sequence_rest(decoder, pending, length);
            if (used > 0 || decoder->mode != DECODING_KEYS)
                return used;
        }
    }
    if (length == 0)
        return 0;
    if (pending[0] == 0x1B)
        return decode_escape(decoder, pending, length, paused, key);
    if (pending[0] >= 0x80 && decoder->narrow != nullptr)
        return decode_narrow(decoder->narrow, pending[0], key);
    if (pending[0] >= 0x80)
        return decode_utf8(pending, length, paused, key);
    *key = ascii_key(pending[0]);
    return 1;
}

void key_buffer_clear(KeyBuffer* buffer)
{
    buffer->first = 0;
    buffer->count = 0;
}

KeyPut key_buffer_put(KeyBuffer* buffer, uint16_t word, const unsigned char* bytes, size_t length)
{
    if (buffer->count == KEY_BUFFER_KEYS || length > KEY_BYTES_MAX)
        return KEY_LOST;
    BufferedKey& key = buffer->keys[(buffer->first + buffer->count) % KEY_BUFFER_KEYS];
    key.word = word;
    key.length = static_cast<unsigned char>(length);
    std::memcpy(key.bytes, bytes, length);
    ++buffer->count;
    return KEY_KEPT;
}

const BufferedKey* key_buffer_at(const KeyBuffer* buffer, size_t index)
{
    return &buffer->keys[(buffer->first + index) % KEY_BUFFER_KEYS];
}

void key_buffer_drop(KeyBuffer* buffer, size_t count)
{
    if (count > buffer->count)
        count = buffer->count;
    buffer->first = (buffer->first + count) % KEY_BUFFER_KEYS;
    buffer->count -= count;
}

size_t key_buffer_count(const KeyBuffer* buffer)
{
    return buffer->count;
}
