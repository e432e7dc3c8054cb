// The field editor on the in-memory screen: its buffer, changed flag, result,
// the cells it touches and where it leaves the cursor.
#include "console/console.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const int ROW = 5;
// At least 1, because the table test also reads the cell left of the field.
const int COLUMN = 10;

struct EditorCase {
    const char* name;
    int max_length;
    std::vector<int> keys;
    int result;
    const char* buffer;
    // The character '1' after any edit, even a backspace in an empty field; 0 when the first key
    // already ends the editor.
    char changed;
    // Cells COLUMN - 1 to COLUMN + max_length + 1; the screen starts all '#'.
    const char* cells;
    // COLUMN plus the length of the expected buffer, since the cursor rests just after the last
    // character kept.
    int cursor_column;
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const EditorCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first character typed blanks max_length + 1 cells. With max_length 2, P clears columns 10 to
// 12 and Q follows it, so columns 9 to 13 read "#PQ #". A backspace at position 0 blanks the cell
// at COLUMN alone. Key 0x14B is stored as its low byte 0x4B, the letter K.
const EditorCase CASES[] = {
    {"enter first", 4, {KEY_ENTER}, KEY_ENTER, "", 0, "#######", COLUMN},
    {"esc first", 4, {KEY_ESC}, KEY_ESC, "", 0, "#######", COLUMN},
    {"up first", 4, {KEY_UP}, KEY_UP, "", 0, "#######", COLUMN},
    {"down first", 4, {KEY_DOWN}, KEY_DOWN, "", 0, "#######", COLUMN},
    {"first character blanks the rest", 4, {'P', KEY_ENTER}, KEY_ENTER, "P",
     '1', "#P    #", COLUMN + 1},
    {"backspace first blanks one cell", 4, {KEY_BACKSPACE, KEY_ENTER},
     KEY_ENTER, "", '1', "# #####", COLUMN},
    {"full field drops keys", 2, {'P', 'Q', 'R', KEY_ENTER}, KEY_ENTER, "PQ",
     '1', "#PQ #", COLUMN + 2},
    {"backspace removes the last", 4, {'P', 'Q', KEY_BACKSPACE, 'R', KEY_UP},
     KEY_UP, "PR", '1', "#PR   #", COLUMN + 2},
    {"backspace blanks its cell", 4, {'P', 'Q', KEY_BACKSPACE, KEY_DOWN},
     KEY_DOWN, "P", '1', "#P    #", COLUMN + 1},
    {"typing again at position 0 blanks again", 4,
     {'P', 'Q', KEY_BACKSPACE, KEY_BACKSPACE, 'R', KEY_ESC}, KEY_ESC, "R", '1',
     "#R    #", COLUMN + 1},
    {"extended key stores its low byte", 4, {0x14B, 0x147, KEY_ENTER},
     KEY_ENTER, "KG", '1', "#KG   #", COLUMN + 2},
    {"one-cell field", 1, {'P', 'Q', KEY_ENTER}, KEY_ENTER, "P", '1', "#P #",
     COLUMN + 1},
    {"full field then backspace", 2, {'P', 'Q', 'R', KEY_BACKSPACE, KEY_ENTER},
     KEY_ENTER, "P", '1', "#P  #", COLUMN + 1},
};

class EditorTest : public ::testing::TestWithParam<EditorCase> {
protected:
    DosTree tree;
};

TEST_P(EditorTest, KeysGiveBufferScreenAndCursor)
{
    const EditorCase& c = GetParam();
    // With '#' everywhere, a blank the editor wrote can be told from a cell it never touched.
    test_fill_screen('#');
    for (int key : c.keys)
        test_push_key(key);
    char buffer[67] = {};
    char changed = 0;

    int result = edit_field(buffer, c.max_length, ROW, COLUMN, &changed);

    EXPECT_EQ(result, c.result);
    EXPECT_STREQ(buffer, c.buffer);
    EXPECT_EQ(changed, c.changed);
    char row[81];
    test_screen_row(ROW, row);
    // One cell before the field, its max_length + 1 cells and one after it: for max_length 4,
    // columns 9 to 15.
    EXPECT_EQ(std::string(row + COLUMN - 1, c.max_length + 3), c.cells);
    EXPECT_EQ(test_cursor_row(), ROW);
    EXPECT_EQ(test_cursor_column(), c.cursor_column);
    // The last key of each case is the one that ends the editor, so a key left over means it
    // returned too soon.
    EXPECT_EQ(test_keys_left(), 0);
    for (int other = 0; other < 25; ++other) {
        if (other == ROW)
            continue;
        test_screen_row(other, row);
        EXPECT_EQ(std::string(row), std::string(80, '#')) << "row " << other;
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, EditorTest, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return case_name(param.param.name); });

// The editor starts empty whatever string the buffer held, and writes nothing
// past max_length + 1 bytes however many keys come.
TEST(EditorBuffer, StartsEmptyAndStaysInBounds)
{
    DosTree tree;
    // With max_length 4 the editor may write bytes 0 to 4; the '!' bytes at the end show a write
    // that ran past them.
    char buffer[8] = {'X', 'Y', 'Z', 0, 0, 0, '!', '!'};
    char changed = 0;
    test_push_text("A");
    test_push_key(KEY_ENTER);
    EXPECT_EQ(edit_field(buffer, 4, ROW, COLUMN, &changed), KEY_ENTER);
    EXPECT_STREQ(buffer, "A");

    // E fills the fourth place, so F, G and H are dropped and byte 4 stays the terminator.
    test_push_text("BCDEFGH");
    test_push_key(KEY_ENTER);
    EXPECT_EQ(edit_field(buffer, 4, ROW, COLUMN, &changed), KEY_ENTER);
    EXPECT_EQ(std::memcmp(buffer, "BCDE\0\0!!", 8), 0);

    // ENTER alone must still clear the old BCDE, and all of its bytes rather than just the first,
    // hence memcmp.
    test_push_key(KEY_ENTER);
    changed = 0;
    EXPECT_EQ(edit_field(buffer, 4, ROW, COLUMN, &changed), KEY_ENTER);
    EXPECT_EQ(std::memcmp(buffer, "\0\0\0\0\0\0!!", 8), 0);
    EXPECT_EQ(changed, 0);
}

}  // namespace
