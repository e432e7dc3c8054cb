// Tests of the screen and keyboard primitives on the in-memory console.
#include "console/console.h"

#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Primitives : public ::testing::Test {
protected:
    // Runs after the fixture, and so tree, has been constructed, and before each test body.
    void SetUp() override { test_fill_screen('#'); }
    DosTree tree;
};

struct BlankCase {
    const char* what;
    int16_t count, row, column;
    int first_blank, last_blank;  // columns; last < first: none
};

// Count 3 at column 28 blanks columns 28 to 31, one more than the count. For -1, last_blank is 11,
// so the range is empty and the cursor is expected at 12, where the call put it.
const BlankCase BLANK_CASES[] = {
    {"count 0", 0, 5, 10, 10, 10},
    {"count 3", 3, 19, 28, 28, 31},
    {"count 45", 45, 20, 28, 28, 73},
    {"a negative count writes nothing", -1, 7, 12, 12, 11},  // the count is signed
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one from Primitives.
class BlankField : public Primitives, public testing::WithParamInterface<BlankCase> {};

TEST_P(BlankField, WritesCountPlusOneBlanks)
{
    const BlankCase& c = GetParam();
    blank_field(c.count, c.row, c.column);
    std::string expected(80, '#');
    for (int column = c.first_blank; column <= c.last_blank; ++column)
        expected[column] = ' ';
    EXPECT_EQ(screen_row(c.row), expected) << "count " << c.count;
    EXPECT_EQ(test_cursor_row(), c.row) << "count " << c.count;
    EXPECT_EQ(test_cursor_column(), c.last_blank + 1) << "count " << c.count;
}

INSTANTIATE_TEST_SUITE_P(Primitives, BlankField, testing::ValuesIn(BLANK_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST_F(Primitives, TextStaysWhereItWasPutAndOutputKeepsCallOrder)
{
    put_text_at("HELLO", 3, 70);
    set_cursor(10, 0);
    EXPECT_EQ(screen_row(3).substr(68, 12), "##HELLO#####");
    // The console output that blank_field uses lands after the stream's text.
    put_text_at("ABCDEF", 4, 0);
    // Count 1 from column 2 blanks columns 2 and 3, the C and D; had the text landed later, they
    // would show again.
    blank_field(1, 4, 2);
    EXPECT_EQ(screen_row(4).substr(0, 8), "AB  EF##");
    // An empty text only moves the cursor.
    put_text_at("", 6, 33);
    EXPECT_EQ(screen_row(6), std::string(80, '#'));
    EXPECT_EQ(test_cursor_row(), 6);
    EXPECT_EQ(test_cursor_column(), 33);
}

TEST_F(Primitives, GetKeyFoldsTheBiosWordIntoAKeyCode)
{
    // A word with a nonzero low byte gives that byte: 0x1E41 is 'A', and 0x00E9 stays positive.
    // With a low byte of 0, the key is 0x100 plus the high byte, so 0x4B00 gives 0x14B and 0x0000
    // gives 0x100.
    const struct {
        uint16_t bios_word;
        int16_t key;
    } cases[] = {
        {0x4800, KEY_UP},   {0x5000, KEY_DOWN}, {0x1C0D, KEY_ENTER},
        {0x011B, KEY_ESC},  {0x0E08, KEY_BACKSPACE}, {0x4B00, 0x14B},
        {0x1E41, 'A'},      {0x2E03, 3},        {0x0000, 0x100},
        {0x00E9, 0xE9},
    };
    // All words are queued before the first read, so the second loop also checks that each get_key
    // takes exactly one, in order.
    for (const auto& c : cases)
        test_push_bios_key(c.bios_word);
    for (const auto& c : cases)
        EXPECT_EQ(get_key(), c.key) << std::hex << c.bios_word;
}

}  // namespace
