// The checksum kept of a copy while it is written and compared with the copy
// read back: the same bytes give the same sum however they are cut into
// writes and reads, and any one byte changed, or the bytes cut short or
// grown by zeros, gives another.
#include "platform/host/copysum.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

CopySum sum_in_pieces(const std::string& bytes, size_t piece)
{
    CopySum sum;
    copy_sum_begin(&sum);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t count = bytes.size() - at < piece ? bytes.size() - at : piece;
        copy_sum_add(&sum, reinterpret_cast<const unsigned char*>(bytes.data()) + at, count);
    }
    return sum;
}

// Whether `a`, cut into pieces of `piece_a`, and `b`, cut into pieces of
// `piece_b`, give the same sum.
bool same_sum(const std::string& a, size_t piece_a, const std::string& b, size_t piece_b)
{
    CopySum first = sum_in_pieces(a, piece_a);
    CopySum second = sum_in_pieces(b, piece_b);
    return copy_sum_same(&first, &second);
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
    for (size_t piece : {1, 7, 31, 32, 33, 4095, 65536})
        EXPECT_TRUE(same_sum(bytes, piece, bytes, bytes.size())) << "pieces of " << piece;
}

TEST(CopySum, AnyByteChangedOrTheLengthChangedGivesAnotherSum)
{
    const std::string bytes = sample(1000);
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        EXPECT_FALSE(same_sum(changed, 7, bytes, 7)) << "byte " << at;
    }
    EXPECT_FALSE(same_sum(bytes.substr(0, 999), 7, bytes, 7));
    EXPECT_FALSE(same_sum(bytes + std::string(1, '\0'), 7, bytes, 7));
    EXPECT_FALSE(same_sum(std::string(), 7, std::string(32, '\0'), 7));
    // Another program's 20 bytes and zeros where the copy's first block was.
    std::string overwritten = bytes;
    overwritten.replace(0, 64, std::string(64, '\0'));
    EXPECT_FALSE(same_sum(overwritten, 7, bytes, 7));
}

// A word changed by any amount, in any bit, always shows: the first sum of
// its lane changes by that amount. Words that trade places show in the
// second sum, which weighs each by its place.
TEST(CopySum, AnyOneWordChangedOrTwoWordsSwappedGiveAnotherSum)
{
    const std::string bytes = sample(4096);
    for (size_t word = 0; word < bytes.size() / 8; word += 37) {
        for (int bit = 0; bit < 64; ++bit) {
            std::string changed = bytes;
            changed[word * 8 + bit / 8] = static_cast<char>(changed[word * 8 + bit / 8] ^ (1 << bit % 8));
            EXPECT_FALSE(same_sum(changed, 4095, bytes, 4096)) << "word " << word << " bit " << bit;
        }
    }
    // Every fourth word is of the same lane: a pair within each of the four
    // lanes, and one across two.
    for (auto [first, second] :
         {std::pair<size_t, size_t>{0, 4}, {1, 5}, {2, 102}, {3, 7}, {0, 1}}) {
        std::string swapped = bytes;
        for (size_t i = 0; i < 8; ++i)
            std::swap(swapped[first * 8 + i], swapped[second * 8 + i]);
        ASSERT_NE(swapped, bytes);
        EXPECT_FALSE(same_sum(swapped, 64, bytes, 64)) << "words " << first << " and " << second;
    }
}

}  // namespace
