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
    uint64_t words[COPY_SUM_LANES];    // each lane's words added up
    uint64_t running[COPY_SUM_LANES];  // each lane's word sums, block by block, added up
    unsigned char pending[COPY_SUM_BLOCK];  // the start of a block not yet taken
    size_t pending_length;
    uint64_t bytes;  // bytes summed
};

void copy_sum_begin(CopySum* sum);
void copy_sum_add(CopySum* sum, const unsigned char* bytes, size_t count);

// Whether two streams gave the same sum: every lane's two sums and the
// count of bytes.
bool copy_sum_same(const CopySum* first, const CopySum* second);
