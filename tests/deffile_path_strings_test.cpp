// Tests of bounded path joining and definition-file key comparison.
#include "deffile/deffile.h"

#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Each row is joined or compared by one call to the function under test, and the outcome is
// checked against the row's expected value. For append_bounded the bytes behind the text are
// watched too, and one further test makes several calls on the same buffer to show that a refusal
// does no lasting harm. The key table covers a shorter, longer, differently cased and empty key.
struct AppendCase {
    const char* what;
    std::string destination;
    std::string piece;
    std::string expected;
};

// 3 + 53 + 1 characters make 57, so the 9 of "treld.def" give exactly 66. DIR58 gives 67, one too
// many.
const std::string DIR57 = "C:\\" + std::string(53, 'D') + "\\";
const std::string DIR58 = DIR57 + "E";
const std::string FULL66(66, 'F');

const AppendCase APPEND_CASES[] = {
    {"a result of 66 fits", DIR57, "treld.def", DIR57 + "treld.def"},
    {"a result of 67 is refused", DIR58, "treld.def", DIR58},
    {"a piece of 66 into an empty buffer", "", FULL66, FULL66},
    {"one more to a full buffer is refused", FULL66, "x", FULL66},
    {"nothing to a full buffer", FULL66, "", FULL66},
    {"nothing", "C:\\A\\", "", "C:\\A\\"},
    {"one character", "C:\\A\\", "B", "C:\\A\\B"},
};

class AppendBoundedCase : public testing::TestWithParam<AppendCase> {};

TEST_P(AppendBoundedCase, JoinsOnlyWhenTheWholeResultFits)
{
    const AppendCase& c = GetParam();
    // Bytes past the 67 the buffer must have are watched for overruns.
    char buffer[80];
    // The filler makes a stray write visible, including a partial copy of a refused piece.
    memset(buffer, 'Z', sizeof buffer);
    memcpy(buffer, c.destination.c_str(), c.destination.size() + 1);
    append_bounded(buffer, c.piece.c_str());
    EXPECT_EQ(std::string(buffer), c.expected) << c.destination << " + " << c.piece;
    // The longer of the texts before and after, plus its terminator, is all that may differ from
    // the filler.
    size_t used = std::max(c.destination.size(), c.expected.size()) + 1;
    for (size_t i = used; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 'Z') << "byte " << i << " of " << c.destination;
}

INSTANTIATE_TEST_SUITE_P(Table, AppendBoundedCase, testing::ValuesIn(APPEND_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST(AppendBounded, RefusedPieceLeavesRoomForTheNext)
{
    char name[70] = {};
    append_bounded(name, "C:\\");
    // 3 + 64 is 67, so this piece is refused whole and the 12 characters of the next result still
    // fit.
    append_bounded(name, std::string(64, 'L').c_str());
    append_bounded(name, "treld.def");
    EXPECT_STREQ(name, "C:\\treld.def");
}

struct KeyCase {
    const char* what;
    const char* key;
    int16_t expected;
};

const KeyCase KEY_CASES[] = {
    {"the reference", "@USER PA", 0},
    {"one character short", "@USER P", -1},
    {"lower case", "@user pa", -1},
    {"another key", "@USER DE", -1},
    {"one character more", "@USER PAT", -1},
    {"empty", "", -1},
};

class KeyMatches : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyMatches, OnlyTheExactReferenceMatches)
{
    EXPECT_EQ(key_matches(GetParam().key, "@USER PA", 7), GetParam().expected) << GetParam().key;
}

INSTANTIATE_TEST_SUITE_P(Table, KeyMatches, testing::ValuesIn(KEY_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
