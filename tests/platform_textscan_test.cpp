// The block scans of the text files against the bytes themselves: every line
// start they must report over texts of many sizes, whichever way the scans
// look at the bytes.
#include "platform/platform.h"
#include "platform/testing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The line starts that text_find_line_starts must report, byte by byte.
std::vector<size_t> expected_starts(const std::string& text, char first, char second,
                                    bool line_start)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        bool at_start = i == 0 ? line_start : text[i - 1] == '\n';
        bool more = i + 1 < text.size();
        bool may = text[i] == '\r' ||
                   (text[i] == first && (!more || text[i + 1] == second || text[i + 1] == '\r'));
        if (at_start && may)
            starts.push_back(i);
    }
    return starts;
}

// Every line start reported, asking window after window as a copy does.
std::vector<size_t> reported_starts(const std::string& text, char first, char second,
                                    bool line_start)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::vector<size_t> starts;
    size_t at = 0;
    while (at < text.size()) {
        uint64_t found;
        at += text_find_line_starts(bytes + at, text.size() - at, first, second, line_start, &found);
        if (at < text.size()) {
            EXPECT_NE(0u, found) << "a window is reported only when it holds a line start";
        }
        for (size_t i = 0; i < TEXT_MASK_BYTES; ++i) {
            if (found >> i & 1)
                starts.push_back(at + i);
        }
        at += TEXT_MASK_BYTES;
        line_start = at <= text.size() && text[at - 1] == '\n';
    }
    return starts;
}

TEST(TextScan, LineStartsAreReportedWhereverTheyStand)
{
    std::mt19937 random(11);
    const char alphabet[] = {'@', 'U', '\r', '\n', 'x', '@', '\n'};
    for (int way = 0; way <= 2; ++way) {
        int before = test_set_scan_way(way);
        for (int round = 0; round < 400; ++round) {
            std::string text;
            size_t size = random() % 300;
            for (size_t i = 0; i < size; ++i)
                text += alphabet[random() % sizeof alphabet];
            bool line_start = random() % 2 == 0;
            EXPECT_EQ(expected_starts(text, '@', 'U', line_start),
                      reported_starts(text, '@', 'U', line_start))
                << "round " << round << ", scan way " << way;
        }
        // A line start at every place of a window, and at the last byte.
        for (size_t place = 0; place < 3 * TEXT_MASK_BYTES; ++place) {
            std::string text(3 * TEXT_MASK_BYTES + 1, 'x');
            text[place] = '@';
            text[place + 1] = 'U';
            if (place > 0)
                text[place - 1] = '\n';
            EXPECT_EQ(expected_starts(text, '@', 'U', true), reported_starts(text, '@', 'U', true))
                << place << ", scan way " << way;
            std::string ending(place + 2, 'y');
            ending[place] = '\n';
            ending[place + 1] = '@';
            EXPECT_EQ(expected_starts(ending, '@', 'U', false),
                      reported_starts(ending, '@', 'U', false))
                << "'@' last, at " << place + 1 << ", scan way " << way;
        }
        test_set_scan_way(before);
    }
}

}  // namespace
