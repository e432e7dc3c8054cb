// Decoding what a terminal's keyboard sends into PC BIOS key words, and the
// keyboard buffer the words wait in to be read. Pure: no I/O and no clock, so
// that it can be tested and fuzzed on any byte stream.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    // Bytes of an unknown escape sequence the decoder gathers before it drops
    // them and then skips the rest of that sequence; a reader's buffer holds
    // at least this many.
    DECODE_SEQUENCE_MAX = 32,
    // The decoder's answer when it yields no key (more bytes needed, or the
    // bytes consumed were dropped).
    DECODE_NONE = -1,
    BIOS_WORD_ESC = 0x011B,
    BIOS_WORD_ENTER = 0x1C0D,
    // The most bytes of one key that decode_key yields (its longest row has
    // seven).
    KEY_BYTES_MAX = 8,
    // Keys the keyboard buffer holds; one typed into a full buffer is lost.
    KEY_BUFFER_KEYS = 1024,
};

// PC scan codes of the extended keys, as the high byte of a BIOS word with
// ASCII 0.
enum : uint16_t {
    WORD_F1 = 0x3B00, WORD_F2 = 0x3C00, WORD_F3 = 0x3D00, WORD_F4 = 0x3E00,
    WORD_F5 = 0x3F00, WORD_F6 = 0x4000, WORD_F7 = 0x4100, WORD_F8 = 0x4200,
    WORD_F9 = 0x4300, WORD_F10 = 0x4400,
    WORD_HOME = 0x4700, WORD_UP = 0x4800, WORD_PGUP = 0x4900, WORD_LEFT = 0x4B00,
    WORD_RIGHT = 0x4D00, WORD_END = 0x4F00, WORD_DOWN = 0x5000, WORD_PGDN = 0x5100,
    WORD_INS = 0x5200, WORD_DEL = 0x5300,
    // The keys with Shift, Ctrl or Alt that the basic keyboard service
    // delivers; F1 to F10 with each of the three run in order from these.
    WORD_CTRL_2 = 0x0300, WORD_SHIFT_TAB = 0x0F00,
    WORD_SHIFT_F1 = 0x5400, WORD_CTRL_F1 = 0x5E00, WORD_ALT_F1 = 0x6800,
    WORD_CTRL_LEFT = 0x7300, WORD_CTRL_RIGHT = 0x7400, WORD_CTRL_END = 0x7500,
    WORD_CTRL_PGDN = 0x7600, WORD_CTRL_HOME = 0x7700, WORD_ALT_1 = 0x7800,
    WORD_CTRL_PGUP = 0x8400,
};

// The keypad's keys, which type their characters: the digits and the point
// as with Num Lock on, with the scan codes of the cursor and editing keys
// they share; Enter and the slash as the enhanced keyboard gives them (E0),
// so that they are told from the main keyboard's; the comma and the equals
// sign, which the PC's keypad lacks, with the scan codes of the keyboards
// that have them.
enum : uint16_t {
    WORD_KEYPAD_0 = 0x5230, WORD_KEYPAD_1 = 0x4F31, WORD_KEYPAD_2 = 0x5032,
    WORD_KEYPAD_3 = 0x5133, WORD_KEYPAD_4 = 0x4B34, WORD_KEYPAD_5 = 0x4C35,
    WORD_KEYPAD_6 = 0x4D36, WORD_KEYPAD_7 = 0x4737, WORD_KEYPAD_8 = 0x4838,
    WORD_KEYPAD_9 = 0x4939, WORD_KEYPAD_POINT = 0x532E, WORD_KEYPAD_STAR = 0x372A,
    WORD_KEYPAD_MINUS = 0x4A2D, WORD_KEYPAD_PLUS = 0x4E2B, WORD_KEYPAD_ENTER = 0xE00D,
    WORD_KEYPAD_SLASH = 0xE02F, WORD_KEYPAD_COMMA = 0x7E2C, WORD_KEYPAD_EQUALS = 0x593D,
};

// Fn with a modifier (n from 1 to 10): the n-th code of the run at `first`.
constexpr uint16_t modified_f(uint16_t first, int n)
{
    return static_cast<uint16_t>(first + (n - 1) * 0x100);
}

// One key that terminals send as a sequence of bytes.
struct KeyRow {
    const char* bytes;   // what the terminal sends, starting with ESC
    uint16_t bios_word;  // scan code high, ASCII 0 low
};

extern const KeyRow key_rows[];
extern const size_t key_row_count;

enum RowMatch {
    ROW_MATCH_NONE,      // no row starts with the bytes
    ROW_MATCH_PARTIAL,   // the bytes are the start of a row
    ROW_MATCH_COMPLETE,  // a whole row starts the bytes
};

// Matches the start of `bytes` against the rows; on a complete match `*row`
// is the row.
RowMatch match_key_row(const unsigned char* bytes, size_t length, const KeyRow** row);

// What the decoder is inside of between calls.
enum KeyDecoderMode {
    DECODING_KEYS,
    DROPPING_SEQUENCE,  // the rest of an over-long CSI or SS3 sequence
    DROPPING_STRING,    // an OSC, DCS, APC, PM or SOS string of any length, up
                        //   to BEL or ST, or to a pause (its end was lost)
};

struct NarrowKeys;

// What the decoder remembers between calls, and how it reads typed text.
struct KeyDecoder {
    KeyDecoderMode mode;
    // Typed bytes from 0x80 up: null, UTF-8; else each byte is one
    // character of the locale's own set, typed as this table says
    // (cp437_narrow_keys).
    const NarrowKeys* narrow;
};

// Puts the decoder in no sequence, reading typed text as UTF-8.
void key_decoder_reset(KeyDecoder* decoder);

// Whether the decoder is inside a sequence or string with nothing pending,
// so that a reader still waits the short pause before blocking: a pause
// abandons it.
bool key_decoder_in_sequence(const KeyDecoder* decoder);

// Decodes the next key from the `length` pending bytes. `paused` says that a
// short wait has passed with no further byte, so that what is pending is all
// there is (an ESC alone is then the ESC key). Returns how many bytes were
// consumed and sets `*key` to a BIOS word or DECODE_NONE: 0 consumed means
// more bytes are needed (never when `paused` and bytes are pending); bytes
// consumed with DECODE_NONE were dropped. Without a pause in between, the keys
// yielded do not depend on how the bytes were split between calls.
size_t decode_key(KeyDecoder* decoder, const unsigned char* pending, size_t length,
                  bool paused, int* key);

// The BIOS word of a key that types `ascii`: the US keyboard's scan code of
// that key, or scan code 0 for a byte from 0x80 up.
uint16_t bios_word_for_ascii(unsigned char ascii);


// The keyboard buffer: keys decoded and not yet read, oldest first, each
// with the bytes the terminal sent for it.
struct BufferedKey {
    uint16_t word;
    unsigned char length;
    unsigned char bytes[KEY_BYTES_MAX];
};

struct KeyBuffer {
    BufferedKey keys[KEY_BUFFER_KEYS];
    size_t first;  // index of the oldest
    size_t count;
};

enum KeyPut {
    KEY_KEPT,
    KEY_LOST,  // the buffer is full, or the key has more than KEY_BYTES_MAX bytes
};

void key_buffer_clear(KeyBuffer* buffer);
KeyPut key_buffer_put(KeyBuffer* buffer, uint16_t word, const unsigned char* bytes, size_t length);
// The `index`-th oldest key (below key_buffer_count); removes the oldest
// `count` keys (at most key_buffer_count).
const BufferedKey* key_buffer_at(const KeyBuffer* buffer, size_t index);
void key_buffer_drop(KeyBuffer* buffer, size_t count);
size_t key_buffer_count(const KeyBuffer* buffer);
