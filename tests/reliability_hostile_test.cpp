// Definition files with hostile content: escape sequences, control bytes,
// zero bytes, invalid UTF-8 and 64 KiB lines are read within the buffers
// and carried through a rewrite byte for byte.
#include "console/console.h"
#include "deffile/deffile.h"

#include "shared/globals.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string bytes(const char* text, size_t size)
{
    return std::string(text, size);
}

// A line of `size` bytes cycling through everything a line can hold: every
// byte but line feed, carriage return and Ctrl-Z, so escape sequences,
// other control bytes, zero bytes and bytes that are no valid UTF-8; and
// without '@' when `at_sign` is false.
std::string wild_line(size_t size, bool at_sign = true)
{
    const std::string pieces = bytes("\x1b]0;PWNED\x07\x1b[2J\x1b[H\x1b[5;5H\x00\xff\xfe\xc3\x28\x80", 29);
    std::string line;
    for (unsigned c = 0; line.size() < size; ++c) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b != '\n' && b != '\r' && b != 0x1a && (at_sign || b != '@'))
            line += static_cast<char>(b);
        if (c % 64 == 0)
            line += pieces;
    }
    line.resize(size);
    return line;
}

void set_values(const char* disk, const char* path, const char* name)
{
    set_user_values(disk, path, name, "C:\\TRELD\\");
}

const char NEW_ENTRIES[] = "@USER PATH NAME\r\nD:\\NEW\\\r\n@USER DESIGN NAME\r\nNEWNAME\r\n";

TEST(HostileDefinitionFile, ReadWithinTheBuffersAndRewrittenByteForByte)
{
    DosTree tree;
    const std::string head = "@GRID\r\n" + wild_line(64 * 1024) + "\r\n";
    const std::string tail = "@TAIL\r\n" + wild_line(64 * 1024 + 7);  // no line feed at the end
    const std::string source = head + "@USER PATH NAME\r\n" +
                               bytes("C:\\\x1b[2J\x01\xff\xc3(\x1b]0;T\x07", 16) + "\r\n" +
                               "@USER DESIGN NAME\r\n" +
                               bytes("\x1b]2;PWNED\x07\x00HIDDEN", 17) + "\r\n" +
                               "@USER DESIGN NAME\r\n" + wild_line(64 * 1024, false) + "\r\n" + tail;
    write_file(tree.host("c/work/treld.def"), source);

    set_values("", "", "");
    read_def_defaults(1);
    EXPECT_STREQ(user_disk_name, "C:");
    EXPECT_EQ(std::string(user_path_name), bytes("\\\x1b[2J\x01\xff\xc3(\x1b]0;T\x07", 14));
    set_values("", "", "");
    read_def_defaults(2);
    // The value stops at its zero byte; the 64 KiB value after the second
    // key line is too long to be taken, so the last value taken stays.
    EXPECT_EQ(std::string(user_file_name), "\x1b]2;PWNED\x07");

    set_values("D:", "\\NEW\\", "NEWNAME");
    EXPECT_EQ(update_def_file(0), 0);
    // Each occurrence of an entry is replaced.
    const std::string expected = head + NEW_ENTRIES + "@USER DESIGN NAME\r\nNEWNAME\r\n" + tail;
    const std::string written = read_file(tree.host("c/work/treld.def"));
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected) << "the rewrite changed bytes it carries through";
    EXPECT_EQ(update_def_file(0), 0);
    EXPECT_TRUE(read_file(tree.host("c/work/treld.def")) == expected) << "a second rewrite changed the file";
}

// Zero bytes in the first eight characters of a line are part of the line:
// the copy keeps them, so a line cannot turn into a key line by losing them
// and no rewrite changes it.
struct ZeroBytesCase {
    const char* what;
    std::string line;
};

const ZeroBytesCase ZERO_BYTES_CASES[] = {
    {"a zero byte alone", bytes("\x00", 1)},
    {"zero bytes inside a line", bytes("X\x00\x00Y", 4)},
    {"a key after a letter and seven zero bytes", bytes("X\x00\x00\x00\x00\x00\x00\x00@USER PATH NAME", 23)},
    {"a key after eight zero bytes", bytes("\x00\x00\x00\x00\x00\x00\x00\x00@USER DESIGN NAME", 25)},
    {"a zero byte inside a key", bytes("@USER P\x00" "ATH NAME", 16)},
};

class ZeroBytesAtTheStartOfALine : public testing::TestWithParam<ZeroBytesCase> {};

TEST_P(ZeroBytesAtTheStartOfALine, AreCarriedThrough)
{
    const std::string& line = GetParam().line;
    DosTree tree;
    const std::string source = line + "\r\nkeep\r\n" + NEW_ENTRIES;
    write_file(tree.host("c/work/treld.def"), source);
    for (int round = 0; round < 2; ++round) {
        set_values("D:", "\\NEW\\", "NEWNAME");
        EXPECT_EQ(update_def_file(0), 0);
        EXPECT_TRUE(read_file(tree.host("c/work/treld.def")) == source)
            << "line of " << line.size() << " bytes, rewrite " << round + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(HostileDefinitionFile, ZeroBytesAtTheStartOfALine,
                         testing::ValuesIn(ZERO_BYTES_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// Ctrl-Z is a key like any other and the form takes it into a value, but a
// Ctrl-Z in the file would end its text for every reader: the lines after
// it would be invisible and lost at the next rewrite. The rewrite leaves it
// out of the value lines it writes.
TEST(HostileDefinitionFile, ControlZTypedIntoAFieldIsNotWritten)
{
    DosTree tree;
    const std::string source =
        "@USER DESIGN NAME\r\nOLD\r\n@GRID\r\n25\r\n@USER PATH NAME\r\nC:\\A\\\r\n";
    write_file(tree.host("c/work/treld.def"), source);
    set_values("C:", "\\A\\", "OLD");
    // Drive and directory kept; the name typed as N, Ctrl-Z, M; then the
    // directory typed again as Ctrl-Z, X.
    const int keys[] = {KEY_ENTER, KEY_ENTER, 'N', 26, 'M', KEY_UP, 26, 'X', KEY_DOWN, KEY_ENTER};
    for (int key : keys)
        test_push_key(key);
    run_form();
    ASSERT_EQ(update_status, 0);
    EXPECT_EQ(std::string(user_file_name), "N\x1aM");
    EXPECT_EQ(std::string(user_path_name), "\\\x1aX");
    EXPECT_EQ(update_def_file(0), 0);
    const std::string expected =
        "@USER DESIGN NAME\r\nNM\r\n@GRID\r\n25\r\n@USER PATH NAME\r\nC:\\X\r\n";
    EXPECT_EQ(read_file(tree.host("c/work/treld.def")), expected);
    EXPECT_EQ(update_def_file(0), 0);
    EXPECT_EQ(read_file(tree.host("c/work/treld.def")), expected) << "a second rewrite lost lines";
    set_values("", "", "");
    read_def_defaults(2);
    EXPECT_STREQ(user_file_name, "NM");

    // A value that begins with '@' once its Ctrl-Z is left out is written
    // as it then stands, and the next rewrite takes that line with its entry.
    set_values("", "\x1a@X", "N");
    const std::string at_first =
        "@USER DESIGN NAME\r\nN\r\n@GRID\r\n25\r\n@USER PATH NAME\r\n@X\r\n";
    EXPECT_EQ(update_def_file(0), 0);
    EXPECT_EQ(read_file(tree.host("c/work/treld.def")), at_first);
    EXPECT_EQ(update_def_file(0), 0);
    EXPECT_EQ(read_file(tree.host("c/work/treld.def")), at_first);
}

}  // namespace
