// Tests of bounded path joining and definition-file key comparison.
#include "deffile/deffile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct AppendCase {
    std::string destination;
    std::string piece;
    std::string expected;
};

TEST(AppendBounded, JoinsOnlyWhenTheWholeResultFits)
{
    const std::string dir57 = "C:\\" + std::string(53, 'D') + "\\";
    const std::string dir58 = dir57 + "E";
    const std::string full66(66, 'F');
    const AppendCase cases[] = {
        {dir57, "treld.def", dir57 + "treld.def"},
        {dir58, "treld.def", dir58},
        {"", full66, full66},
        {full66, "x", full66},
        {full66, "", full66},
        {"C:\\A\\", "", "C:\\A\\"},
        {"C:\\A\\", "B", "C:\\A\\B"},
    };
    for (const AppendCase& c : cases) {
        // Bytes past the 67 the buffer must have are watched for overruns.
        char buffer[80];
        memset(buffer, 'Z', sizeof buffer);
        memcpy(buffer, c.destination.c_str(), c.destination.size() + 1);
        append_bounded(buffer, c.piece.c_str());
        EXPECT_EQ(std::string(buffer), c.expected) << c.destination << " + " << c.piece;
        size_t used = std::max(c.destination.size(), c.expected.size()) + 1;
        for (size_t i = used; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " of " << c.destination;
    }
}

TEST(AppendBounded, RefusedPieceLeavesRoomForTheNext)
{
    char name[70] = {};
    append_bounded(name, "C:\\");
    append_bounded(name, std::string(64, 'L').c_str());
    append_bounded(name, "treld.def");
    EXPECT_STREQ(name, "C:\\treld.def");
}

struct KeyCase {
    const char* key;
    int16_t expected;
};

TEST(KeyMatches, OnlyTheExactReferenceMatches)
{
    const KeyCase cases[] = {
        {"@USER PA", 0},
        {"@USER P", -1},
        {"@user pa", -1},
        {"@USER DE", -1},
        {"@USER PAT", -1},
        {"", -1},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(key_matches(c.key, "@USER PA", 7), c.expected) << c.key;
}

}  // namespace
