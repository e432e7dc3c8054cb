// The rewrite's scan of the source a block at a time. Most of a definition
// file is lines that go to the copy as they stand; only a line that begins
// as a key line may is looked at more closely.
#include "deffile/block_scan.h"

#include "deffile/format.h"

#include <cstring>

// Line feeds alone are checked and copied sixteen bytes at once where the
// compiler has SSE2 (on every x86-64), unless the build asks for the plain
// form that other processors take.
#if defined(__SSE2__) && !defined(TRELD_PORTABLE_SCAN)
#define SCAN_WITH_SSE2 1
#include <emmintrin.h>
#else
#define SCAN_WITH_SSE2 0
#endif

size_t find_byte(const unsigned char* text, size_t count, size_t from, int byte)
{
    const void* found = memchr(text + from, byte, count - from);
    return found == nullptr ? count
                            : static_cast<size_t>(static_cast<const unsigned char*>(found) - text);
}

namespace {

// What the line whose `count` bytes in the block begin at `line` is, its
// first eight characters compared with the keys. One with a carriage
// return among them, or cut short by the end of the block, is read by
// characters, as a reader reads it.
LineKind classify_line(const unsigned char* line, size_t count)
{
    if (count < ENTRY_KEY_LENGTH || memchr(line, '\r', ENTRY_KEY_LENGTH) != nullptr)
        return LINE_UNSURE;
    if (memcmp(line, PATH_KEY_START, ENTRY_KEY_LENGTH) == 0)
        return LINE_DIRECTORY;
    if (memcmp(line, DESIGN_KEY_START, ENTRY_KEY_LENGTH) == 0)
        return LINE_DESIGN;
    return LINE_KEPT;
}

// Writes part of a line, its line feed last if it has one, as a text file
// holds it: without carriage returns, the line feed as CR LF.
void write_line(DosFile* copy, const unsigned char* text, size_t count)
{
    bool feed = count > 0 && text[count - 1] == '\n';
    size_t body = count - feed;
    for (size_t at = 0; at < body;) {
        size_t stop = find_byte(text, body, at, '\r');
        dos_write_text(copy, text + at, stop - at);
        at = stop + 1;
    }
    if (feed)
        dos_write_char(copy, '\n');
}

// Whether the line at `line` may be an entry's key line: it begins as the
// keys begin, or a carriage return stands among its first two bytes, but
// for an empty line.
bool may_be_key_line(const unsigned char* line, size_t count)
{
    if (line[0] == '\r')
        return count < 2 || line[1] != '\n';
    const unsigned char second = static_cast<unsigned char>(ENTRY_KEY_PREFIX[1]);
    return line[0] == ENTRY_MARK && (count < 2 || line[1] == second || line[1] == '\r');
}

enum {
    // The bytes that the copy checks at a time for text that goes as it stands.
    PLAIN_CHUNK = 256,
    // After a chunk that fails its check, the text goes a line at a time for
    // this many bytes before the next check: it is of a kind that goes that
    // way (line feeds alone, many lines that begin as the keys begin).
    LINES_AFTER_A_MISS = 4096,
};

// Whether the "@U" at `place` in the `count` bytes at `run` begins no line
// that may be a key line: it stands inside a line, or begins one whose first
// eight bytes hold no carriage return and are none of the keys. The line at
// `run` itself has been looked at already.
bool begins_no_key_line(const unsigned char* run, size_t place, size_t count)
{
    return place == 0 || run[place - 1] != '\n' ||
           classify_line(run + place, count - place) == LINE_KEPT;
}

// Whether each "@U" among the PLAIN_CHUNK bytes at `at` in the `count` bytes
// at `run` begins no line that may be a key line.
bool chunk_holds_no_key_line(const unsigned char* run, size_t at, size_t count)
{
    const unsigned char second = static_cast<unsigned char>(ENTRY_KEY_PREFIX[1]);
    for (size_t place = find_byte(run, at + PLAIN_CHUNK, at, ENTRY_MARK); place < at + PLAIN_CHUNK;
         place = find_byte(run, at + PLAIN_CHUNK, place + 1, ENTRY_MARK)) {
        if (run[place + 1] == second && !begins_no_key_line(run, place, count))
            return false;
    }
    return true;
}

// What the PLAIN_CHUNK bytes at `at` in the `count` bytes at `run` (more than
// `at` + PLAIN_CHUNK) are to the copy.
enum ChunkKind {
    CHUNK_MIXED,        // Read a line at a time.
    CHUNK_AS_IT_STANDS, // Each carriage return among them is followed by a
                        // line feed, and each line feed after the first
                        // byte is preceded by one.
    CHUNK_LINE_FEEDS,   // No carriage return: each line feed becomes CR LF.
};

// The kind of the PLAIN_CHUNK bytes at `at` in the `count` bytes at `run`,
// which is CHUNK_MIXED when a line among them that begins with "@U" may be
// a key line. Reads the byte after them. The loops have no branch and a
// fixed count, so that the compiler makes vector code of them; the carriage
// returns are looked for only in a chunk whose line ends are not all CR LF,
// and the lines that begin with "@U" only in a chunk that holds one.
ChunkKind check_chunk(const unsigned char* run, size_t at, size_t count)
{
    const unsigned char* text = run + at;
    const unsigned char second = static_cast<unsigned char>(ENTRY_KEY_PREFIX[1]);
    unsigned char key = 0;
    unsigned char unpaired = 0;
    for (size_t i = 0; i < PLAIN_CHUNK; ++i) {
        key |= -(text[i] == ENTRY_MARK) & -(text[i + 1] == second);
        unpaired |= -(text[i] == '\r') ^ -(text[i + 1] == '\n');
    }
    ChunkKind kind = CHUNK_AS_IT_STANDS;
    if (unpaired != 0) {
        unsigned char returns = 0;
        for (size_t i = 0; i < PLAIN_CHUNK; ++i)
            returns |= -(text[i] == '\r');
        kind = returns == 0 ? CHUNK_LINE_FEEDS : CHUNK_MIXED;
    }
    if (kind != CHUNK_MIXED && key != 0 && !chunk_holds_no_key_line(run, at, count))
        return CHUNK_MIXED;
    return kind;
}

// The stretch of CHUNK_AS_IT_STANDS text at the start of the `count` bytes
// at `text`, the first of them no line feed (its CR would stand before
// `text`), that holds no line that may be a key line but the one that
// begins at `text` itself: whole chunks, less a last byte that is a
// carriage return (its line feed lies beyond) or an '@' (a key line may
// begin there, with a carriage return next). The first chunk has been
// checked.
size_t as_it_stands_run(const unsigned char* text, size_t count)
{
    size_t length = PLAIN_CHUNK;
    while (count - length > PLAIN_CHUNK && check_chunk(text, length, count) == CHUNK_AS_IT_STANDS)
        length += PLAIN_CHUNK;
    if (text[length - 1] == '\r' || text[length - 1] == ENTRY_MARK)
        --length;
    return length;
}

#if SCAN_WITH_SSE2

enum {
    // The bytes that one step of store_feeds_chunk looks at.
    FEEDS_STEP = 16,
    // The most that store_feeds_chunk reads from the start of its chunk: the
    // last step's bytes again from its last line feed on, at most from its
    // last byte.
    FEEDS_CHUNK_READS = PLAIN_CHUNK + FEEDS_STEP - 1,
    // The most that it stores: every byte a line feed, and a step's bytes
    // stored again past the last.
    FEEDS_CHUNK_STORES = 2 * PLAIN_CHUNK + FEEDS_STEP,
};

__m128i load_step(const unsigned char* bytes)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Stores the FEEDS_STEP bytes at `from`, whose line feeds are flagged in
// `feeds`, at `to` with a CR before each line feed, and returns the place
// after them. The bytes are stored whole, and again whole from a line feed
// on, one place further, behind its CR; what a store puts past the bytes
// it keeps, the next one stores over. A step with one line feed or none
// takes no branch of its own; one with more goes a line feed at a time.
unsigned char* store_feeds_step(unsigned char* to, const unsigned char* from, unsigned feeds)
{
    if ((feeds & (feeds - 1)) == 0) {
        // FEEDS_STEP when there is none: the flag past the step's bits
        // stands for it, with no test.
        size_t before = static_cast<size_t>(__builtin_ctz(feeds | 1u << FEEDS_STEP));
        memcpy(to, from, FEEDS_STEP);
        to[before] = '\r';
        memcpy(to + before + 1, from + before % FEEDS_STEP, FEEDS_STEP);
        return to + FEEDS_STEP + 1 - before / FEEDS_STEP;
    }
    size_t done = 0;
    for (; feeds != 0; feeds &= feeds - 1) {
        size_t feed = static_cast<size_t>(__builtin_ctz(feeds));
        memcpy(to, from + done, FEEDS_STEP);
        to += feed - done;
        *to++ = '\r';
        done = feed;
    }
    memcpy(to, from + done, FEEDS_STEP);
    return to + FEEDS_STEP - done;
}

// Stores the PLAIN_CHUNK bytes at `at` in the `count` bytes at `run` (at
// least `at` + FEEDS_CHUNK_READS) at `to` (room for FEEDS_CHUNK_STORES) with
// each line feed as CR LF, in one pass that also checks them, when the chunk
// is CHUNK_LINE_FEEDS; returns how many it took, all but a last '@', with
// the bytes to keep of what it stored in `*stored`. Otherwise it returns 0,
// and what it stored is to be dropped. The pass only notes whether a
// carriage return or an "@U" stands among them; such a chunk is then
// looked at again.
size_t store_feeds_chunk(unsigned char* to, const unsigned char* run, size_t at, size_t count,
                         size_t* stored)
{
    const unsigned char* chunk = run + at;
    const __m128i feed = _mm_set1_epi8('\n');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    const __m128i mark = _mm_set1_epi8(ENTRY_MARK);
    const __m128i second = _mm_set1_epi8(ENTRY_KEY_PREFIX[1]);
    __m128i unusual = _mm_setzero_si128();
    unsigned char* const start = to;
    for (size_t step = 0; step < PLAIN_CHUNK; step += FEEDS_STEP) {
        const unsigned char* from = chunk + step;
        __m128i bytes = load_step(from);
        __m128i keys = _mm_and_si128(_mm_cmpeq_epi8(bytes, mark),
                                     _mm_cmpeq_epi8(load_step(from + 1), second));
        unusual = _mm_or_si128(unusual, _mm_or_si128(_mm_cmpeq_epi8(bytes, carriage_return), keys));
        unsigned feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, feed)));
        to = store_feeds_step(to, from, feeds);
    }
    if (_mm_movemask_epi8(unusual) != 0 &&
        (memchr(chunk, '\r', PLAIN_CHUNK) != nullptr || !chunk_holds_no_key_line(run, at, count)))
        return 0;
    size_t last_mark = chunk[PLAIN_CHUNK - 1] == ENTRY_MARK;
    *stored = static_cast<size_t>(to - start) - last_mark;
    return PLAIN_CHUNK - last_mark;
}

// Writes the chunks of CHUNK_LINE_FEEDS text from `at` on in the `count`
// bytes at `text` to the copy, each checked and stored by store_feeds_chunk
// into the room the write buffer has, and returns how many bytes it took:
// up to the first chunk of another kind, or the first that may not fit.
size_t write_feeds_chunks(DosFile* copy, const unsigned char* text, size_t at, size_t count)
{
    unsigned char* room;
    size_t room_left = dos_write_room(copy, &room);
    size_t taken = 0;
    size_t used = 0;
    while (count - (at + taken) >= FEEDS_CHUNK_READS && room_left - used >= FEEDS_CHUNK_STORES) {
        size_t stored = 0;
        size_t chunk = store_feeds_chunk(room + used, text, at + taken, count, &stored);
        if (chunk == 0)
            break;
        taken += chunk;
        used += stored;
    }
    dos_write_advance(copy, used);
    return taken;
}

#endif

// Writes the stretch of CHUNK_LINE_FEEDS text at the start of the `count`
// bytes at `text` (as as_it_stands_run finds its stretch) to the copy, each
// line feed as CR LF, and returns its length. Where the processor compares
// sixteen bytes at once, a chunk is checked and written in one pass while
// the write buffer has room for it; otherwise it is checked first and then
// written. Either way a chunk whose last byte is an '@' is taken but for
// it (a key line may begin there, with a carriage return next), and the
// next one begins with it.
size_t write_line_feed_run(DosFile* copy, const unsigned char* text, size_t count)
{
    size_t length = 0;
    while (count - length > PLAIN_CHUNK) {
        size_t taken = 0;
#if SCAN_WITH_SSE2
        taken = write_feeds_chunks(copy, text, length, count);
#endif
        if (taken == 0) {
            if (check_chunk(text, length, count) != CHUNK_LINE_FEEDS)
                break;
            taken = PLAIN_CHUNK - (text[length + PLAIN_CHUNK - 1] == ENTRY_MARK);
            dos_write_lf_text(copy, text + length, taken);
        }
        length += taken;
    }
    return length;
}

// Writes the line from `at` to its line feed at `feed`, and the lines after
// it that end before `stop` (the next carriage return, or the end of the
// block) and may not be key lines, each with CR LF in place of its line
// feed. Returns where the first line not written begins.
size_t write_bare_lines(DosFile* copy, const unsigned char* text, size_t at, size_t feed,
                        size_t stop)
{
    for (;;) {
        dos_write_line(copy, text + at, feed - at);
        at = feed + 1;
        if (at == stop || may_be_key_line(text + at, stop - at))
            return at;
        feed = find_byte(text, stop, at, '\n');
        if (feed == stop)
            return at;
    }
}

}  // namespace

// Text as a text file holds it is left where it lies and written in long
// runs (`kept` on); plain chunks of it are passed over whole. Lines without
// a carriage return are written with CR LF at their end, and one with
// carriage returns anywhere but right before its line feed without them.
size_t copy_kept_lines(DosFile* copy, const unsigned char* text, size_t count, bool* line_start,
                       LineKind* kind)
{
    *kind = LINE_KEPT;
    bool at_line_start = *line_start;
    size_t kept = 0;        // Start of the text not yet written.
    size_t at = 0;          // Start of the next line, or of the rest of one.
    size_t check_from = 0;  // No chunk is checked before here, after one that failed.
    // The first carriage return at or after `at`, looked for when the line
    // path first needs it (text taken in chunks may hold none), and again
    // once reached.
    size_t next_return = 0;
    while (at < count) {
        if (at_line_start && may_be_key_line(text + at, count - at)) {
            *kind = classify_line(text + at, count - at);
            if (*kind != LINE_KEPT)
                break;
        }
        if (at >= check_from && text[at] != '\n') {
            ChunkKind chunk = count - at > PLAIN_CHUNK ? check_chunk(text + at, 0, count - at)
                                                       : CHUNK_MIXED;
            size_t plain = 0;
            if (chunk == CHUNK_AS_IT_STANDS) {
                plain = as_it_stands_run(text + at, count - at);
            } else if (chunk == CHUNK_LINE_FEEDS) {
                dos_write_text(copy, text + kept, at - kept);
                plain = write_line_feed_run(copy, text + at, count - at);
                kept = at + plain;
            }
            if (plain > 0) {
                at += plain;
                at_line_start = text[at - 1] == '\n';
                continue;
            }
            check_from = at + LINES_AFTER_A_MISS;
        }
        if (next_return <= at)
            next_return = find_byte(text, count, at, '\r');
        size_t feed = find_byte(text, count, at, '\n');
        at_line_start = feed < count;
        if (at_line_start && feed < next_return) {
            dos_write_text(copy, text + kept, at - kept);
            at = kept = write_bare_lines(copy, text, at, feed, next_return);
            continue;
        }
        size_t end = at_line_start ? feed + 1 : count;
        if (next_return < end && !(at_line_start && next_return + 1 == feed)) {
            dos_write_text(copy, text + kept, at - kept);
            write_line(copy, text + at, end - at);
            kept = end;
        }
        at = end;
    }
    dos_write_text(copy, text + kept, at - kept);
    *line_start = at_line_start;
    return at;
}
