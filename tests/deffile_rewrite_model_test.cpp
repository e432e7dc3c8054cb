// The rewrite's copy, which works on the text layer's blocks, against the
// model that works one character at a time: the same bytes on disk for
// sources built to put every kind of line, line end, key and Ctrl-Z at the
// edges of the blocks.
#include "deffile/deffile.h"

#include "shared/globals.h"
#include "tests/test_platform.h"
#include "tests/rewrite_model.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <string>

namespace {

const size_t BLOCK = 65536;  // The text layer's read size.

// Beginnings of lines: the system's keys whole, cut short, with a carriage
// return or a zero byte inside, other '@' lines, and plain text.
const std::string LINE_STARTS[] = {
    "@USER PATH NAME", "@USER DESIGN NAME", "@USER PA", "@USER DE", "@USER PAGE",
    "@USER P", "@USER OTHER 000001", "@USER ", "@USER", "@", "@S", "", "v", "X=1",
    "@US\rER PA", "\r@USER DE", "@USER PA\r", std::string("@USER\0PA", 8), "OLD@NAME",
    "value with an @ inside", "@@USER PA", "x@USER DE",
    // Lines that are, or begin as, values of VALUES that begin with '@'.
    "@AT", "@A", "@ATX", "@\rAT", "@USER DE@X", "@USER DE@Y", "@USER PA\\J@C\\",
};
const std::string LINE_ENDS[] = {"\r\n", "\r\n", "\r\n", "\r\n", "\n", "\n", "\r\r\n", "\r", ""};

struct Values {
    const char* disk;
    const char* path;
    const char* name;
};
const Values VALUES[] = {
    {"D:", "\\NEW\\", "NEWNAME"},
    {"", "", ""},
    {"C:", "\\", "@AT"},
    {"", "A", "x\x1ay"},
    {"", "@USER PA\\J@C\\", "@USER DE@X"},
    {"D:", "\\JOHN@CORP\\", "A@B"},
    {"E:", "\\A23456789\\B23456789\\C23456789\\D23456789\\E23456789\\F234567\\",
     "N23456789O23456789P23456789Q23456789R23456789S23456789T234567"},
};

class SourceBuilder {
public:
    explicit SourceBuilder(unsigned seed) : random_(seed) {}

    std::string build()
    {
        std::string source;
        size_t size = pick(4 * BLOCK);
        while (source.size() < size) {
            switch (pick(10)) {
            case 0:
                up_to_block_edge(source);
                break;
            case 1:
                // A line longer than a block.
                source += std::string(BLOCK + pick(3000), 'x');
                break;
            default:
                break;
            }
            source += LINE_STARTS[pick(std::size(LINE_STARTS))];
            if (pick(3) == 0)
                source += std::string(pick(80), 'y');
            source += LINE_ENDS[pick(std::size(LINE_ENDS))];
        }
        // A Ctrl-Z anywhere, or right at a block edge.
        if (pick(4) == 0)
            source.insert(pick(source.size() + 1), "\x1a");
        else if (pick(3) == 0 && source.size() > BLOCK + 2)
            source.insert(std::min(source.size(), (pick(source.size() / BLOCK) + 1) * BLOCK - 1 + pick(3)),
                          "\x1a");
        return source;
    }

private:
    size_t pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

    // Ordinary text that brings the source up to a few bytes before the
    // next block edge (or right onto it), so that what comes next straddles
    // it.
    void up_to_block_edge(std::string& source)
    {
        size_t before = pick(12);
        size_t edge = ((source.size() + before) / BLOCK + 1) * BLOCK;
        size_t fill = edge - before - source.size();
        if (fill >= 2 && pick(2) == 0)
            source += std::string(fill - 2, 'f') + "\r\n";
        else
            source += std::string(fill, 'f');
    }

    std::mt19937 random_;
};

// The first offset at which two byte strings differ.
size_t first_difference(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

TEST(UpdateDefFileModel, BlockCopyWritesWhatTheCharacterCopyWrites)
{
    DosTree tree;
    const std::string def = tree.host("c/work/treld.def");
    for (unsigned seed = 1; seed <= 300; ++seed) {
        SourceBuilder builder(seed);
        const std::string source = builder.build();
        const Values& values = VALUES[seed % std::size(VALUES)];
        write_file(def, source);
        set_user_values(values.disk, values.path, values.name, "C:\\TRELD\\");
        ASSERT_EQ(0, update_def_file(0)) << "seed " << seed;
        const std::string written = read_file(def);
        const std::string expected = model_rewrite(source, values.disk, values.path, values.name);
        if (written != expected) {
            size_t at = first_difference(written, expected);
            ADD_FAILURE() << "seed " << seed << ": " << source.size() << " bytes of source; the copy"
                          << " differs at byte " << at << " of " << written.size()
                          << " (expected " << expected.size() << "): '"
                          << written.substr(at > 20 ? at - 20 : 0, 40) << "' against '"
                          << expected.substr(at > 20 ? at - 20 : 0, 40) << "'";
        }
    }
}

// The contents that the benchmarks time, in small: each kind of file is
// copied as the model copies it.
struct Content {
    const char* what;
    std::string entry;  // repeated to fill three blocks and more
};

const std::string VALUE_LINE = "value of an ordinary entry, carried through";

const Content CONTENTS[] = {
    {"ordinary entries", "@SETTING 000001\r\n" + VALUE_LINE + "\r\n"},
    {"line feeds alone", "@SETTING 000001\n" + VALUE_LINE + "\n"},
    {"other @USER keys", "@USER OTHER 000001\r\n" + VALUE_LINE + "\r\n"},
    {"7-byte entries", "@S\r\nv\r\n"},
    {"1 KiB lines", std::string(1022, 'k') + "\r\n"},
    {"one line", std::string(BLOCK / 3, 'o')},
};

void PrintTo(const Content& content, std::ostream* out)
{
    *out << content.what;
}

class UpdateDefFileContents : public testing::TestWithParam<Content> {};

TEST_P(UpdateDefFileContents, CopiedAsTheModelCopiesThem)
{
    DosTree tree;
    const std::string def = tree.host("c/work/treld.def");
    std::string source;
    while (source.size() < 3 * BLOCK + 100)
        source += GetParam().entry;
    source += "@USER PATH NAME\r\nD:\\OLD\\\r\n@USER DESIGN NAME\r\nBOARD\r\n";
    write_file(def, source);
    set_user_values("D:", "\\NEW\\", "NEWNAME", "C:\\TRELD\\");
    ASSERT_EQ(0, update_def_file(0));
    EXPECT_TRUE(read_file(def) == model_rewrite(source, "D:", "\\NEW\\", "NEWNAME"));
}

INSTANTIATE_TEST_SUITE_P(Benchmarks, UpdateDefFileContents, testing::ValuesIn(CONTENTS),
                         [](const auto& param) { return case_name(param.param.what); });

// Long runs of text that the copy takes in bulk (lines with CR LF, or line
// feeds alone), broken by one thing that it must see: a key line, with or
// without carriage returns inside, another '@USER' line, a carriage return
// or a line feed on its own. The break stands at each of the first
// BREAK_PLACES places, so that it falls on each byte around the edges of
// the first stretches that the copy checks at a time.
struct Break {
    const char* what;
    std::string line;   // repeated before the break
    std::string inset;  // the break, after `line` and a run of 'q'
};

const Break BREAKS[] = {
    {"key line after CR LF", "text of a line\r\n", "\r\n@USER PATH NAME\r\nD:\\OLD\\\r\n"},
    {"key line with a CR inside after CR LF", "text of a line\r\n", "\r\n@\rUSER PA\r\nOLD\r\n"},
    {"key line after a CR after CR LF", "text of a line\r\n", "\r\n\r@USER DESIGN NAME\r\nOLD\r\n"},
    {"other @USER line after CR LF", "text of a line\r\n", "\r\n@USER OTHER\r\nkept\r\n"},
    {"at sign alone after CR LF", "text of a line\r\n", "\r\n@\r\n@\r"},
    {"USER key inside a line after CR LF", "text of a line\r\n", "x@USER PA\r\n"},
    {"lone CR after CR LF", "text of a line\r\n", "\r"},
    {"CR CR LF after CR LF", "text of a line\r\n", "\r\r\n"},
    {"lone LF after CR LF", "text of a line\r\n", "\n"},
    {"empty line with LF alone after CR LF", "text of a line\r\n", "\r\n\n"},
    {"key line after LF", "text of a line\n", "\n@USER DESIGN NAME\nOLD\n"},
    {"key line with a CR inside after LF", "text of a line\n", "\n@\rUSER DE\nOLD\n"},
    {"other @USER line after LF", "text of a line\n", "\n@USER OTHER\nkept\n"},
    {"CR LF after LF", "text of a line\n", "\r\n"},
    {"lone CR after LF", "text of a line\n", "\r"},
    // Runs whose lines begin as the keys begin, each compared with them.
    {"key line among other @USER lines", "@USER OTHER 000001\r\n", "\r\n@USER PATH NAME\r\nD:\\OLD\\\r\n"},
    {"key line with a CR inside among other @USER lines", "@USER OTHER 000001\r\n",
     "\r\n@USER P\rATH NAME\r\nOLD\r\n"},
    {"short @USER line among other @USER lines", "@USER OTHER 000001\r\n", "\r\n@USER\r\n@U\r\n"},
    {"key line among other @USER lines after LF", "@USER OTHER 000001\n", "\n@USER DESIGN NAME\nOLD\n"},
    {"key line with a CR inside among other @USER lines after LF", "@USER OTHER 000001\n",
     "\n@USER DE\rSIGN\nOLD\n"},
    {"CR among other @USER lines after LF", "@USER OTHER 000001\n", "\r"},
    {"line feeds close together after LF", "a\n\nbc\n\n\n", "\n@USER PATH NAME\nOLD\n"},
};

void PrintTo(const Break& interruption, std::ostream* out)
{
    *out << interruption.what;
}

const size_t BREAK_PLACES = 600;

class UpdateDefFileBreaks : public testing::TestWithParam<Break> {};

TEST_P(UpdateDefFileBreaks, CopiedAsTheModelCopiesThemAtEveryPlace)
{
    DosTree tree;
    const std::string def = tree.host("c/work/treld.def");
    const Break& interruption = GetParam();
    std::string lead;
    while (lead.size() < 1024)
        lead += interruption.line;
    set_user_values("D:", "\\NEW\\", "NEWNAME", "C:\\TRELD\\");
    for (size_t place = 0; place < BREAK_PLACES; ++place) {
        const std::string source = lead.substr(0, place - place % interruption.line.size()) +
                                   std::string(place % interruption.line.size(), 'q') +
                                   interruption.inset + lead;
        write_file(def, source);
        ASSERT_EQ(0, update_def_file(0)) << "break at " << place;
        ASSERT_TRUE(read_file(def) == model_rewrite(source, "D:", "\\NEW\\", "NEWNAME"))
            << "break at " << place;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, UpdateDefFileBreaks, testing::ValuesIn(BREAKS),
                         [](const auto& param) { return case_name(param.param.what); });

// Line feeds alone across the copy's write buffer: the source shifted a
// byte at a time, so that each byte of a line end, and each place of a
// step, meets the buffer's last byte.
TEST(UpdateDefFileModel, LineFeedsAloneAcrossTheWriteBuffersEdge)
{
    DosTree tree;
    const std::string def = tree.host("c/work/treld.def");
    set_user_values("D:", "\\NEW\\", "NEWNAME", "C:\\TRELD\\");
    std::string lines;
    while (lines.size() < BLOCK + BLOCK / 2)
        lines += "@SETTING 000001\n" + VALUE_LINE + "\n";
    for (size_t shift = 0; shift < 64; ++shift) {
        const std::string source = std::string(shift, 's') + lines + "@USER DESIGN NAME\nOLD\n";
        write_file(def, source);
        ASSERT_EQ(0, update_def_file(0)) << "shifted by " << shift;
        ASSERT_TRUE(read_file(def) == model_rewrite(source, "D:", "\\NEW\\", "NEWNAME"))
            << "shifted by " << shift;
    }
}

}  // namespace
