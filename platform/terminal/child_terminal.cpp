// A child program's terminal: a pseudo-terminal of 80 x 25, the controlling
// terminal of a session of the child's own, whose output libvterm takes into
// the BIOS screen, cell by cell with its attributes. Nothing the child sends
// reaches the real terminal as it stands: the writer shows the screen model,
// so no mode, colour, character set or title the child sets can outlast it.
// The model takes what libvterm changed at most once per SHOW_INTERVAL_MS
// while output keeps coming, and the real terminal is written then: a
// flood of output costs little more than libvterm's parse of it.
// The child's keys are those typed at the real terminal, decoded as the key
// wait decodes them into the keyboard buffer, as the PC's keyboard service
// keeps them, and handed to the child's terminal as it takes them: a key
// once the terminal holds none of those before it (in canonical mode a line
// at a time), sent as the child's own terminal sends it, in the modes the
// child set. What the child has not taken when it ends is still in the
// buffer for the key wait, as typed; its line discipline never edits it.
// The child's session ends with it: what is left of its process group is
// killed, and closing the master hangs up the rest; the caller ends what
// ignores the hang-up.
#include "platform/terminal/control.h"
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"

#include <vterm.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

enum {
    // libvterm's state and its two screen buffers at 80 x 25 take about
    // 145 KiB, all at the start.
    ARENA_BYTES = 192 * 1024,
    CHUNK_BYTES = 4096,        // output read at once
    CHUNKS_PER_STEP = 16,      // then keys are passed on
    // After the child's end: more steps than a pseudo-terminal holds (some
    // 68 KiB on Linux), and a bound should a process it left keep writing.
    FINAL_STEPS = 4,
    SHOW_INTERVAL_MS = 20,     // the least time between two writes of the child's output
    CHILD_POLL_MS = 10,        // the wait for the child where no SIGCHLD comes
    COLOUR_DEFAULT_FG = 7,
    COLOUR_DEFAULT_BG = 0,
    GLYPH_CACHE = 64,          // code points looked up lately (a power of 2)
    KEYS_PENDING = 64,         // typed bytes not yet decoded (DECODE_SEQUENCE_MAX or more)
    KEYS_LOOK_MS = 10,         // how often keys waiting for the child's terminal look
    // The bytes of the keys handed at once: a whole buffer of the longest.
    HANDED_BYTES = KEY_BUFFER_KEYS * KEY_BYTES_MAX,
    FUNCTION_KEYS = 10,        // F1 to F10, alone or with one modifier
};

// libvterm's memory: taken from a fixed arena, zeroed as it requires, and
// given back all at once, zeroed again before the next child's terminal.
struct Arena {
    alignas(std::max_align_t) unsigned char bytes[ARENA_BYTES];
    size_t used;
};

// Where libvterm's screen has changed since the model last took it: rows
// and columns from start to end; no row when start_row is end_row.
struct Damage {
    int start_row, end_row;
    int start_col, end_col;
};

struct ChildScreen {
    VTerm* vt;
    VTermScreen* screen;
    int master;
    int slave;
    Damage damage;
    bool unshown;           // the model holds output the real terminal has not been sent
    long long next_show_ms; // when the real terminal may be written again
};

// Where the child's output stands in a string that libvterm 0.1 would show
// as text (PM, SOS, APC), which the output loses whole.
enum StringState {
    STRING_NONE,        // text and other sequences
    STRING_AFTER_ESC,   // an ESC, held until the next byte says what it begins
    STRING_BODY,        // inside a string: dropped
    STRING_BODY_ESC,    // an ESC inside one: ST (ESC \) ends it, any other begins anew
};

struct StringFilter {
    StringState state;
    bool eight_bit;  // not UTF-8: the C1 forms 0x98, 0x9E, 0x9F and ST 0x9C act too
};

// The CP437 bytes of code points met lately, since a picture repeats a few
// glyphs many times and each look-up searches the whole table.
struct GlyphCache {
    uint32_t code_point[GLYPH_CACHE];
    short byte[GLYPH_CACHE];  // -1: no CP437 glyph; 0 with code point 0: empty
};

// The bytes typed and not yet decoded into a key, and how many of the
// keyboard buffer's oldest keys the child's terminal has been handed.
struct ChildKeys {
    unsigned char pending[KEYS_PENDING];
    size_t count;
    KeyDecoder decoder;
    long long last_byte_ms;  // when the last bytes came
    KeyBuffer* buffer;
    size_t handed;
};

// The bytes of the keys being handed, as the child's terminal sends them;
// libvterm's bytes for a key go here while `capturing`.
struct HandedBytes {
    unsigned char bytes[HANDED_BYTES];
    size_t length;
    bool capturing;
};

// What the child's line discipline makes of the bytes handed to it, as far
// as deciding where a line ends takes it: whether the next byte is taken
// literally (after the literal-next character, in canonical mode).
struct LineView {
    const struct termios* modes;
    bool literal_next;
};

// A PC key that the child's terminal sends in its own way, by its modes.
struct TerminalKey {
    uint16_t bios_word;
    VTermKey key;
    VTermModifier modifier;
};

static const TerminalKey terminal_keys[] = {
    {WORD_UP, VTERM_KEY_UP, VTERM_MOD_NONE}, {WORD_DOWN, VTERM_KEY_DOWN, VTERM_MOD_NONE},
    {WORD_LEFT, VTERM_KEY_LEFT, VTERM_MOD_NONE}, {WORD_RIGHT, VTERM_KEY_RIGHT, VTERM_MOD_NONE},
    {WORD_HOME, VTERM_KEY_HOME, VTERM_MOD_NONE}, {WORD_END, VTERM_KEY_END, VTERM_MOD_NONE},
    {WORD_INS, VTERM_KEY_INS, VTERM_MOD_NONE}, {WORD_DEL, VTERM_KEY_DEL, VTERM_MOD_NONE},
    {WORD_PGUP, VTERM_KEY_PAGEUP, VTERM_MOD_NONE}, {WORD_PGDN, VTERM_KEY_PAGEDOWN, VTERM_MOD_NONE},
    {WORD_CTRL_LEFT, VTERM_KEY_LEFT, VTERM_MOD_CTRL},
    {WORD_CTRL_RIGHT, VTERM_KEY_RIGHT, VTERM_MOD_CTRL},
    {WORD_CTRL_HOME, VTERM_KEY_HOME, VTERM_MOD_CTRL}, {WORD_CTRL_END, VTERM_KEY_END, VTERM_MOD_CTRL},
    {WORD_CTRL_PGUP, VTERM_KEY_PAGEUP, VTERM_MOD_CTRL},
    {WORD_CTRL_PGDN, VTERM_KEY_PAGEDOWN, VTERM_MOD_CTRL},
    {WORD_SHIFT_TAB, VTERM_KEY_TAB, VTERM_MOD_SHIFT},
    {BIOS_WORD_ENTER, VTERM_KEY_ENTER, VTERM_MOD_NONE},  // CR LF in newline mode
    // The keypad: ESC O and a letter in application keypad mode (ESC =),
    // its character otherwise.
    {WORD_KEYPAD_0, VTERM_KEY_KP_0, VTERM_MOD_NONE}, {WORD_KEYPAD_1, VTERM_KEY_KP_1, VTERM_MOD_NONE},
    {WORD_KEYPAD_2, VTERM_KEY_KP_2, VTERM_MOD_NONE}, {WORD_KEYPAD_3, VTERM_KEY_KP_3, VTERM_MOD_NONE},
    {WORD_KEYPAD_4, VTERM_KEY_KP_4, VTERM_MOD_NONE}, {WORD_KEYPAD_5, VTERM_KEY_KP_5, VTERM_MOD_NONE},
    {WORD_KEYPAD_6, VTERM_KEY_KP_6, VTERM_MOD_NONE}, {WORD_KEYPAD_7, VTERM_KEY_KP_7, VTERM_MOD_NONE},
    {WORD_KEYPAD_8, VTERM_KEY_KP_8, VTERM_MOD_NONE}, {WORD_KEYPAD_9, VTERM_KEY_KP_9, VTERM_MOD_NONE},
    {WORD_KEYPAD_POINT, VTERM_KEY_KP_PERIOD, VTERM_MOD_NONE},
    {WORD_KEYPAD_STAR, VTERM_KEY_KP_MULT, VTERM_MOD_NONE},
    {WORD_KEYPAD_MINUS, VTERM_KEY_KP_MINUS, VTERM_MOD_NONE},
    {WORD_KEYPAD_PLUS, VTERM_KEY_KP_PLUS, VTERM_MOD_NONE},
    {WORD_KEYPAD_ENTER, VTERM_KEY_KP_ENTER, VTERM_MOD_NONE},
    {WORD_KEYPAD_SLASH, VTERM_KEY_KP_DIVIDE, VTERM_MOD_NONE},
    {WORD_KEYPAD_COMMA, VTERM_KEY_KP_COMMA, VTERM_MOD_NONE},
    {WORD_KEYPAD_EQUALS, VTERM_KEY_KP_EQUAL, VTERM_MOD_NONE},
};

// F1 to F10 alone and with each modifier: a run of codes from the first.
static const TerminalKey function_key_runs[] = {
    {WORD_F1, VTERM_KEY_FUNCTION_0, VTERM_MOD_NONE},
    {WORD_SHIFT_F1, VTERM_KEY_FUNCTION_0, VTERM_MOD_SHIFT},
    {WORD_CTRL_F1, VTERM_KEY_FUNCTION_0, VTERM_MOD_CTRL},
    {WORD_ALT_F1, VTERM_KEY_FUNCTION_0, VTERM_MOD_ALT},
};

static Arena arena;
static ChildScreen child;
static ChildKeys keys;
static HandedBytes handed_bytes;
static GlyphCache glyphs;
static StringFilter strings;
static unsigned char chunk[CHUNK_BYTES];
static unsigned char filtered[CHUNK_BYTES + 1];  // a chunk, and an ESC held from the last

// ---- The arena ----

static void* arena_malloc(size_t size, void*)
{
    size_t aligned = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (aligned > ARENA_BYTES - arena.used)
        return nullptr;
    void* block = arena.bytes + arena.used;
    arena.used += aligned;
    return block;
}

static void arena_free(void*, void*)
{
}

static void arena_reset()
{
    std::memset(arena.bytes, 0, arena.used);
    arena.used = 0;
}

static VTermAllocatorFunctions arena_functions = {arena_malloc, arena_free};

// ---- Cells into the BIOS screen ----

// The PC colour (0 to 15) of a colour of libvterm's; `fallback` for the
// default one.
static int pc_colour(VTermColor colour, int fallback)
{
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return fallback;
    if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
        int index = colour.indexed.idx;
        // ANSI has red in bit 0, the PC blue.
        return ((index & 1) << 2) | (index & 2) | ((index & 4) >> 2) | (index & 8);
    }
    vterm_screen_convert_color_to_rgb(child.screen, &colour);
    int red = colour.rgb.red, green = colour.rgb.green, blue = colour.rgb.blue;
    int pc = (red > 0x7F ? 4 : 0) | (green > 0x7F ? 2 : 0) | (blue > 0x7F ? 1 : 0);
    int brightest = red > green ? (red > blue ? red : blue) : (green > blue ? green : blue);
    if (brightest > 0xBF || (pc == 0 && brightest > 0x3F))
        pc |= 8;
    return pc;
}

// The PC attribute of a cell: bold brightens the foreground, reverse swaps
// the colours; the PC's background has no bright half, and underline, italic
// and the like have no place in it.
static unsigned char pc_attribute(const VTermScreenCell& cell)
{
    int foreground = pc_colour(cell.fg, COLOUR_DEFAULT_FG);
    int background = pc_colour(cell.bg, COLOUR_DEFAULT_BG);
    if (cell.attrs.bold)
        foreground |= 8;
    if (cell.attrs.reverse) {
        int swapped = foreground;
        foreground = background;
        background = swapped;
    }
    int attribute = (foreground & 0x0F) | ((background & 0x07) << 4);
    if (cell.attrs.blink)
        attribute |= 0x80;
    return static_cast<unsigned char>(attribute);
}

// The CP437 byte of a cell: a blank for an empty cell or the right half of a
// wide glyph, '?' for a glyph CP437 lacks.
static unsigned char pc_character(const VTermScreenCell& cell)
{
    uint32_t code_point = cell.chars[0];
    if (code_point == 0 || code_point == static_cast<uint32_t>(-1))
        return ' ';
    if (code_point < 0x80)
        return static_cast<unsigned char>(code_point);
    size_t slot = code_point & (GLYPH_CACHE - 1);
    if (glyphs.code_point[slot] != code_point) {
        glyphs.code_point[slot] = code_point;
        glyphs.byte[slot] = static_cast<short>(cp437_from_code_point(code_point));
    }
    int byte = glyphs.byte[slot];
    return byte < 0 ? '?' : static_cast<unsigned char>(byte);
}

// Only notes where: a scroll damages the whole screen, one line of output
// at a time, and the cells are taken once per show (take_cells).
static int on_damage(VTermRect rect, void*)
{
    Damage& damage = child.damage;
    if (damage.start_row == damage.end_row) {
        damage = {rect.start_row, rect.end_row, rect.start_col, rect.end_col};
        return 1;
    }
    damage.start_row = rect.start_row < damage.start_row ? rect.start_row : damage.start_row;
    damage.end_row = rect.end_row > damage.end_row ? rect.end_row : damage.end_row;
    damage.start_col = rect.start_col < damage.start_col ? rect.start_col : damage.start_col;
    damage.end_col = rect.end_col > damage.end_col ? rect.end_col : damage.end_col;
    return 1;
}

// Whether `cell` is the right half of a wide glyph.
static bool is_right_half(const VTermScreenCell& cell)
{
    return cell.chars[0] == static_cast<uint32_t>(-1);
}

// Stores in the model the cell of libvterm's at `row`, `column`; gives the
// columns it took. Both halves of a wide glyph get its attribute, the
// glyph's CP437 byte (or '?') in the first and a blank in the second:
// libvterm leaves the second's own attribute as it was.
static int take_cell(int row, int column)
{
    VTermScreenCell cell;
    VTermPos position = {row, column};
    if (!vterm_screen_get_cell(child.screen, position, &cell))
        return 1;
    if (is_right_half(cell) && column > 0) {
        VTermScreenCell glyph;
        VTermPos left = {row, column - 1};
        if (vterm_screen_get_cell(child.screen, left, &glyph))
            screen_store_cell(row, column, ' ', pc_attribute(glyph));
        return 1;
    }
    unsigned char attribute = pc_attribute(cell);
    screen_store_cell(row, column, pc_character(cell), attribute);
    if (cell.width < 2 || column + 1 >= SCREEN_COLUMNS)
        return 1;
    screen_store_cell(row, column + 1, ' ', attribute);
    return 2;
}

// The model takes the cells libvterm changed since the last call.
static void take_cells()
{
    Damage& damage = child.damage;
    for (int row = damage.start_row; row < damage.end_row; ++row)
        for (int column = damage.start_col; column < damage.end_col;)
            column += take_cell(row, column);
    damage.end_row = damage.start_row;
}

static int on_cursor(VTermPos position, VTermPos, int, void*)
{
    screen_set_cursor(position.row, position.col);
    return 1;
}

static int on_bell(void*)
{
    screen_put('\a');
    return 1;
}

// What the child's terminal sends it: the keys handed to it, and from
// libvterm the replies the child asks for (device attributes, the cursor's
// position) and the bytes of the keys that depend on its modes. What its
// terminal's input queue has no room for is lost; a child that reads
// nothing loses its replies.
static void send_to_child(const unsigned char* bytes, size_t count)
{
    ssize_t ignored = write(child.master, bytes, count);
    (void)ignored;
}

static void on_reply(const char* bytes, size_t count, void*)
{
    if (!handed_bytes.capturing) {
        send_to_child(reinterpret_cast<const unsigned char*>(bytes), count);
        return;
    }
    if (count > HANDED_BYTES - handed_bytes.length)
        count = HANDED_BYTES - handed_bytes.length;
    std::memcpy(handed_bytes.bytes + handed_bytes.length, bytes, count);
    handed_bytes.length += count;
}

static const VTermScreenCallbacks screen_callbacks = {
    on_damage, nullptr, on_cursor, nullptr, on_bell, nullptr, nullptr, nullptr,
};

static bool locale_takes_utf8()
{
    return locale_names_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
}

// A blank 80 x 25 terminal, as the screen model is after the mode set.
static bool child_screen_begin(int master, int slave)
{
    arena_reset();
    child.master = master;
    child.slave = slave;
    child.damage = {0, 0, 0, 0};
    child.unshown = false;
    child.next_show_ms = terminal_clock_ms();
    keys.count = 0;
    key_decoder_reset(&keys.decoder);
    keys.buffer = terminal_key_buffer();
    keys.handed = 0;
    handed_bytes.capturing = false;
    bool utf8 = locale_takes_utf8();
    strings = {STRING_NONE, !utf8};
    if (!utf8)
        keys.decoder.narrow = cp437_narrow_keys();  // typed text read as the key wait reads it
    child.vt = vterm_new_with_allocator(SCREEN_ROWS, SCREEN_COLUMNS, &arena_functions, nullptr);
    if (child.vt == nullptr)
        return false;
    vterm_set_utf8(child.vt, utf8);
    vterm_output_set_callback(child.vt, on_reply, nullptr);
    child.screen = vterm_obtain_screen(child.vt);
    vterm_screen_enable_altscreen(child.screen, 1);
    vterm_screen_reset(child.screen, 1);
    // Called back from here on: the reset's blank screen is the model's.
    vterm_screen_set_callbacks(child.screen, &screen_callbacks, nullptr);
    vterm_screen_set_damage_merge(child.screen, VTERM_DAMAGE_SCREEN);
    return true;
}

static void child_screen_end()
{
    if (child.vt != nullptr)
        vterm_free(child.vt);
    child.vt = nullptr;
    child.screen = nullptr;
}

// ---- The child's output ----

enum : unsigned char {
    BYTE_CAN = 0x18,
    BYTE_SUB = 0x1A,
    BYTE_ESC = 0x1B,
    BYTE_C1_SOS = 0x98,
    BYTE_C1_ST = 0x9C,
    BYTE_C1_PM = 0x9E,
    BYTE_C1_APC = 0x9F,
};

// Whether the byte after an ESC begins a PM, SOS or APC string.
static bool begins_string(unsigned char byte)
{
    return byte == '^' || byte == 'X' || byte == '_';
}

static bool begins_string_c1(unsigned char byte)
{
    return strings.eight_bit && (byte == BYTE_C1_SOS || byte == BYTE_C1_PM || byte == BYTE_C1_APC);
}

// Copies the text at `in` up to the next byte that may begin a string;
// gives the bytes copied.
static size_t copy_text(const unsigned char* in, size_t count, unsigned char* out)
{
    size_t run = 0;
    if (!strings.eight_bit) {
        const void* escape = std::memchr(in, BYTE_ESC, count);
        run = escape != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(escape) - in)
                                : count;
    } else {
        while (run < count && in[run] != BYTE_ESC && !begins_string_c1(in[run]))
            ++run;
    }
    std::memcpy(out, in, run);
    return run;
}

// Takes the PM, SOS and APC strings out of the `count` bytes at `in`, each
// up to and with its ST, whatever its length and however the reads cut it,
// as terminals drop them; an ESC inside one that is not ST, CAN and SUB
// end it too, and the ESC begins what follows. The rest goes to `out`,
// which holds `count` + 1 bytes (an ESC may come from the last call); gives
// how many.
static size_t drop_strings(const unsigned char* in, size_t count, unsigned char* out)
{
    size_t put = 0;
    size_t at = 0;
    while (at < count) {
        unsigned char byte = in[at];
        switch (strings.state) {
        case STRING_NONE:
            if (byte == BYTE_ESC)
                strings.state = STRING_AFTER_ESC;
            else if (begins_string_c1(byte))
                strings.state = STRING_BODY;
            else {
                size_t run = copy_text(in + at, count - at, out + put);
                put += run;
                at += run;
                continue;
            }
            break;
        case STRING_AFTER_ESC:
            if (begins_string(byte)) {
                strings.state = STRING_BODY;
                break;
            }
            out[put++] = BYTE_ESC;
            strings.state = STRING_NONE;
            continue;  // the byte after it as any other
        case STRING_BODY:
            if (byte == BYTE_ESC)
                strings.state = STRING_BODY_ESC;
            else if (byte == BYTE_CAN || byte == BYTE_SUB || (strings.eight_bit && byte == BYTE_C1_ST))
                strings.state = STRING_NONE;
            break;
        case STRING_BODY_ESC:
            if (byte == '\\') {
                strings.state = STRING_NONE;
                break;
            }
            strings.state = STRING_AFTER_ESC;
            continue;
        }
        ++at;
    }
    return put;
}

// Reads what the child wrote, up to a step's worth, into libvterm; notes
// that there is output to show. Gives whether any came.
static bool take_output(int master)
{
    bool any = false;
    for (int chunks = 0; chunks < CHUNKS_PER_STEP; ++chunks) {
        ssize_t got = read(master, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        size_t kept = drop_strings(chunk, static_cast<size_t>(got), filtered);
        vterm_input_write(child.vt, reinterpret_cast<const char*>(filtered), kept);
        child.unshown = any = true;
    }
    vterm_screen_flush_damage(child.screen);
    return any;
}

// Shows the output taken when SHOW_INTERVAL_MS have passed since the last
// show: at once after a pause, at that rate while output keeps coming.
// Gives how long until a show is due (-1: none waits).
static int show_output()
{
    if (!child.unshown)
        return -1;
    long long now = terminal_clock_ms();
    if (now < child.next_show_ms)
        return static_cast<int>(child.next_show_ms - now);
    take_cells();
    if (terminal_descriptor() >= 0)
        screen_step_end(STEP_CHILD_OUTPUT);
    child.unshown = false;
    child.next_show_ms = now + SHOW_INTERVAL_MS;
    return -1;
}

// ---- Keys ----

// Whether `word` is a key the child's terminal sends by its modes, and as
// which of libvterm's.
static bool terminal_key_of(int word, VTermKey* key, VTermModifier* modifier)
{
    for (const TerminalKey& row : terminal_keys) {
        if (row.bios_word == word) {
            *key = row.key;
            *modifier = row.modifier;
            return true;
        }
    }
    for (const TerminalKey& run : function_key_runs) {
        int n = (word - run.bios_word) / 0x100 + 1;
        if (word >= run.bios_word && n <= FUNCTION_KEYS && word == modified_f(run.bios_word, n)) {
            *key = static_cast<VTermKey>(VTERM_KEY_FUNCTION(n));
            *modifier = run.modifier;
            return true;
        }
    }
    return false;
}

// Whether `byte` is the character of `modes` at `index`, that one being on.
static bool is_character(const struct termios& modes, int index, unsigned char byte)
{
    return modes.c_cc[index] != _POSIX_VDISABLE && modes.c_cc[index] == byte;
}

// Whether the line discipline, in canonical mode, ends a line at `byte`
// (taken after its input mapping of CR and NL): NL, EOF, EOL and EOL2.
static bool ends_line(const struct termios& modes, unsigned char byte)
{
    if (byte == '\r') {
        if (modes.c_iflag & IGNCR)
            return false;
        if (modes.c_iflag & ICRNL)
            byte = '\n';
    } else if (byte == '\n' && (modes.c_iflag & INLCR)) {
        byte = '\r';
    }
    if (byte == '\n' || is_character(modes, VEOF, byte) || is_character(modes, VEOL, byte))
        return true;
#ifdef VEOL2
    if ((modes.c_lflag & IEXTEN) && is_character(modes, VEOL2, byte))
        return true;
#endif
    return false;
}

// Whether the discipline acts on `byte` as flow control (the stop and start
// characters under IXON).
static bool is_flow_control(const struct termios& modes, unsigned char byte)
{
    return (modes.c_iflag & IXON) &&
           (is_character(modes, VSTOP, byte) || is_character(modes, VSTART, byte));
}

// Adds `byte` to the bytes handed, as `view` goes through them: flow control
// is left out, since the discipline would take it for itself and no reader
// would ever get it. Gives whether it ends a line in canonical mode.
static bool view_byte(LineView* view, unsigned char byte)
{
    const struct termios& modes = *view->modes;
    unsigned char seen = (modes.c_iflag & ISTRIP) ? byte & 0x7F : byte;
    bool canonical = (modes.c_lflag & ICANON) != 0;
    bool literal = view->literal_next;
    view->literal_next = false;
    if (!literal && is_flow_control(modes, seen))
        return false;
    if (handed_bytes.length < HANDED_BYTES)
        handed_bytes.bytes[handed_bytes.length++] = byte;
    if (!canonical || literal)
        return false;
#ifdef VLNEXT
    if ((modes.c_lflag & IEXTEN) && is_character(modes, VLNEXT, seen)) {
        view->literal_next = true;
        return false;
    }
#endif
    return ends_line(modes, seen);
}

// The bytes (at most KEY_BYTES_MAX) libvterm sends for `key` in the child's
// terminal's modes.
static size_t terminal_key_bytes(VTermKey key, VTermModifier modifier, unsigned char* bytes)
{
    size_t before = handed_bytes.length;
    handed_bytes.capturing = true;
    vterm_keyboard_key(child.vt, key, modifier);
    handed_bytes.capturing = false;
    size_t count = handed_bytes.length - before;
    if (count > KEY_BYTES_MAX)
        count = KEY_BYTES_MAX;
    std::memcpy(bytes, handed_bytes.bytes + before, count);
    handed_bytes.length = before;
    return count;
}

// Adds the bytes of `key` as the child's terminal sends them: a key whose
// bytes depend on the terminal's modes as libvterm sends it in the child's
// (the cursor keys in application mode, say), any other as it was typed
// (text in the locale's encoding, control characters, ESC, Alt with a key).
// Gives whether a line ends in them (canonical mode), or in other modes
// whether they are any byte at all.
static bool view_key(LineView* view, const BufferedKey& key)
{
    unsigned char bytes[KEY_BYTES_MAX];
    size_t count = key.length;
    VTermKey vterm_key;
    VTermModifier modifier;
    std::memcpy(bytes, key.bytes, count);
    if (terminal_key_of(key.word, &vterm_key, &modifier)) {
        count = terminal_key_bytes(vterm_key, modifier, bytes);
        // Outside application keypad mode libvterm sends a line feed for the
        // keypad's Enter; the VT100 and xterm send what Enter sends.
        if (vterm_key == VTERM_KEY_KP_ENTER && count == 1 && bytes[0] == '\n')
            count = terminal_key_bytes(VTERM_KEY_ENTER, modifier, bytes);
    }
    size_t before = handed_bytes.length;
    bool ends = false;
    for (size_t k = 0; k < count; ++k)
        ends = view_byte(view, bytes[k]) || ends;
    return (view->modes->c_lflag & ICANON) ? ends : handed_bytes.length > before;
}

// Whether the child's terminal holds input its reader has not taken: a line
// ready, an end of file, or bytes (a poll also brings in what was written to
// the master and not yet passed to the discipline).
static bool input_unread()
{
    struct pollfd ready = {child.slave, POLLIN, 0};
    int answer = poll(&ready, 1, 0);
    if (answer != 0)
        return answer < 0 || (ready.revents & POLLIN);
    int queued = 0;
    return ioctl(child.slave, FIONREAD, &queued) != 0 || queued > 0;
}

// The keys handed whose bytes the child's terminal no longer holds are the
// child's: they leave the buffer. Then, with nothing handed, the next keys
// go: in canonical mode up to the first that ends a line (none while the
// line is not ended: the discipline would edit, and hold, what the child
// never reads), in any other mode up to the first with a byte to send.
static void hand_keys()
{
    if (keys.handed > 0) {
        if (input_unread())
            return;
        key_buffer_drop(keys.buffer, keys.handed);
        keys.handed = 0;
    }
    size_t waiting = key_buffer_count(keys.buffer);
    struct termios modes;
    if (waiting == 0 || tcgetattr(child.slave, &modes) != 0)
        return;
    LineView view = {&modes, false};
    handed_bytes.length = 0;
    size_t count = 0;
    bool ends = false;
    while (count < waiting && !ends)
        ends = view_key(&view, *key_buffer_at(keys.buffer, count++));
    if (!ends)
        return;
    send_to_child(handed_bytes.bytes, handed_bytes.length);
    keys.handed = count;
}

// Whether, in `modes`, the next byte the discipline gets is taken literally:
// the keys not yet handed end with the literal-next character.
static bool literal_next_waits(const struct termios& modes)
{
    LineView view = {&modes, false};
    handed_bytes.length = 0;
    for (size_t k = keys.handed; k < key_buffer_count(keys.buffer); ++k)
        view_key(&view, *key_buffer_at(keys.buffer, k));
    return view.literal_next;
}

// Keeps the key `word` that the `count` bytes at `bytes` made; what the
// decoder dropped (keys the PC does not deliver, replies and reports of the
// real terminal) goes nowhere.
static void keep_key(const unsigned char* bytes, size_t count, int word)
{
    if (word != DECODE_NONE)
        key_buffer_put(keys.buffer, static_cast<uint16_t>(word), bytes, count);
}

// Decodes and keeps what is pending, `paused` as the key wait decodes.
static void keep_pending(bool paused)
{
    for (;;) {
        int word = DECODE_NONE;
        size_t used = decode_key(&keys.decoder, keys.pending, keys.count, paused, &word);
        if (used == 0)
            return;
        keep_key(keys.pending, used, word);
        std::memmove(keys.pending, keys.pending + used, keys.count - used);
        keys.count -= used;
    }
}

// Whether `byte` is a character the child's terminal makes a signal of
// (Ctrl-C, Ctrl-\ and Ctrl-Z as a rule), in the modes it has now.
static bool is_signal_character(const struct termios& modes, unsigned char byte)
{
    return (modes.c_lflag & ISIG) &&
           (is_character(modes, VINTR, byte) || is_character(modes, VQUIT, byte) ||
            is_character(modes, VSUSP, byte));
}

// Takes one typed byte. A signal character goes at once, whatever came
// before it, which it ends, as the line discipline acts on it at once; and
// as it flushes its input queue (unless NOFLSH), the keys typed before it
// go too. After the literal-next character it is a key like any other.
static void take_key_byte(unsigned char byte)
{
    struct termios modes;
    bool signal = (byte < 0x20 || byte == 0x7F) && tcgetattr(child.slave, &modes) == 0 &&
                  is_signal_character(modes, byte);
    if (signal)
        keep_pending(false);  // the keys before it, to see whether it is taken literally
    if (signal && !literal_next_waits(modes)) {
        keep_pending(true);
        if (!(modes.c_lflag & NOFLSH)) {
            key_buffer_drop(keys.buffer, key_buffer_count(keys.buffer));
            keys.handed = 0;
        }
        send_to_child(&byte, 1);
        return;
    }
    if (keys.count == KEYS_PENDING)
        keep_pending(false);
    if (keys.count == KEYS_PENDING)
        keep_pending(true);  // decided as after a pause rather than overflow
    keys.pending[keys.count++] = byte;
}

// Whether the decoder waits for more of a key: the ESC delay then decides.
static bool keys_deciding()
{
    return keys.count > 0 || key_decoder_in_sequence(&keys.decoder);
}

// Once the ESC delay has passed since the last byte, what is pending is all
// there is. Gives how long until it passes (-1: nothing waits for it).
static int keys_settle()
{
    if (!keys_deciding())
        return -1;
    long long left = keys.last_byte_ms + terminal_escape_delay_ms() - terminal_clock_ms();
    if (left > 0)
        return static_cast<int>(left);
    keep_pending(true);  // which also abandons a sequence or string under way
    return -1;
}

// How long until the keys waiting for the child's terminal look again
// whether it has taken those handed, or whether its modes now let the next
// go (-1: no key waits).
static int keys_look()
{
    return key_buffer_count(keys.buffer) > keys.handed ? KEYS_LOOK_MS : -1;
}

// Takes the keys typed at the real terminal into the keyboard buffer. Gives
// false when the real terminal has gone.
static bool take_keys(int typed)
{
    ssize_t got = read(typed, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    if (got <= 0) {
        signals_let_through();  // the hang-up's SIGHUP ends the process now
        return false;
    }
    for (ssize_t k = 0; k < got; ++k)
        take_key_byte(chunk[k]);
    keys.last_byte_ms = terminal_clock_ms();
    keep_pending(false);
    return true;
}

// After the child: the keys handed that its terminal still holds, in part
// or whole, were not taken (a line not ended by a change of modes counts,
// so the terminal is made non-canonical first); they stay in the buffer with
// the keys never handed. The bytes of a key not yet decided go to the key
// wait, to be decoded with what is typed next.
static void keys_leave()
{
    struct termios modes;
    if (keys.handed > 0 && tcgetattr(child.slave, &modes) == 0) {
        modes.c_lflag &= ~ICANON;
        modes.c_cc[VMIN] = 0;
        modes.c_cc[VTIME] = 0;
        tcsetattr(child.slave, TCSANOW, &modes);
        if (!input_unread())
            key_buffer_drop(keys.buffer, keys.handed);
    }
    keys.handed = 0;
    terminal_keep_undecided(keys.pending, keys.count);
    keys.count = 0;
}

// ---- Opening and the child's side ----

// Closes both sides; gives back `error`, the failure that closes them.
static int close_both(ChildTerminal* terminal, int error)
{
    if (terminal->master >= 0)
        close(terminal->master);
    if (terminal->slave >= 0)
        close(terminal->slave);
    terminal->master = terminal->slave = -1;
    return error;
}

int child_terminal_open(ChildTerminal* terminal)
{
    terminal->slave = -1;
    terminal->master = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal->master < 0)
        return errno;
    const char* name = nullptr;
    if (fcntl(terminal->master, F_SETFD, FD_CLOEXEC) != 0 ||
        fcntl(terminal->master, F_SETFL, O_NONBLOCK) != 0 || grantpt(terminal->master) != 0 ||
        unlockpt(terminal->master) != 0 || (name = ptsname(terminal->master)) == nullptr)
        return close_both(terminal, errno);
    terminal->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal->slave < 0)
        return close_both(terminal, errno);
    struct winsize size = {SCREEN_ROWS, SCREEN_COLUMNS, 0, 0};
    if (ioctl(terminal->slave, TIOCSWINSZ, &size) != 0)
        return close_both(terminal, errno);
    if (const struct termios* modes = terminal_user_modes())
        tcsetattr(terminal->slave, TCSANOW, modes);
    return 0;
}

// Only async-signal-safe calls: this runs between fork and exec.
int child_terminal_attach(const ChildTerminal* terminal)
{
    if (setsid() < 0 || ioctl(terminal->slave, TIOCSCTTY, 0) != 0)
        return errno;
    for (int fd = 0; fd <= 2; ++fd)
        if (dup2(terminal->slave, fd) < 0 || fcntl(fd, F_SETFD, 0) != 0)
            return errno;
    return 0;
}

void child_terminal_close(ChildTerminal* terminal)
{
    close_both(terminal, 0);
}

// ---- The run ----

// The sooner of two timeouts in milliseconds, -1 being none.
static int earliest(int one_ms, int other_ms)
{
    if (one_ms < 0)
        return other_ms;
    return other_ms >= 0 && other_ms < one_ms ? other_ms : one_ms;
}

// Whether the child has ended; a stopped child is continued, since nothing
// but the launcher could continue it and the launcher waits for its end.
// The end is seen before the child is reaped, so that its process group
// cannot yet be another's.
static bool child_ended(pid_t pid)
{
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    if (info.si_pid == 0)
        return false;
    if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
        int status;
        waitpid(pid, &status, WUNTRACED | WNOHANG);  // takes the stop's report
        kill(-pid, SIGCONT);
        return false;
    }
    return true;
}

int child_terminal_run(ChildTerminal* terminal, pid_t pid, int* status)
{
    if (!child_screen_begin(terminal->master, terminal->slave)) {
        kill(-pid, SIGKILL);
    } else {
        signals_set_child_group(pid);
        bool keys_gone = false;
        int poll_ms = signals_caught() ? -1 : CHILD_POLL_MS;
        while (!(signals_take_child_changed() && child_ended(pid))) {
            terminal_take_signals();
            int typed_fd = keys_gone ? -1 : terminal_descriptor();
            int timeout = earliest(earliest(earliest(poll_ms, keys_settle()), show_output()),
                                   keys_look());
            bool output = false, typed = false;
            if (typed_fd >= 0)
                signals_wait_either(terminal->master, typed_fd, timeout, &output, &typed);
            else
                output = signals_wait_readable(terminal->master, timeout) > 0;
            if (output)
                take_output(terminal->master);
            show_output();
            if (typed && !take_keys(typed_fd))
                keys_gone = true;
            hand_keys();
        }
        // Nothing of the child's group outlives it, and what it wrote last
        // is taken in; the next step shows it.
        kill(-pid, SIGKILL);
        signals_set_child_group(0);
        for (int step = 0; step < FINAL_STEPS && take_output(terminal->master); ++step) {
        }
        take_cells();
    }
    keys_leave();
    int got;
    while ((got = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    int error = got == pid ? 0 : errno;
    child_screen_end();
    child_terminal_close(terminal);
    return error;
}
