// The checksum kept of a copy while it is written and compared with the copy
// read back: the same bytes give the same sum however they are cut into
// writes and reads, and any one byte changed, or the bytes cut short or
// grown by zeros, gives another.
#include "platform/host/copysum.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint64_t sum_in_pieces(const std::string& bytes, size_t piece)
{
    CopySum sum;
    copy_sum_begin(&sum);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t count = bytes.size() - at < piece ? bytes.size() - at : piece;
        copy_sum_add(&sum, reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
    }
    return copy_sum_value(&sum);
}

std::string sample(size_t size)
{
    std::string bytes;
    for (size_t i = 0; i < size; ++i)
        bytes += static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

TEST(CopySum, TheSameBytesCutAnyWayGiveTheSameSum)
{
    const std::string bytes = sample(10007);
    const uint64_t whole = sum_in_pieces(bytes, bytes.size());
    for (size_t piece : {1, 7, 31, 32, 33, 4095, 65536})
        EXPECT_EQ(sum_in_pieces(bytes, piece), whole) << "pieces of " << piece;
}

TEST(CopySum, AnyByteChangedOrTheLengthChangedGivesAnotherSum)
{
    const std::string bytes = sample(1000);
    const uint64_t whole = sum_in_pieces(bytes, 7);
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_NE(sum_in_pieces(changed, 7), whole) << "byte " << at;
    }
    EXPECT_NE(sum_in_pieces(bytes.substr(0, 999), 7), whole);
    EXPECT_NE(sum_in_pieces(bytes + std::string(1, '\0'), 7), whole);
    EXPECT_NE(sum_in_pieces(std::string(), 7), sum_in_pieces(std::string(32, '\0'), 7));
    // Another program's 20 bytes and zeros where the copy's first block was.
    std::string overwritten = bytes;
    overwritten.replace(0, 64, std::string(64, '\0'));
    EXPECT_NE(sum_in_pieces(overwritten, 7), whole);
}

}  // namespace
