// The rewrite's scan of the source a block at a time. Most of a definition
// file is lines that go to the copy as they stand; only a line that begins
// as a key line may is looked at more closely.
#include "deffile/block_scan.h"

#include "deffile/format.h"

#include <cstring>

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

// What the PLAIN_CHUNK bytes at `text` are to the copy.
enum ChunkKind {
    CHUNK_MIXED,        // Read a line at a time.
    CHUNK_AS_IT_STANDS, // Each carriage return among them is followed by a
                        // line feed, and each line feed after the first
                        // byte is preceded by one.
    CHUNK_LINE_FEEDS,   // No carriage return: each line feed becomes CR LF.
};

// The kind of the PLAIN_CHUNK bytes at `text`, which is CHUNK_MIXED
// whenever an '@' among them is followed by 'U', as a line to compare with
// the keys begins. Reads the byte after them. The loops have no branch and
// a fixed count, so that the compiler makes vector code of them; the
// carriage returns are looked for only in a chunk whose line ends are not
// all CR LF.
ChunkKind check_chunk(const unsigned char* text)
{
    const unsigned char second = static_cast<unsigned char>(ENTRY_KEY_PREFIX[1]);
    unsigned char key = 0;
    unsigned char unpaired = 0;
    for (size_t i = 0; i < PLAIN_CHUNK; ++i) {
        key |= -(text[i] == ENTRY_MARK) & -(text[i + 1] == second);
        unpaired |= -(text[i] == '\r') ^ -(text[i + 1] == '\n');
    }
    if (key != 0)
        return CHUNK_MIXED;
    if (unpaired == 0)
        return CHUNK_AS_IT_STANDS;
    unsigned char returns = 0;
    for (size_t i = 0; i < PLAIN_CHUNK; ++i)
        returns |= -(text[i] == '\r');
    return returns == 0 ? CHUNK_LINE_FEEDS : CHUNK_MIXED;
}

// A stretch of the block that goes to the copy without a look at its lines:
// `length` bytes of one kind of chunk.
struct PlainRun {
    size_t length;
    ChunkKind kind;
};

// The stretch at the start of the `count` bytes at `text`, the first of them
// no line feed (its CR would stand before `text`), that holds no line to
// compare with the keys but one that begins at `text` itself: whole chunks
// of the first chunk's kind, less a last byte that is a carriage return (its
// line feed lies beyond) or an '@' (a key line may begin there, with a
// carriage return next). Empty when the first chunk is mixed.
PlainRun plain_run(const unsigned char* text, size_t count)
{
    PlainRun run = {0, CHUNK_MIXED};
    while (count - run.length > PLAIN_CHUNK) {
        ChunkKind chunk = check_chunk(text + run.length);
        if (chunk == CHUNK_MIXED || (run.kind != CHUNK_MIXED && chunk != run.kind))
            break;
        run.kind = chunk;
        run.length += PLAIN_CHUNK;
    }
    if (run.length > 0 && (text[run.length - 1] == '\r' || text[run.length - 1] == ENTRY_MARK))
        --run.length;
    return run;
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
    // The first carriage return at or after `at`, looked for again once passed.
    size_t next_return = find_byte(text, count, 0, '\r');
    while (at < count) {
        if (at_line_start && may_be_key_line(text + at, count - at)) {
            *kind = classify_line(text + at, count - at);
            if (*kind != LINE_KEPT)
                break;
        }
        if (at >= check_from && text[at] != '\n') {
            PlainRun plain = plain_run(text + at, count - at);
            if (plain.kind == CHUNK_LINE_FEEDS && plain.length > 0) {
                dos_write_text(copy, text + kept, at - kept);
                dos_write_lf_text(copy, text + at, plain.length);
                kept = at + plain.length;
            }
            if (plain.length > 0) {
                at += plain.length;
                at_line_start = text[at - 1] == '\n';
                continue;
            }
            check_from = at + LINES_AFTER_A_MISS;
        }
        if (next_return < at)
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
