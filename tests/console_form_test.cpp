// The design-location form on the in-memory screen: what it draws, where the
// keys take it, what it stores and normalises, and what it shows again.
#include "console/console.h"
#include "shared/globals.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Columns 28 to 39 of a row: a value and the cells right of it.
std::string value_cells(int row)
{
    return screen_row(row).substr(28, 12);
}

// Draws the form over a screen of '#' and runs it with `keys`.
void run_with_keys(const std::vector<int>& keys)
{
    test_fill_screen('#');
    draw_form();
    for (int key : keys)
        test_push_key(key);
    run_form();
}

std::vector<int> text_keys(const char* text)
{
    return std::vector<int>(text, text + std::strlen(text));
}

std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<int> ENTER = {KEY_ENTER};
const std::vector<int> ESC = {KEY_ESC};
const std::vector<int> UP = {KEY_UP};
const std::vector<int> DOWN = {KEY_DOWN};
const std::vector<int> BACKSPACE = {KEY_BACKSPACE};

struct FormCase {
    const char* name;
    std::vector<int> keys;
    const char* disk; // The globals afterwards.
    const char* path;
    const char* file;
    int escaped;      // escape_flag and update_status.
    const char* row19; // Columns 28 to 39 of rows 19 to 21 afterwards.
    const char* row20;
    const char* row21;
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const FormCase& c, std::ostream* os)
{
    *os << c.name;
}

// Every case starts from drive D:, directory \OLD and name OLDNAME, drawn
// over '#'. A value shown again has its blanked cells after it; a '#' right
// of the editor's cells shows that nothing was shown again.
const FormCase CASES[] = {
    {"enter three times", ENTER + ENTER + ENTER, "D:", "\\OLD", "OLDNAME", 0,
     "D:  ########", "\\OLD        ", "OLDNAME    #"},
    {"down twice then enter", DOWN + DOWN + ENTER, "D:", "\\OLD", "OLDNAME", 0,
     "D:  ########", "\\OLD        ", "OLDNAME    #"},
    {"esc at once", ESC, "D:", "\\OLD", "OLDNAME", 1, "D:##########",
     "\\OLD########", "OLDNAME#####"},
    {"drive kept in lower case", text_keys("c") + ENTER + ESC, "c:", "\\OLD",
     "OLDNAME", 1, "c:  ########", "\\OLD########", "OLDNAME#####"},
    {"second drive character replaced", text_keys("XY") + ENTER + ESC, "X:",
     "\\OLD", "OLDNAME", 1, "X:  ########", "\\OLD########", "OLDNAME#####"},
    {"esc after typing shows nothing again", text_keys("c") + ESC, "c:",
     "\\OLD", "OLDNAME", 1, "c  #########", "\\OLD########", "OLDNAME#####"},
    {"up in the drive stays there", text_keys("c") + UP + ESC, "c:", "\\OLD",
     "OLDNAME", 1, "c  #########", "\\OLD########", "OLDNAME#####"},
    {"no drive, directory as typed",
     BACKSPACE + ENTER + text_keys("MY DESIGNS") + ENTER + ESC, "", "MY DESIGNS",
     "OLDNAME", 1, "    ########", "MY DESIGNS  ", "OLDNAME#####"},
    {"directory gets a backslash", ENTER + text_keys("DESIGNS") + ENTER + ESC,
     "D:", "\\DESIGNS", "OLDNAME", 1, "D:  ########", "\\DESIGNS    ",
     "OLDNAME#####"},
    {"blanks dropped from the directory",
     ENTER + text_keys("MY DESIGNS") + ENTER + ESC, "D:", "\\MYDESIGNS",
     "OLDNAME", 1, "D:  ########", "\\MYDESIGNS  ", "OLDNAME#####"},
    {"leading backslash kept with blanks",
     ENTER + text_keys("\\MY DESIGNS") + ENTER + ESC, "D:", "\\MY DESIGNS",
     "OLDNAME", 1, "D:  ########", "\\MY DESIGNS ", "OLDNAME#####"},
    {"emptied directory becomes the root", ENTER + BACKSPACE + ENTER + ESC,
     "D:", "\\", "OLDNAME", 1, "D:  ########", "\\           ", "OLDNAME#####"},
    {"directory normalised on esc", ENTER + text_keys("NEW") + ESC, "D:",
     "\\NEW", "OLDNAME", 1, "D:  ########", "NEW         ", "OLDNAME#####"},
    {"up in the directory shows it and goes to the drive",
     ENTER + text_keys("NEW") + UP + ESC, "D:", "\\NEW", "OLDNAME", 1,
     "D:  ########", "\\NEW        ", "OLDNAME#####"},
    {"up in the directory goes to the drive, where a key then types",
     ENTER + text_keys("NEW") + UP + text_keys("c") + ESC, "c:", "\\NEW", "OLDNAME", 1,
     "c   ########", "\\NEW        ", "OLDNAME#####"},
    {"new name stored on esc", ENTER + ENTER + text_keys("NEWNAME") + ESC, "D:",
     "\\OLD", "NEWNAME", 1, "D:  ########", "\\OLD        ", "NEWNAME  ###"},
    {"down in the name stays there", ENTER + ENTER + text_keys("AB") + DOWN + ESC,
     "D:", "\\OLD", "AB", 1, "D:  ########", "\\OLD        ", "AB       ###"},
    {"up in the name shows it and goes to the directory",
     ENTER + ENTER + text_keys("AB") + UP + ESC, "D:", "\\OLD", "AB", 1,
     "D:  ########", "\\OLD        ", "AB         #"},
    {"up in the name goes to the directory, where a key then types",
     ENTER + ENTER + text_keys("AB") + UP + text_keys("X") + ESC, "D:", "\\X", "AB", 1,
     "D:  ########", "X           ", "AB         #"},
    {"new name and enter", ENTER + ENTER + text_keys("AB") + ENTER, "D:", "\\OLD",
     "AB", 0, "D:  ########", "\\OLD        ", "AB         #"},
};

class FormTest : public ::testing::TestWithParam<FormCase> {
protected:
    DosTree tree;
};

TEST_P(FormTest, KeysGiveGlobalsAndScreen)
{
    const FormCase& c = GetParam();
    set_user_values("D:", "\\OLD", "OLDNAME", "");

    run_with_keys(c.keys);

    EXPECT_EQ(test_keys_left(), 0) << "the form ended early";
    EXPECT_STREQ(user_disk_name, c.disk);
    EXPECT_STREQ(user_path_name, c.path);
    EXPECT_STREQ(user_file_name, c.file);
    EXPECT_EQ(escape_flag, c.escaped);
    EXPECT_EQ(update_status, c.escaped);
    EXPECT_EQ(value_cells(19), c.row19);
    EXPECT_EQ(value_cells(20), c.row20);
    EXPECT_EQ(value_cells(21), c.row21);
    EXPECT_EQ(test_cursor_row(), 24);
    EXPECT_EQ(test_cursor_column(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, FormTest, ::testing::ValuesIn(CASES),
                         [](const auto& param) { return case_name(param.param.name); });

// A drive loaded without its colon is normalised even when ESC ends the form
// at once.
TEST(Form, EscStillNormalisesTheDrive)
{
    DosTree tree;
    set_user_values("d", "OLD", "N", "");
    run_with_keys(ESC);
    EXPECT_STREQ(user_disk_name, "d:");
    EXPECT_STREQ(user_path_name, "OLD") << "the directory was not visited";
    EXPECT_EQ(escape_flag, 1);
}

// The form writes its labels, values and hint over what the screen holds,
// erases nothing else, and leaves rows 0 to 18 alone.
TEST(Form, DrawWritesOverTheScreen)
{
    DosTree tree;
    set_user_values("D:", "\\DESIGNS\\", "MYDESIGN", "");
    test_fill_screen('#');

    draw_form();

    for (int row = 0; row <= 18; ++row)
        EXPECT_EQ(screen_row(row), std::string(80, '#')) << "row " << row;
    std::string hashes(80, '#');
    EXPECT_EQ(screen_row(19), "########Design File Drive = D:" + hashes.substr(30));
    EXPECT_EQ(screen_row(20),
              "########Design File Path  = \\DESIGNS\\" + hashes.substr(37));
    EXPECT_EQ(screen_row(21),
              "########Design File Name  = MYDESIGN" + hashes.substr(36));
    EXPECT_EQ(screen_row(22), hashes);
    EXPECT_EQ(screen_row(23), hashes);
    EXPECT_EQ(screen_row(24),
              hashes.substr(0, 55) + "Press <ESC> to EXIT" + hashes.substr(74));
    EXPECT_EQ(test_cursor_row(), 19);
    EXPECT_EQ(test_cursor_column(), 28);
}

// A loaded directory longer than the field runs on into the next row; a
// shorter one typed over it blanks only the field's own cells.
TEST(Form, LongDirectoryWraps)
{
    DosTree tree;
    std::string letters;
    for (int i = 0; i < 59; ++i)
        letters += static_cast<char>('A' + i % 26);
    std::string path = "\\" + letters; // 60 characters.
    set_user_values("D:", path.c_str(), "N", "");

    run_with_keys(ENTER + ENTER + ESC);
    EXPECT_EQ(screen_row(20).substr(28), path.substr(0, 52));
    EXPECT_EQ(screen_row(21).substr(0, 8), path.substr(52));
    EXPECT_EQ(screen_row(21).substr(8, 21), "Design File Name  = N");

    for (int key : ENTER + text_keys("NEW") + ENTER + ESC)
        test_push_key(key);
    run_form();
    EXPECT_STREQ(user_path_name, "\\NEW");
    // The editor blanked columns 29 to 74, the form 28 to 73.
    EXPECT_EQ(screen_row(20).substr(28),
              "\\NEW" + std::string(43, ' ') + path.substr(47, 5));
    EXPECT_EQ(screen_row(21).substr(0, 8), path.substr(52));
}

// The directory normalisation never makes user_path_name longer than its 66
// characters: a result that would not fit leaves the directory as it was.
struct NormalisationCase {
    const char* what;
    std::string loaded;
    std::string expected;
};

const std::string A65(65, 'A');

const NormalisationCase NORMALISATION_CASES[] = {
    {"fits exactly", A65, "\\" + A65},
    {"one too many is refused", A65 + "B", A65 + "B"},
    {"the dropped blank makes room", "A " + A65.substr(1), "\\" + A65},
};

class DirectoryNormalisation : public testing::TestWithParam<NormalisationCase> {};

TEST_P(DirectoryNormalisation, StaysInBounds)
{
    const NormalisationCase& c = GetParam();
    DosTree tree;
    set_user_values("D:", c.loaded.c_str(), "N", "");
    for (int key : ENTER + ENTER + ESC)
        test_push_key(key);
    run_form();
    EXPECT_EQ(std::string(user_path_name), c.expected) << c.loaded;
}

INSTANTIATE_TEST_SUITE_P(Form, DirectoryNormalisation, testing::ValuesIn(NORMALISATION_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
