// The copy's checksum: the stream is read as words of eight bytes, dealt in
// turn to four lanes, and each lane keeps the sum of its words and the sum
// of those sums taken after each of its words, both modulo 2^64. One word
// changed anywhere changes its lane's first sum, so it always shows; a
// change of the stream's length shows in the count of bytes. Several
// changes are missed only when they cancel in both sums of their lane,
// which bytes not made for it practically never do; a word moved shows in
// the second sum, which weighs each word by its place. It is no guard
// against bytes made to match on purpose, which the lock and the checks of
// the copy's name and size are there for. Plain additions over independent
// lanes are what the compiler makes vector code of, on any x86-64: a third
// of an instruction per byte.
#include "platform/host/copysum.h"

#include <cstring>

namespace {

uint64_t word_at(const unsigned char* bytes)
{
    uint64_t word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// Takes the `count` whole blocks at `blocks` into the lanes. The lanes are
// kept in locals: stored through the sum at every step, they would wait on
// memory, as the bytes may alias them.
void sum_blocks(CopySum* sum, const unsigned char* blocks, size_t count)
{
    static_assert(COPY_SUM_LANES == 4, "one local a lane");
    uint64_t a = sum->words[0];
    uint64_t b = sum->words[1];
    uint64_t c = sum->words[2];
    uint64_t d = sum->words[3];
    uint64_t running_a = sum->running[0];
    uint64_t running_b = sum->running[1];
    uint64_t running_c = sum->running[2];
    uint64_t running_d = sum->running[3];
    auto take = [&](const unsigned char* block) {
        a += word_at(block);
        b += word_at(block + 8);
        c += word_at(block + 16);
        d += word_at(block + 24);
        running_a += a;
        running_b += b;
        running_c += c;
        running_d += d;
    };
    // Two blocks a turn where there are two: half the loop's own steps.
    for (; count >= 2; count -= 2, blocks += 2 * COPY_SUM_BLOCK) {
        take(blocks);
        take(blocks + COPY_SUM_BLOCK);
    }
    if (count > 0)
        take(blocks);
    sum->words[0] = a;
    sum->words[1] = b;
    sum->words[2] = c;
    sum->words[3] = d;
    sum->running[0] = running_a;
    sum->running[1] = running_b;
    sum->running[2] = running_c;
    sum->running[3] = running_d;
}

// The sum with its last, partial block taken, padded with zeros; the count
// of bytes tells a short stream from one that ends in zeros.
CopySum finished(const CopySum* sum)
{
    CopySum last = *sum;
    if (last.pending_length > 0) {
        memset(last.pending + last.pending_length, 0, COPY_SUM_BLOCK - last.pending_length);
        sum_blocks(&last, last.pending, 1);
    }
    return last;
}

}  // namespace

void copy_sum_begin(CopySum* sum)
{
    memset(sum, 0, sizeof *sum);
}

void copy_sum_add(CopySum* sum, const unsigned char* bytes, size_t count)
{
    sum->bytes += count;
    if (sum->pending_length > 0) {
        size_t room = COPY_SUM_BLOCK - sum->pending_length;
        size_t piece = count < room ? count : room;
        memcpy(sum->pending + sum->pending_length, bytes, piece);
        sum->pending_length += piece;
        bytes += piece;
        count -= piece;
        if (sum->pending_length < COPY_SUM_BLOCK)
            return;
        sum_blocks(sum, sum->pending, 1);
        sum->pending_length = 0;
    }
    size_t blocks = count / COPY_SUM_BLOCK;
    sum_blocks(sum, bytes, blocks);
    bytes += blocks * COPY_SUM_BLOCK;
    count -= blocks * COPY_SUM_BLOCK;
    memcpy(sum->pending, bytes, count);
    sum->pending_length = count;
}

bool copy_sum_same(const CopySum* first, const CopySum* second)
{
    CopySum one = finished(first);
    CopySum other = finished(second);
    return one.bytes == other.bytes && memcmp(one.words, other.words, sizeof one.words) == 0 &&
           memcmp(one.running, other.running, sizeof one.running) == 0;
}
