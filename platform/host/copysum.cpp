// The copy's checksum: four lanes of 64 bits, each word of eight bytes
// XORed into its lane and the lane multiplied by an odd constant. Every step
// is a bijection of the lane, so that one word changed anywhere always
// changes the sum; several are missed only when their changes cancel, which
// bytes not made for it practically never do. It is no
// guard against bytes made to match on purpose, which the lock and the
// checks of the copy's name and size are there for. Four lanes let the
// processor run the multiplications side by side: a few instructions per
// eight bytes.
#include "platform/host/copysum.h"

#include <cstring>

namespace {

const uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;  // odd: multiplying by it is a bijection
const uint64_t LANE_START[COPY_SUM_LANES] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                             0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};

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
    uint64_t a = sum->lanes[0];
    uint64_t b = sum->lanes[1];
    uint64_t c = sum->lanes[2];
    uint64_t d = sum->lanes[3];
    for (; count > 0; --count, blocks += COPY_SUM_BLOCK) {
        a = (a ^ word_at(blocks)) * MULTIPLIER;
        b = (b ^ word_at(blocks + 8)) * MULTIPLIER;
        c = (c ^ word_at(blocks + 16)) * MULTIPLIER;
        d = (d ^ word_at(blocks + 24)) * MULTIPLIER;
    }
    sum->lanes[0] = a;
    sum->lanes[1] = b;
    sum->lanes[2] = c;
    sum->lanes[3] = d;
}

}  // namespace

void copy_sum_begin(CopySum* sum)
{
    memcpy(sum->lanes, LANE_START, sizeof sum->lanes);
    sum->pending_length = 0;
    sum->bytes = 0;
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

uint64_t copy_sum_value(const CopySum* sum)
{
    // The last block is padded with zeros; the count of bytes tells a short
    // stream from one that ends in zeros.
    CopySum last = *sum;
    if (last.pending_length > 0) {
        memset(last.pending + last.pending_length, 0, COPY_SUM_BLOCK - last.pending_length);
        sum_blocks(&last, last.pending, 1);
    }
    uint64_t value = last.bytes;
    for (int lane = 0; lane < COPY_SUM_LANES; ++lane)
        value = (value ^ last.lanes[lane]) * MULTIPLIER;
    return value;
}
