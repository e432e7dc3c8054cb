// The screen model on the in-memory console (teletype output, the control
// characters, scrolling, line input), and the terminal writer byte for byte
// through a socket that keeps each write apart: one write per step, the
// least bytes for the change, and the repaints after a resize or a resume.
#include "platform/terminal.h"
#include "platform/terminal/screen.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iconv.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::string row_text(int row)
{
    char text[81];
    test_screen_row(row, text);
    std::string s = text;
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

void write_text(const char* text)
{
    dos_write_stdout(text, std::strlen(text));
}

// ---- The model ----

struct OutputCase {
    const char* name;
    int row, column;         // cursor before
    const char* text;        // written through standard output (LF as CR LF)
    int check_row;           // a row to compare
    const char* expected;    // its text, trailing blanks left out
    int cursor_row, cursor_column;
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const OutputCase& c, std::ostream* os)
{
    *os << c.name;
}

const OutputCase output_cases[] = {
    {"plain_text", 3, 10, "Hello", 3, "          Hello", 3, 15},
    {"line_feed_is_cr_lf", 3, 10, "ab\ncd", 4, "cd", 4, 2},
    {"wraps_after_column_79", 3, 78, "xyz", 4, "z", 4, 1},
    {"backspace_moves_without_erasing", 3, 0, "abc\bX", 3, "abX", 3, 3},
    {"backspace_stops_at_column_0", 3, 0, "\b\bq", 3, "q", 3, 1},
    {"tab_to_next_stop", 3, 3, "\tT", 3, "        T", 3, 9},
    {"tab_from_a_stop", 3, 8, "\tT", 3, "                T", 3, 17},
    {"carriage_return", 3, 40, "\rR", 3, "R", 3, 1},
    {"bell_writes_nothing", 3, 0, "\a", 3, "", 3, 0},
    {"escape_byte_is_a_cell", 3, 0, "\x1b[2J", 3, "\x1b[2J", 3, 4},
    {"off_screen_row_dropped", 30, 5, "x", 24, "", 30, 6},
    {"off_screen_column_wraps", 2, 200, "xy", 3, "y", 3, 1},
};

class OutputTest : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputTest, WritesCellsAndMovesCursor)
{
    const OutputCase& c = GetParam();
    console_begin_memory();
    bios_set_cursor_position(c.row, c.column);
    write_text(c.text);
    EXPECT_EQ(row_text(c.check_row), c.expected);
    EXPECT_EQ(test_cursor_row(), c.cursor_row);
    EXPECT_EQ(test_cursor_column(), c.cursor_column);
}

INSTANTIATE_TEST_SUITE_P(Model, OutputTest, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<OutputCase>& item) { return case_name(item.param.name); });

TEST(ScreenModel, BeginsBlankWithTheCursorHome)
{
    console_begin_memory();
    test_fill_screen('#');
    console_begin_memory();
    for (int row = 0; row < SCREEN_ROWS; ++row)
        EXPECT_EQ(row_text(row), "");
    EXPECT_EQ(test_screen_char(0, 0), ' ');
    EXPECT_EQ(test_cursor_row(), 0);
    EXPECT_EQ(test_cursor_column(), 0);
}

TEST(ScreenModel, LineFeedOnTheLastRowScrolls)
{
    console_begin_memory();
    for (int row = 0; row < SCREEN_ROWS; ++row) {
        bios_set_cursor_position(row, 0);
        dos_display_char(static_cast<char>('A' + row));
    }
    dos_display_char('\n');
    EXPECT_EQ(row_text(0), "B");
    EXPECT_EQ(row_text(23), "Y");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(test_cursor_row(), 24);
    EXPECT_EQ(test_cursor_column(), 1);
}

TEST(ScreenModel, WritingPastTheLastCellScrolls)
{
    console_begin_memory();
    bios_set_cursor_position(24, 79);
    write_text("ab");
    EXPECT_EQ(test_screen_char(23, 79), 'a');
    EXPECT_EQ(row_text(24), "b");
    EXPECT_EQ(test_cursor_row(), 24);
    EXPECT_EQ(test_cursor_column(), 1);
}

TEST(ScreenModel, ModeSetClearsAndHomes)
{
    console_begin_memory();
    test_fill_screen('#');
    bios_set_cursor_position(7, 7);
    bios_set_video_mode(2);
    EXPECT_EQ(row_text(0), "");
    EXPECT_EQ(row_text(24), "");
    EXPECT_EQ(test_cursor_row(), 0);
    EXPECT_EQ(test_cursor_column(), 0);
}

TEST(ScreenModel, StringOutputStopsAtTheDollar)
{
    console_begin_memory();
    dos_display_string("drive error$ after");
    EXPECT_EQ(row_text(0), "drive error");
    EXPECT_EQ(test_cursor_column(), 11);
}

TEST(ScreenModel, NulCellReadsAsBlank)
{
    console_begin_memory();
    dos_display_char('\0');
    dos_display_char('z');
    EXPECT_EQ(test_screen_char(0, 0), 0);
    EXPECT_EQ(row_text(0), " z");
}

// ---- Keys and line input on the in-memory console ----

TEST(MemoryKeys, QueueThenEscForever)
{
    console_begin_memory();
    test_push_key(0x148);
    test_push_text("x");
    EXPECT_TRUE(bios_key_ready(0));
    EXPECT_EQ(test_keys_left(), 1) << "the key looked at waits in the console";
    EXPECT_EQ(bios_read_key(), 0x4800) << "and comes first";
    EXPECT_EQ(dos_read_char_no_echo(), 'x');
    EXPECT_EQ(bios_read_key(), 0x011B);
    EXPECT_EQ(dos_read_char_no_echo(), 27);
}

TEST(MemoryKeys, FullQueueDropsFurtherKeys)
{
    console_begin_memory();
    for (int i = 0; i < 4100; ++i)
        test_push_key('a');
    EXPECT_EQ(test_keys_left(), 4096);
}

TEST(LineInput, EchoesEditsAndHandsOutTheLine)
{
    console_begin_memory();
    bios_set_cursor_position(5, 0);
    test_push_text("abx\bc\rnext\r");
    std::string got;
    for (int i = 0; i < 4; ++i)
        got += static_cast<char>(dos_read_stdin_char());
    EXPECT_EQ(got, "abc\n");
    EXPECT_EQ(row_text(5), "abc");
    EXPECT_EQ(test_cursor_row(), 6);
    EXPECT_EQ(test_cursor_column(), 0);
    EXPECT_EQ(test_keys_left(), 5) << "the next line stays queued";
    EXPECT_EQ(dos_read_stdin_char(), 'n');
    EXPECT_EQ(row_text(6), "next");
}

TEST(LineInput, EndOfInputGivesMinusOneAtOnce)
{
    console_begin_memory();
    test_push_text("ab");
    EXPECT_EQ(dos_read_stdin_char(), -1);
    EXPECT_EQ(dos_read_stdin_char(), -1);
}

TEST(LineInput, EscStartsTheLineAgain)
{
    console_begin_memory();
    test_push_text("ab\x1b" "c\r");
    EXPECT_EQ(dos_read_stdin_char(), 'c');
    EXPECT_EQ(dos_read_stdin_char(), '\n');
    EXPECT_EQ(row_text(0), "ab\\");
    EXPECT_EQ(row_text(1), "c");
}

// ---- The terminal writer ----

// A terminal stand-in: a socket pair that keeps each write one message.
class WriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        console_begin_memory();
    }
    void TearDown() override
    {
        console_begin_memory();
        close(fds_[0]);
        close(fds_[1]);
    }
    void attach(int rows = 25, bool utf8 = true) { screen_begin(fds_[0], rows, utf8); }

    // Every write since the last call, one string each.
    std::vector<std::string> writes()
    {
        std::vector<std::string> got;
        static char message[65536];
        for (;;) {
            ssize_t n = recv(fds_[1], message, sizeof message, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.emplace_back(message, static_cast<size_t>(n));
        }
        return got;
    }
    // The one write made since the last call ("" for none).
    std::string one_write()
    {
        std::vector<std::string> got = writes();
        EXPECT_LE(got.size(), 1u) << "more than one write";
        return got.empty() ? "" : got[0];
    }
    // A step (what the layer does before a wait) and the one write it made.
    std::string step()
    {
        EXPECT_EQ(writes().size(), 0u) << "output calls wrote before the step";
        screen_step_end(STEP_WAIT);
        return one_write();
    }
    // A cleared screen with the terminal's cursor at row, column.
    void clear_with_cursor_at(int row, int column)
    {
        attach();
        bios_set_video_mode(2);
        bios_set_cursor_position(row, column);
        test_push_key('k');
        bios_read_key();
        writes();
    }

    int fds_[2] = {-1, -1};
};

TEST_F(WriterTest, OutputCallsSendNothingUntilTheStep)
{
    attach();
    EXPECT_EQ(one_write(), "");
    bios_set_video_mode(2);
    bios_set_cursor_position(3, 4);
    write_text("AB");
    dos_display_char('C');
    bios_set_cursor_position(10, 10);
    EXPECT_EQ(one_write(), "") << "an output call wrote";
    EXPECT_EQ(step(), "\x1b[2J\x1b[4;5HABC\x1b[7B   ") << "down, then over three known blanks";
    EXPECT_EQ(step(), "") << "nothing changed";
    bios_set_video_mode(2);
    EXPECT_EQ(step(), "\x1b[2J\x1b[H");
    bios_set_video_mode(2);
    EXPECT_EQ(step(), "") << "the terminal is known to be blank";
}

// A value blanked and written again unchanged, as the form shows a field
// again, costs only the move to where the cursor goes next.
TEST_F(WriterTest, UnchangedTextCostsOnlyTheCursorMove)
{
    clear_with_cursor_at(0, 0);
    bios_set_cursor_position(20, 28);
    write_text("\\DESIGNS\\");
    step();
    bios_set_cursor_position(20, 28);
    for (int i = 0; i < 46; ++i)
        dos_display_char(' ');
    bios_set_cursor_position(20, 28);
    write_text("\\DESIGNS\\");
    bios_set_cursor_position(21, 28);
    EXPECT_EQ(step(), "\n\x1b[9D");
}

struct WriteCase {
    const char* name;
    int from_row, from_column;  // the terminal's cursor before
    int row, column;            // where the text is written
    const char* text;
    const char* bytes;          // what reaches the terminal
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

const WriteCase write_cases[] = {
    {"cell_where_the_cursor_is", 5, 5, 5, 5, "A", "A"},
    {"blank_over_blank_costs_only_the_cursor", 5, 5, 9, 9, " ", "\x1b[10;11H"},
    {"absolute_from_far", 0, 0, 19, 28, "A", "\x1b[20;29HA"},
    {"home_is_short", 19, 28, 0, 0, "A", "\x1b[HA"},
    {"rewrite_blanks_to_step_right", 5, 5, 5, 7, "A", "  A"},
    {"forward_when_far", 5, 5, 5, 30, "A", "\x1b[25CA"},
    {"backspace_one_left", 5, 5, 5, 4, "A", "\bA"},
    {"carriage_return_to_column_0", 5, 5, 5, 0, "A", "\rA"},
    {"line_feeds_down", 5, 5, 7, 5, "A", "\n\nA"},
    {"four_rows_down_as_line_feeds", 5, 5, 9, 5, "A", "\n\n\n\nA"},
    {"five_rows_down_as_one_move", 5, 5, 10, 5, "A", "\x1b[5BA"},
    {"cr_lf_to_next_line", 5, 40, 6, 0, "A", "\n\rA"},
    {"up_one", 5, 5, 4, 5, "A", "\x1b[AA"},
    {"back_to_a_near_column", 5, 70, 5, 3, "A", "\r   A"},
    {"absolute_beats_two_moves", 5, 70, 4, 3, "A", "\x1b[5;4HA"},
    {"glyphs_not_controls", 5, 5, 5, 5, "\x1b[2J", "\xe2\x86\x90[2J"},
    {"cp437_box", 5, 5, 5, 5, "\xb3\xc9", "\xe2\x94\x82\xe2\x95\x94"},
    {"bell_rings", 5, 5, 5, 5, "\a", "\a"},
};

class WriteBytesTest : public WriterTest, public testing::WithParamInterface<WriteCase> {};

TEST_P(WriteBytesTest, SendsTheShortestBytes)
{
    const WriteCase& c = GetParam();
    clear_with_cursor_at(c.from_row, c.from_column);
    bios_set_cursor_position(c.row, c.column);
    write_text(c.text);
    EXPECT_EQ(step(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriteBytesTest, testing::ValuesIn(write_cases),
                         [](const testing::TestParamInfo<WriteCase>& item) { return case_name(item.param.name); });

TEST_F(WriterTest, ColumnSeventyNineLeavesTheCursorUnknown)
{
    clear_with_cursor_at(0, 78);
    write_text("ab");
    EXPECT_EQ(step(), "ab\x1b[2H") << "pending wrap: an absolute move";
}

// The field editor's pattern in one step: a character over the old value,
// then a blank for each cell to its right; blanks over blanks cost nothing.
TEST_F(WriterTest, BlankingAFieldSendsOnlyTheChangedCells)
{
    clear_with_cursor_at(19, 0);
    bios_set_cursor_position(19, 28);
    write_text("ABCD");
    step();
    bios_set_cursor_position(19, 28);
    dos_display_char('P');
    for (int k = 1; k <= 6; ++k) {
        bios_set_cursor_position(19, 28 + k);
        dos_display_char(' ');
    }
    bios_set_cursor_position(19, 29);
    EXPECT_EQ(step(), "\x1b[4DP   \b\b\b");
}

TEST_F(WriterTest, ScrollGoesToTheTerminal)
{
    clear_with_cursor_at(24, 0);
    write_text("x\ny");
    EXPECT_EQ(step(), "x\n\ry") << "LF on the bottom row scrolls; y goes to column 0";
}

// What a step sends for scrolls, bells and a clear among the cells written
// in it: the terminal scrolls where the model did, with each row's cells
// sent before the scrolls that came after them; the bells come first, those
// before a clear before its erase.
struct StepCase {
    const char* name;
    int row, column;     // the cursor, on a cleared screen that shows "q" at 0,0
    const char* before;  // written before the clear (null: no clear)
    const char* text;    // written then
    const char* sent;    // what the step sends
};

const StepCase STEP_CASES[] = {
    {"two_scrolls", 24, 0, nullptr, "a\nb\nc", "\x1b[25Ha\n\rb\n\rc"},
    {"wrap_on_the_bottom_row", 24, 78, nullptr, "abc", "\x1b[25;79Hab\x1b[25H\nc"},
    {"a_row_written_then_scrolled_twice", 22, 0, nullptr, "a\n\n\nb\nc",
     "\x1b[23Ha\n\n\n\rb\n\rc"},
    {"bell_among_cells", 5, 0, nullptr, "x\ay", "\a\x1b[6Hxy"},
    {"bell_and_scroll", 24, 0, nullptr, "x\a\ny", "\a\x1b[25Hx\n\ry"},
    {"bell_before_a_clear", 5, 0, "\a", "z", "\a\x1b[2J\x1b[6Hz"},
    {"bell_after_a_clear", 5, 0, "", "\az", "\x1b[2J\a\x1b[6Hz"},
};

class WriterSteps : public WriterTest, public testing::WithParamInterface<StepCase> {};

TEST_P(WriterSteps, SendWhatChangedInOrder)
{
    const StepCase& c = GetParam();
    clear_with_cursor_at(0, 0);
    write_text("q");
    step();
    if (c.before != nullptr) {
        write_text(c.before);
        bios_set_video_mode(2);
    }
    bios_set_cursor_position(c.row, c.column);
    write_text(c.text);
    screen_step_end(STEP_HOST_CALL);
    EXPECT_EQ(testing::PrintToString(one_write()), testing::PrintToString(std::string(c.sent)));
}

INSTANTIATE_TEST_SUITE_P(Table, WriterSteps, testing::ValuesIn(STEP_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(WriterTest, TallTerminalGetsAScrollRegion)
{
    attach(40);
    EXPECT_EQ(one_write(), "\x1b[1;25r");
    bios_set_cursor_position(3, 4);
    char restore[32];
    size_t length = screen_format_suspend(restore, sizeof restore);
    EXPECT_EQ(std::string(restore, length), "\x1b[r\x1b[25H") << "a suspend leaves the cursor on the last row";
    screen_step_end(STEP_END);
    EXPECT_EQ(one_write(), "\x1b[r\x1b[4;5H");
}

TEST_F(WriterTest, CursorIsBroughtOverBeforeWaitingForAKey)
{
    clear_with_cursor_at(0, 0);
    bios_set_cursor_position(20, 3);
    test_push_key('k');
    bios_read_key();
    EXPECT_EQ(one_write(), "\x1b[21;4H");
}

TEST_F(WriterTest, TheEndSendsWhatChangedWithTheRestoreInOneWrite)
{
    attach(40);
    writes();
    bios_set_video_mode(2);
    bios_set_cursor_position(24, 0);
    write_text("bye");
    screen_step_end(STEP_END);
    EXPECT_EQ(one_write(), "\x1b[2J\x1b[25Hbye\x1b[r\x1b[25;4H");
}

// A repaint (after a resize, a resume) trusts nothing the terminal shows:
// it erases the display and shows every cell of the model again, what a
// logo left with its colours included, and the cursor.
TEST_F(WriterTest, RepaintErasesAndShowsEveryCell)
{
    clear_with_cursor_at(0, 0);
    screen_store_cell(2, 10, 'L', 0x1E);  // a logo's yellow on blue
    bios_set_cursor_position(19, 8);
    write_text("Drive");
    bios_set_cursor_position(19, 28);
    step();
    screen_repaint(25);
    EXPECT_EQ(one_write(), "\x1b[2J\x1b[93;44m\x1b[3;11HL\x1b[m\x1b[20;9HDrive\x1b[15C");
    screen_repaint(30);
    EXPECT_EQ(one_write(), "\x1b[1;25r\x1b[2J\x1b[93;44m\x1b[3;11HL\x1b[m\x1b[20;9HDrive\x1b[15C")
        << "a taller terminal gets its scroll region again";
    screen_repaint(25);
    EXPECT_EQ(one_write(), "\x1b[r\x1b[2J\x1b[93;44m\x1b[3;11HL\x1b[m\x1b[20;9HDrive\x1b[15C")
        << "and loses it on 25 rows";
}

// A character written keeps its cell's attribute, as the BIOS teletype
// output does; the program sets none itself. The rendition goes back to the
// terminal's own before an erase, a scroll and every hand-back.
TEST_F(WriterTest, WrittenCharactersKeepTheirCellsAttribute)
{
    clear_with_cursor_at(0, 0);
    for (int column = 0; column < 4; ++column)
        screen_store_cell(20, column, ' ', 0x17);  // blue background
    step();
    bios_set_cursor_position(20, 1);
    write_text("ab");
    bios_set_cursor_position(20, 5);
    write_text("c");
    EXPECT_EQ(test_screen_attribute(20, 1), 0x17);
    EXPECT_EQ(test_screen_attribute(20, 5), ATTRIBUTE_PLAIN) << "a cell nobody coloured stays plain";
    EXPECT_EQ(step(), "\x1b[20B ab\x1b[m\x1b[2Cc")
        << "the blue blank is written again to step over it, the plain cell is stepped over";
    screen_store_cell(0, 0, 'x', 0x8C);  // blinking bright red on black
    bios_set_cursor_position(0, 1);
    EXPECT_EQ(step(), "\x1b[91;5m\x1b[Hx");
    bios_set_video_mode(2);
    EXPECT_EQ(step(), "\x1b[m\x1b[2J\r") << "the erase is plain";
    screen_store_cell(0, 0, 'x', 0x8C);
    bios_set_cursor_position(0, 1);
    step();
    screen_step_end(STEP_END);
    EXPECT_EQ(one_write(), "\x1b[m") << "the cursor is already there";
}

// While too small the terminal shows only the notice, cut to its width;
// what the program writes meanwhile waits for the repaint.
TEST_F(WriterTest, TooSmallShowsTheNoticeAlone)
{
    clear_with_cursor_at(0, 0);
    screen_show_notice("terminal 20 x 10, needs 80 x 25", 20);
    EXPECT_EQ(one_write(), "\x1b[2J\x1b[Hterminal 20 x 10, n");
    bios_set_cursor_position(24, 55);
    write_text("EXIT");
    dos_display_char('\a');
    EXPECT_EQ(step(), "");
    screen_repaint(25);
    EXPECT_EQ(one_write(), "\x1b[2J\x1b[25;56HEXIT");
}

TEST_F(WriterTest, ControlBytesInCellsShowAsGlyphs)
{
    clear_with_cursor_at(0, 0);
    test_fill_screen('\x07');
    std::string sent = step();
    EXPECT_EQ(sent.find('\x07'), std::string::npos);
    size_t bullets = 0;
    for (size_t at = sent.find("\xe2\x80\xa2"); at != std::string::npos; at = sent.find("\xe2\x80\xa2", at + 1))
        ++bullets;
    EXPECT_EQ(bullets, 2000u);
}

// Without UTF-8: the line glyphs in the line-drawing set, a run of them
// under one selection, ASCII selected again before any other glyph and at
// the end of the write; what the character set lacks is '?'.
TEST_F(WriterTest, WithoutUtf8LinesGoInTheLineDrawingSet)
{
    cp437_begin_narrow("ANSI_X3.4-1968");
    attach(25, false);
    bios_set_video_mode(2);
    writes();
    write_text("a\xb3\x1b\x7f\xda\xc4\xcd\xbf" "b\x82");
    EXPECT_EQ(step(), "\x1b[2J\x1b[Ha\x1b(0x\x1b(B??\x1b(0lqqk\x1b(Bb?");
    bios_set_cursor_position(0, 5);
    write_text("\xcd");  // a double line over a single one looks the same
    EXPECT_EQ(step(), "\x1b[4D");
    write_text("\xc5");
    EXPECT_EQ(step(), "\x1b(0n\x1b(B");
}

TEST_F(WriterTest, WithoutUtf8OtherGlyphsGoInTheLocalesSet)
{
    cp437_begin_narrow("ISO-8859-1");
    attach(25, false);
    bios_set_video_mode(2);
    writes();
    write_text("\x82\x15\xdb\xb3");
    EXPECT_EQ(step(), "\x1b[2J\x1b[H\xe9\xa7?\x1b(0x\x1b(B");
}

TEST_F(WriterTest, LongOutputIsOneWrite)
{
    clear_with_cursor_at(0, 0);
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "line of text\n";
    write_text(text.c_str());
    screen_step_end(STEP_WAIT);
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_EQ(row_text(23), "line of text");
}

TEST(Locale, Utf8IsDecidedByTheFirstSetting)
{
    EXPECT_TRUE(locale_names_utf8(nullptr, nullptr, "en_US.UTF-8"));
    EXPECT_TRUE(locale_names_utf8("", "C.utf8", nullptr));
    EXPECT_FALSE(locale_names_utf8("C", "en_US.UTF-8", "en_US.UTF-8"));
    EXPECT_FALSE(locale_names_utf8(nullptr, nullptr, nullptr));
    EXPECT_FALSE(locale_names_utf8(nullptr, "de_DE.ISO-8859-1", nullptr));
}

struct NarrowCase {
    const char* name;
    const char* codeset;
    unsigned char cp437;
    unsigned char byte;  // sent
    bool line_drawing;   // in the line-drawing set
};

void PrintTo(const NarrowCase& c, std::ostream* os)
{
    *os << c.name;
}

const NarrowCase narrow_cases[] = {
    {"ascii_is_itself", "ANSI_X3.4-1968", 'A', 'A', false},
    {"nul_is_a_blank", "ANSI_X3.4-1968", 0x00, ' ', false},
    {"accent_lacking_in_ascii", "ANSI_X3.4-1968", 0x82, '?', false},
    {"single_line", "ANSI_X3.4-1968", 0xC4, 'q', true},
    {"double_line_as_single", "ANSI_X3.4-1968", 0xCD, 'q', true},
    {"double_corner_as_single", "ANSI_X3.4-1968", 0xC9, 'l', true},
    {"mixed_join_as_single", "ANSI_X3.4-1968", 0xD8, 'n', true},
    {"shade_as_checkerboard", "ANSI_X3.4-1968", 0xB0, 'a', true},
    {"full_block_lacking", "ANSI_X3.4-1968", 0xDB, '?', false},
    {"latin1_accent", "ISO-8859-1", 0x82, 0xE9, false},
    {"latin1_sharp_s", "ISO-8859-1", 0xE1, 0xDF, false},
    {"latin1_pound", "ISO-8859-1", 0x9C, 0xA3, false},
    {"latin1_degree", "ISO-8859-1", 0xF8, 0xB0, false},
    {"latin1_no_break_space", "ISO-8859-1", 0xFF, 0xA0, false},
    {"control_range_glyph_section", "ISO-8859-1", 0x15, 0xA7, false},
    {"control_range_glyph_lacking", "ISO-8859-1", 0x01, '?', false},
    {"line_in_the_line_set_first", "ISO-8859-1", 0xB3, 'x', true},
    {"greek_gamma", "ISO-8859-7", 0xE2, 0xC3, false},
    {"two_byte_glyph_refused", "EUC-JP", 0xE0, '?', false},
    {"unknown_set_is_ascii", "NO-SUCH-SET", 0x82, '?', false},
    {"unknown_set_keeps_lines", "NO-SUCH-SET", 0xBA, 'x', true},
    {"no_set_is_ascii", "", 0x82, '?', false},
};

class NarrowTest : public testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowTest, GlyphGoesOutAs)
{
    const NarrowCase& c = GetParam();
    cp437_begin_narrow(c.codeset);
    NarrowGlyph glyph = cp437_narrow(c.cp437);
    EXPECT_EQ(glyph.byte, c.byte);
    EXPECT_EQ(glyph.line_drawing, c.line_drawing);
}

INSTANTIATE_TEST_SUITE_P(Glyphs, NarrowTest, testing::ValuesIn(narrow_cases),
                         [](const testing::TestParamInfo<NarrowCase>& item) { return case_name(item.param.name); });

const char* const NARROW_CODESETS[] = {"ANSI_X3.4-1968", "ISO-8859-1", "KOI8-R", "CP1252", "IBM850"};

class NarrowGlyphs : public testing::TestWithParam<const char*> {};

// No byte goes out as a control character, whatever the character set.
TEST_P(NarrowGlyphs, ArePrintable)
{
    const char* codeset = GetParam();
    cp437_begin_narrow(codeset);
    for (int byte = 0; byte < 256; ++byte) {
        NarrowGlyph glyph = cp437_narrow(static_cast<unsigned char>(byte));
        EXPECT_TRUE(glyph.byte >= 0x20 && glyph.byte != 0x7F) << codeset << " byte " << byte;
        if (glyph.line_drawing) {
            EXPECT_TRUE(glyph.byte >= 0x60 && glyph.byte <= 0x7E) << codeset << " byte " << byte;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cp437, NarrowGlyphs, testing::ValuesIn(NARROW_CODESETS),
                         [](const auto& param) { return case_name(param.param); });

// The names of ASCII that a locale gives are taken without a conversion (so
// that the C locale opens none): each gives, glyph for glyph and key for
// key, the tables that converting through iconv's other name of ASCII
// gives.
TEST(Cp437, AsciiWithoutAConversionIsAsciiThroughOne)
{
    const char* converted_name = "ISO646-US";
    iconv_t probe = iconv_open(converted_name, "UTF-8");
    ASSERT_NE(probe, reinterpret_cast<iconv_t>(-1)) << "iconv does not know " << converted_name;
    iconv_close(probe);
    cp437_begin_narrow(converted_name);
    NarrowGlyph converted[256];
    for (int byte = 0; byte < 256; ++byte)
        converted[byte] = cp437_narrow(static_cast<unsigned char>(byte));
    const NarrowKeys converted_keys = *cp437_narrow_keys();
    for (const char* name : {"ANSI_X3.4-1968", "ASCII", "US-ASCII"}) {
        cp437_begin_narrow(name);
        for (int byte = 0; byte < 256; ++byte) {
            NarrowGlyph glyph = cp437_narrow(static_cast<unsigned char>(byte));
            EXPECT_EQ(glyph.byte, converted[byte].byte) << name << " glyph " << byte;
            EXPECT_EQ(glyph.line_drawing, converted[byte].line_drawing) << name << " glyph " << byte;
        }
        EXPECT_EQ(0, std::memcmp(cp437_narrow_keys()->cp437, converted_keys.cp437,
                                 sizeof converted_keys.cp437))
            << name << ": the keys from 0x80 up";
    }
}

TEST(Cp437, GlyphsAndTheirReverse)
{
    EXPECT_STREQ(cp437_utf8(0x00), " ");
    EXPECT_STREQ(cp437_utf8(0x01), "\xe2\x98\xba");
    EXPECT_STREQ(cp437_utf8(0x7F), "\xe2\x8c\x82");
    EXPECT_STREQ(cp437_utf8(0xB3), "\xe2\x94\x82");
    EXPECT_STREQ(cp437_utf8(0xFF), "\xc2\xa0");
    for (int byte = 1; byte < 256; ++byte) {
        if (byte >= 0x20 && byte < 0x7F)
            continue;
        const unsigned char* glyph = reinterpret_cast<const unsigned char*>(cp437_utf8(byte));
        uint32_t code_point = glyph[0] < 0xE0 ? (glyph[0] & 0x1F) << 6 | (glyph[1] & 0x3F)
                                              : (glyph[0] & 0x0F) << 12 | (glyph[1] & 0x3F) << 6 | (glyph[2] & 0x3F);
        EXPECT_EQ(cp437_from_code_point(code_point), byte) << "byte " << byte;
    }
    EXPECT_EQ(cp437_from_code_point(0x20AC), -1);
}

}  // namespace
