// The checksum that a copy keeps of the bytes written to it, so that the
// copy read back before it is put in place shows whether every byte on disk
// is one this process wrote.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    COPY_SUM_LANES = 4,
    COPY_SUM_BLOCK = COPY_SUM_LANES * 8,  // bytes taken in one step
};

// A sum over a stream of bytes. However the stream is cut into pieces, the
// same bytes give the same sum.
struct CopySum {
    uint64_t lanes[COPY_SUM_LANES];
    unsigned char pending[COPY_SUM_BLOCK];  // the start of a block not yet taken
    size_t pending_length;
    uint64_t bytes;  // bytes summed
};

void copy_sum_begin(CopySum* sum);
void copy_sum_add(CopySum* sum, const unsigned char* bytes, size_t count);

// The sum of everything added, the bytes' count among it.
uint64_t copy_sum_value(const CopySum* sum);
