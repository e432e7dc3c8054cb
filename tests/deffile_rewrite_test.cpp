// Tests of the definition-file rewrite and creation: exact bytes on disk, and
// that no failure, kill or race ever leaves anything but a whole file.
#include "deffile/deffile.h"

#include "shared/globals.h"
#include "tests/rewrite_model.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

namespace {

// The marker does two jobs. In a row it says that a file is not to be made, and it is also the
// text that read_file must give for a missing file, since the template check compares the two even
// when no template was written.
const char NO_FILE[] = "<missing>";
// Both entries are present, each with one value line, so a rewrite replaces them in place and
// appends nothing. That is why results built from this source have no empty line between the
// entries.
const char FOUR_OLD[] = "@USER PATH NAME\r\nD:\\OLD\\\r\n@USER DESIGN NAME\r\nOLD\r\n";

// The main program lies in C:\TRELD unless a case says otherwise.
void set_values(const char* disk, const char* path, const char* name,
                const char* found_path = "C:\\TRELD\\")
{
    set_user_values(disk, path, name, found_path);
}

// The design values of most cases: drive D:, directory \NEW\, name NEWNAME.
struct RewriteCase {
    const char* what;
    // When this is NO_FILE, the new file is copied from the template or, without one, created from
    // the four lines alone.
    std::string source;    // the definition file, or NO_FILE
    std::string templ;     // the main program's treld.def, or NO_FILE
    const char* disk;
    const char* path;
    const char* name;
    // 0 rewrites treld.def in the current directory, C:\work, and 1 the one in the design
    // directory that disk and path name. def_host must agree with it, or the test reads the wrong
    // file.
    int16_t target;
    std::string def_host;  // where the definition file lies, below the tree
    std::string expected;
};

// Drive and directory are written as one value, D: followed by \NEW\. An entry that replaces an
// old one stands just like this; one that is appended because the source lacked it gets an empty
// line before it.
const std::string NEW_TAIL_PATH = "@USER PATH NAME\r\nD:\\NEW\\\r\n";
const std::string NEW_TAIL_DESIGN = "@USER DESIGN NAME\r\nNEWNAME\r\n";
const std::string CWD_DEF = "c/work/treld.def";

// The second row shows the usual steps: "X=1\nY=2\n" has neither key, so its lines are copied with
// CR LF, then come an empty line, the path entry, another empty line and the design entry. In the
// first row both keys are found; their old values and the lines Y=2 and Z=3 after them go, and
// nothing is appended.
const RewriteCase REWRITE_CASES[] = {
    {"entries replaced, lines up to the next '@' dropped",
     "X=1\r\n@USER PATH NAME\r\nC:\\OLD\\\r\nY=2\r\n@USER DESIGN NAME\r\nOLDNAME\r\nZ=3\r\n",
     NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "X=1\r\n" + NEW_TAIL_PATH + NEW_TAIL_DESIGN},
    {"missing entries appended after an empty line", "X=1\nY=2\n", NO_FILE, "D:",
     "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "X=1\r\nY=2\r\n\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"empty source", "", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"a long last line without a line feed is completed", "X=1\r\nLASTLINE9",
     NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "X=1\r\nLASTLINE9\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"a short last line without a line feed is completed", "X=1", NO_FILE, "D:",
     "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "X=1\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"carriage returns dropped, Ctrl-Z not copied", "A\nB\r\r\n\x1a", NO_FILE, "D:",
     "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "A\r\nB\r\n\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"empty values give empty value lines", FOUR_OLD, NO_FILE, "", "", "", 0, CWD_DEF,
     "@USER PATH NAME\r\n\r\n@USER DESIGN NAME\r\n\r\n"},
    {"an at sign inside the old value line goes with it",
     "X=1\r\n@USER DESIGN NAME\r\nOLD@NAME\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "NEW",
     0, CWD_DEF, "X=1\r\n@USER DESIGN NAME\r\nNEW\r\n\r\n" + NEW_TAIL_PATH},
    {"an at sign in the rest of the key line ends the discard",
     "@USER PATH NAME x@REST\r\nOLD\r\n", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0,
     CWD_DEF, NEW_TAIL_PATH + "@REST\r\nOLD\r\n\r\n" + NEW_TAIL_DESIGN},
    {"discarding after the value line stops at any at sign",
     "@USER DESIGN NAME\r\nOLD\r\nZ=3 x@y\r\n", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0,
     CWD_DEF, NEW_TAIL_DESIGN + "@y\r\n\r\n" + NEW_TAIL_PATH},
    {"an old value line that is the new value goes with its entry",
     "@USER DESIGN NAME\r\n@N\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@N", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@N\r\nZ=3\r\n\r\n" + NEW_TAIL_PATH},
    {"an old value line that is the new value after a carriage return goes too",
     "@USER DESIGN NAME\r\n\r@\rN\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@N", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@N\r\nZ=3\r\n\r\n" + NEW_TAIL_PATH},
    {"an old value line that is the new value and ends the file goes too",
     "@USER DESIGN NAME\r\n@N", NO_FILE, "D:", "\\NEW\\", "@N", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@N\r\n\r\n" + NEW_TAIL_PATH},
    {"an old value line beginning with an at sign and not the new value is kept",
     "@USER DESIGN NAME\r\n@OLD\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@N", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@N\r\n@OLD\r\nZ=3\r\n\r\n" + NEW_TAIL_PATH},
    {"a line that begins as the new value and goes on is kept",
     "@USER DESIGN NAME\r\n@NAMEX\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@NAME", 0,
     CWD_DEF, "@USER DESIGN NAME\r\n@NAME\r\n@NAMEX\r\nZ=3\r\n\r\n" + NEW_TAIL_PATH},
    {"a line that is the start of the new value is kept",
     "@USER DESIGN NAME\r\n@NA\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@NAME", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@NAME\r\n@NA\r\nZ=3\r\n\r\n" + NEW_TAIL_PATH},
    {"a key line that begins as the new value is read as a key line",
     "@USER DESIGN NAME\r\n@USER PATH NAME\r\nOLD\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\",
     "@USER PATH X", 0, CWD_DEF,
     "@USER DESIGN NAME\r\n@USER PATH X\r\n" + NEW_TAIL_PATH},
    {"an at sign after the key in a line read as the new value ends the discard",
     "@USER DESIGN NAME\r\n@USER DE@Y\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\", "@USER DE@X", 0,
     CWD_DEF,
     "@USER DESIGN NAME\r\n@USER DE@X\r\n@USER DESIGN NAME\r\n@USER DE@X\r\n@Y\r\nZ=3\r\n\r\n" +
         NEW_TAIL_PATH},
    {"an old value line beginning with an at sign after a carriage return is kept",
     "@USER PATH NAME\r\n\r@OLD\r\nZ=3\r\n@K\r\n", NO_FILE, "D:", "\\NEW\\", "NEWNAME",
     0, CWD_DEF, NEW_TAIL_PATH + "@OLD\r\nZ=3\r\n@K\r\n\r\n" + NEW_TAIL_DESIGN},
    {"an old value line beginning with an at sign that ends the file is kept",
     "X=1\r\n@USER DESIGN NAME\r\n@OLD", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "X=1\r\n" + NEW_TAIL_DESIGN + "@OLD\r\n" + NEW_TAIL_PATH},
    {"another entry's key line right after a key line is kept",
     "@USER PATH NAME\r\n@LIB NAME\r\nC:\\LIB\\\r\n@USER DESIGN NAME\r\nOLD\r\n", NO_FILE,
     "D:", "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     NEW_TAIL_PATH + "@LIB NAME\r\nC:\\LIB\\\r\n" + NEW_TAIL_DESIGN},
    {"the other key line right after a key line is read as one",
     "@USER PATH NAME\r\n@USER DESIGN NAME\r\nOLD\r\nZ=3\r\n", NO_FILE, "D:", "\\NEW\\",
     "NEWNAME", 0, CWD_DEF, NEW_TAIL_PATH + NEW_TAIL_DESIGN},
    {"a line beginning with an at sign after an empty old value line is kept",
     "@USER DESIGN NAME\r\n\r\n@GRID\r\n25\r\n", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0,
     CWD_DEF, NEW_TAIL_DESIGN + "@GRID\r\n25\r\n\r\n" + NEW_TAIL_PATH},
    {"an entry is replaced at each occurrence",
     "@USER PATH NAME\nA\n@USER PAGE 2\nB\n", NO_FILE, "D:", "\\NEW\\", "NEWNAME", 0,
     CWD_DEF, NEW_TAIL_PATH + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"keys in another case are carried through", "@user path name\nA\n", NO_FILE, "D:",
     "\\NEW\\", "NEWNAME", 0, CWD_DEF,
     "@user path name\r\nA\r\n\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"a name beginning with an at sign is written as typed", FOUR_OLD, NO_FILE, "D:", "\\NEW\\",
     "@NAME", 0, CWD_DEF, NEW_TAIL_PATH + "@USER DESIGN NAME\r\n@NAME\r\n"},
    {"no file and no template: four lines", NO_FILE, NO_FILE, "D:", "\\NEW\\",
     "NEWNAME", 0, CWD_DEF, NEW_TAIL_PATH + NEW_TAIL_DESIGN},
    {"no file: the copy is made from the template", NO_FILE, "T=1\r\n", "D:", "\\NEW\\",
     "NEWNAME", 0, CWD_DEF, "T=1\r\n\r\n" + NEW_TAIL_PATH + "\r\n" + NEW_TAIL_DESIGN},
    {"design directory", FOUR_OLD, NO_FILE, "D:", "\\NEW\\", "NEWNAME", 1,
     "d/NEW/treld.def", NEW_TAIL_PATH + NEW_TAIL_DESIGN},
    {"design directory without its closing backslash", FOUR_OLD, NO_FILE, "D:", "\\NEW",
     "NEWNAME", 1, "d/NEW/treld.def",
     "@USER PATH NAME\r\nD:\\NEW\r\n" + NEW_TAIL_DESIGN},
    {"a drive alone names its root", FOUR_OLD, NO_FILE, "C:", "", "N", 1, "c/treld.def",
     "@USER PATH NAME\r\nC:\r\n@USER DESIGN NAME\r\nN\r\n"},
    {"a one-character directory names a directory", NO_FILE, NO_FILE, "", "A", "N", 1,
     "c/work/A/treld.def", "@USER PATH NAME\r\nA\r\n@USER DESIGN NAME\r\nN\r\n"},
};

// GoogleTest finds this overload by the argument's type and prints the row's text in failure
// messages instead of a dump of the struct's bytes.
void PrintTo(const RewriteCase& c, std::ostream* out)
{
    *out << c.what;
}

class UpdateDefFileBytes : public testing::TestWithParam<RewriteCase> {};

// Each row lays out its files, sets the globals and runs one rewrite, then checks the result byte
// for byte along with what must not have changed or been left behind. The model gets the same
// input, so the table tests both against one expectation.
TEST_P(UpdateDefFileBytes, OnDisk)
{
    const RewriteCase& c = GetParam();
    DosTree tree;
    make_dir(tree.host("c/TRELD"));
    make_dir(tree.host("d/NEW"));
    // This directory is needed by the row whose path is the single letter A, which must be taken
    // as a directory name and give A\treld.def.
    make_dir(tree.host("c/work/A"));
    // The comparison is of contents, since source is a std::string, so a row holding the marker's
    // text is read as having no file.
    if (c.source != NO_FILE)
        write_file(tree.host(c.def_host), c.source);
    if (c.templ != NO_FILE)
        write_file(tree.host("c/TRELD/treld.def"), c.templ);
    set_values(c.disk, c.path, c.name);
    EXPECT_EQ(update_def_file(c.target), 0);
    EXPECT_EQ(read_file(tree.host(c.def_host)), c.expected);
    // The template is only read. Without one, both sides are the missing-file marker, so this also
    // proves that the rewrite made no file there.
    EXPECT_EQ(read_file(tree.host("c/TRELD/treld.def")), c.templ);
    std::string dir = c.def_host.substr(0, c.def_host.rfind('/'));
    // The copy is built as temp.tmp in the directory of the file it will replace, so after a
    // success that name must be free again.
    EXPECT_FALSE(file_exists(tree.host(dir + "/temp.tmp")));
    // This is the name that would come out if the directory A and treld.def were joined without a
    // backslash between them.
    EXPECT_FALSE(file_exists(tree.host("c/work/Atreld.def")));
    // The character-at-a-time model makes the same copy of the source.
    const std::string& copied = c.source != NO_FILE ? c.source : c.templ;
    // With neither a source nor a template there is nothing to copy, and the four created lines
    // have no counterpart in the model.
    if (copied != NO_FILE) {
        EXPECT_EQ(model_rewrite(copied, c.disk, c.path, c.name), c.expected) << "the model";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateDefFileBytes, testing::ValuesIn(REWRITE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// Values rewritten again and again with the same values: the first rewrite
// gives `expected`, and the next three leave it as it is, whatever '@' the
// values hold.
struct RepeatedCase {
    const char* what;
    std::string source;
    const char* disk;
    const char* path;
    const char* name;
    // This must be a fixed point: rewriting it with the same values gives the same bytes.
    std::string expected;
};

// An empty drive and directory still get a value line, so the next rewrite finds a line to replace
// and doesn't take the following key for the value.
const std::string EMPTY_PATH_ENTRY = "@USER PATH NAME\r\n\r\n";

// The row that puts @B in place of @A shows the risk. The first rewrite keeps the line @A, because
// it begins with an at sign and is not the new value. The second finds @B under the key, sees that
// it is the new value and replaces it, so neither @B nor @A is doubled and Z=3 stays.
const RepeatedCase REPEATED_CASES[] = {
    {"a name beginning with an at sign", FOUR_OLD, "", "", "@NAME",
     EMPTY_PATH_ENTRY + "@USER DESIGN NAME\r\n@NAME\r\n"},
    {"a directory beginning with an at sign", FOUR_OLD, "", "@DIR", "N",
     "@USER PATH NAME\r\n@DIR\r\n@USER DESIGN NAME\r\nN\r\n"},
    {"a name holding an at sign", FOUR_OLD, "", "", "OLD@NAME",
     EMPTY_PATH_ENTRY + "@USER DESIGN NAME\r\nOLD@NAME\r\n"},
    {"a directory and a name holding an at sign", FOUR_OLD, "D:", "\\JOHN@CORP\\", "A@B",
     "@USER PATH NAME\r\nD:\\JOHN@CORP\\\r\n@USER DESIGN NAME\r\nA@B\r\n"},
    {"a name beginning with an at sign in place of another",
     "@USER PATH NAME\r\n\r\n@USER DESIGN NAME\r\n@A\r\nZ=3\r\n", "", "", "@B",
     EMPTY_PATH_ENTRY + "@USER DESIGN NAME\r\n@B\r\n@A\r\nZ=3\r\n"},
    {"another entry's key line after a key line",
     "@USER PATH NAME\r\n@LIB NAME\r\nC:\\LIB\\\r\n@USER DESIGN NAME\r\nOLD\r\n", "D:",
     "\\NEW\\", "NEWNAME", NEW_TAIL_PATH + "@LIB NAME\r\nC:\\LIB\\\r\n" + NEW_TAIL_DESIGN},
};

void PrintTo(const RepeatedCase& c, std::ostream* out)
{
    *out << c.what;
}

class UpdateDefFileRepeated : public testing::TestWithParam<RepeatedCase> {};

// The file and the model each work on their own previous output. An error that adds or loses a
// line per rewrite would grow from round to round, which a single rewrite could not show.
TEST_P(UpdateDefFileRepeated, FourTimes)
{
    const RepeatedCase& c = GetParam();
    DosTree tree;
    write_file(tree.host(CWD_DEF), c.source);
    set_values(c.disk, c.path, c.name);
    // The model starts from the source and then takes its own last result, not the file's, so a
    // fault in one cannot hide in the other.
    std::string modelled = c.source;
    for (int rewrite = 1; rewrite <= 4; ++rewrite) {
        ASSERT_EQ(update_def_file(0), 0);
        EXPECT_EQ(read_file(tree.host(CWD_DEF)), c.expected) << "rewrite " << rewrite;
        modelled = model_rewrite(modelled, c.disk, c.path, c.name);
        EXPECT_EQ(modelled, c.expected) << "the model's rewrite " << rewrite;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateDefFileRepeated, testing::ValuesIn(REPEATED_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// A design directory where no file can be: with a template the copy cannot
// start; without one the creation fails and is shown, and the rewrite goes
// on as after a success.
struct NowhereCase {
    const char* what;
    const char* disk;
    const char* path;
    // The text carries the full DOS name, drive and directory included, and not the host path.
    const char* message;
};

const NowhereCase NOWHERE_CASES[] = {
    {"a directory that does not exist", "D:", "\\NOPE\\",
     " Can't create <D:\\NOPE\\treld.def> file."},
    {"a drive letter that names no drive", "K:", "\\X\\", " Can't create <K:\\X\\treld.def> file."},
};

void PrintTo(const NowhereCase& c, std::ostream* out)
{
    *out << c.what;
}

class UpdateDefFileNowhere : public testing::TestWithParam<NowhereCase> {};

// The same unusable directory is tried twice, first with a template to copy and then without. The
// first call must report failure through its result, the second through a message on the screen
// while its result stays 0.
TEST_P(UpdateDefFileNowhere, CopyCannotStartAndCreationIsShown)
{
    const NowhereCase& c = GetParam();
    DosTree tree;
    make_dir(tree.host("c/TRELD"));
    write_file(tree.host("c/TRELD/treld.def"), "T=1\r\n");
    set_values(c.disk, c.path, "N");
    EXPECT_EQ(update_def_file(1), 1) << "with a template the copy cannot start";
    // The failed open must not leave an error code behind, because the caller would report it as a
    // disk error of its own.
    EXPECT_EQ(disk_error_code, 0);
    EXPECT_EQ(read_file(tree.host("c/TRELD/treld.def")), "T=1\r\n");
    EXPECT_FALSE(file_exists(tree.host("c/TRELD/temp.tmp")));

    // Removing the template moves the second call from copying to creating.
    unlink(tree.host("c/TRELD/treld.def").c_str());
    // The message waits for RETURN, so the key has to be queued before the call; pushed afterwards
    // it would come too late.
    test_push_text("\r");
    EXPECT_EQ(update_def_file(1), 0) << "without one the creation fails and is shown";
    EXPECT_EQ(disk_error_code, 0);
    std::string screen = screen_text();
    EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
    EXPECT_NE(screen.find("....Press <RETURN> when ready ! "), std::string::npos) << screen;
    // An empty queue proves that the message did wait and took the key.
    EXPECT_EQ(test_keys_left(), 0) << "the RETURN was not waited for";
    // The missing directory must not be made on the way to creating the file.
    EXPECT_FALSE(file_exists(tree.host("d/NOPE")));
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateDefFileNowhere, testing::ValuesIn(NOWHERE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// A disk error met by the opens is left for the caller to report; nothing
// is written.
TEST(UpdateDefFile, DiskErrorDuringTheOpensChangesNothing)
{
    // Result 0 alone does not mean that the file was rewritten: here the caller learns of the
    // failure from disk_error_code, which therefore has to stay at 103.
    DosTree tree;
    make_dir(tree.host("d/NEW"));
    write_file(tree.host("d/NEW/treld.def"), FOUR_OLD);
    set_values("D:", "\\NEW\\", "NEWNAME");
    disk_error_code = 103;
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_EQ(disk_error_code, 103);
    EXPECT_EQ(read_file(tree.host("d/NEW/treld.def")), FOUR_OLD);
    EXPECT_FALSE(file_exists(tree.host("d/NEW/temp.tmp")));
    // The code is set again so that the second call starts from the same error whatever the first
    // one left. This time there is no file in the current directory, so without the error the call
    // would create one.
    disk_error_code = 103;
    EXPECT_EQ(update_def_file(0), 0);
    EXPECT_FALSE(file_exists(tree.host(CWD_DEF))) << "no file is created either";
}

// A directory that cannot be put whole into the names is refused rather than
// left off, which would rewrite the file of another directory.
TEST(UpdateDefFile, DirectoryTooLongForTheNames)
{
    // The two files stand where a rewrite would land if the directory were dropped: D: alone names
    // the root of D, and no drive and no directory name the current directory.
    DosTree tree;
    write_file(tree.host("d/treld.def"), FOUR_OLD);
    write_file(tree.host(CWD_DEF), FOUR_OLD);
    // The lengths are 2 + 65 = 67 characters with the drive and 66 without one. Both must be
    // refused before treld.def is even added.
    const std::string path65 = "\\" + std::string(64, 'P');
    const std::string path66 = path65 + "Q";
    // The drive takes part in the length, so the row without one uses the path that is a character
    // longer.
    for (const char* disk : {"D:", ""}) {
        set_values(disk, disk[0] != '\0' ? path65.c_str() : path66.c_str(), "N");
        EXPECT_EQ(update_def_file(1), 1) << "drive '" << disk << "'";
    }
    EXPECT_EQ(read_file(tree.host("d/treld.def")), FOUR_OLD);
    EXPECT_EQ(read_file(tree.host(CWD_DEF)), FOUR_OLD);
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
    EXPECT_FALSE(file_exists(tree.host("d/temp.tmp")));
}

// A directory with room for "temp.tmp" but not for "treld.def": the copy
// cannot take the directory's name, so nothing changes and no copy stays.
TEST(UpdateDefFile, DirectoryWithRoomOnlyForTheTemporaryName)
{
    // The directory takes 58 characters. With temp.tmp that makes 66, which still fits, and with
    // treld.def 67, which does not. The template is there so that the call has something to copy
    // and the refusal comes from the name's length.
    DosTree tree;
    make_dir(tree.host("c/TRELD"));
    write_file(tree.host("c/TRELD/treld.def"), "T=1\r\n");
    const std::string name = std::string(55, 'L');  // "D:\" + 55 + "\" = 58
    make_dir(tree.host("d/" + name));
    set_values("D:", ("\\" + name + "\\").c_str(), "N");
    EXPECT_EQ(update_def_file(1), 1);
    EXPECT_FALSE(file_exists(tree.host("d/" + name + "/temp.tmp")));
    EXPECT_EQ(read_file(tree.host("c/TRELD/treld.def")), "T=1\r\n");
}

// GoogleTest builds a new fixture, and so a new tree, for each test. SetUp makes the design
// directory and points the globals at it. It makes no C:\TRELD, so there is no template, and a
// test that writes no treld.def goes through creation.
class UpdateDefFileSafety : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(tree.host("d/DESIGNS"));
        set_values("D:", "\\DESIGNS\\", "NEWNAME");
    }
    std::string def() const { return tree.host("d/DESIGNS/treld.def"); }
    std::string temp() const { return tree.host("d/DESIGNS/temp.tmp"); }
    // This is the result for the source FOUR_OLD, where both entries are replaced in place. A
    // source that lacks an entry would give an extra empty line.
    static std::string expected_new()
    {
        return "@USER PATH NAME\r\nD:\\DESIGNS\\\r\n" + NEW_TAIL_DESIGN;
    }
    // It is constructed before SetUp runs, which already needs its paths, and destroyed with the
    // fixture after the test.
    DosTree tree;
};

// Read-only means no write permission for anyone; root is refused as well.
TEST_F(UpdateDefFileSafety, ReadOnlyDefinitionFileIsKept)
{
    write_file(def(), FOUR_OLD);
    chmod(def().c_str(), 0444);
    EXPECT_EQ(update_def_file(1), 1);
    EXPECT_EQ(read_file(def()), FOUR_OLD);
    EXPECT_FALSE(file_exists(temp()));
    struct stat info;
    ASSERT_EQ(stat(def().c_str(), &info), 0);
    // The mask keeps the permission bits together with the set-ID and sticky bits and leaves out
    // the file type, so a change in any of them shows.
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

// The rewrite puts a new file in place of the old one, so the old mode has to be carried over.
// 0640 is chosen by the test because a new file under the usual umask of 022 would get 0644 and be
// noticed.
TEST_F(UpdateDefFileSafety, PermissionBitsAreKept)
{
    write_file(def(), FOUR_OLD);
    chmod(def().c_str(), 0640);
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_EQ(read_file(def()), expected_new());
    struct stat info;
    ASSERT_EQ(stat(def().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// Opening temp.tmp through the link would overwrite the file it points to. The call must give
// result 1 and leave the link, its target and the definition file as they were.
TEST_F(UpdateDefFileSafety, SymbolicLinkAtTheTemporaryNameIsNotFollowed)
{
    write_file(def(), FOUR_OLD);
    write_file(tree.host("c/victim"), "SECRET");
    ASSERT_EQ(symlink(tree.host("c/victim").c_str(), temp().c_str()), 0);
    // The link is not ours to remove: the rewrite is refused and reported.
    EXPECT_EQ(update_def_file(1), 1);
    EXPECT_EQ(read_file(tree.host("c/victim")), "SECRET");
    EXPECT_EQ(read_file(def()), FOUR_OLD);
    struct stat info;
    // lstat looks at the link itself; stat would follow it and describe the target.
    EXPECT_EQ(lstat(temp().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// The leftover is longer than the new file. If it were opened without being cut to zero length,
// the G bytes past the new text would end up in the definition file.
TEST_F(UpdateDefFileSafety, LeftoverTemporaryFileIsReused)
{
    write_file(def(), FOUR_OLD);
    write_file(temp(), std::string(5000, 'G'));
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_EQ(read_file(def()), expected_new());
    EXPECT_FALSE(file_exists(temp()));
}

// Renaming the copy over treld.def would replace the link with a regular file and leave the real
// one old. The rewrite has to find the link's target first and replace that.
TEST_F(UpdateDefFileSafety, SymbolicLinkedDefinitionFileStaysALink)
{
    make_dir(tree.host("d/REAL"));
    write_file(tree.host("d/REAL/treld.def"), FOUR_OLD);
    ASSERT_EQ(symlink("../REAL/treld.def", def().c_str()), 0);
    EXPECT_EQ(update_def_file(1), 0);
    struct stat info;
    ASSERT_EQ(lstat(def().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(read_file(tree.host("d/REAL/treld.def")), expected_new());
    // The copy must be gone from both places, the link's directory and the target's.
    EXPECT_FALSE(file_exists(temp()));
    EXPECT_FALSE(file_exists(tree.host("d/REAL/temp.tmp")));
}

// What stands at treld.def, or in the main program's directory as the
// template, that the rewrite must neither read as a definition file nor
// write through: each case gives result 1 and leaves the whole tree as it
// was. Device nodes need root; their cases are passed over without it.
struct RefusedCase {
    const char* what;
    const char* at;      // "design" (D:\DESIGNS\treld.def) or "template" (C:\TRELD\treld.def)
    // Gets the host path where the object is to stand and makes it there. Any result but 0 means
    // that the system refused, and the row is then skipped or failed before the rewrite is called.
    int (*arrange)(const DosTree& tree, const std::string& at);  // 0 when made
};

// A plain open of a FIFO for reading waits until some process opens it for writing. A rewrite that
// did not check the file's type first would hang here and not just give a wrong result.
int make_fifo(const std::string& path)
{
    return mkfifo(path.c_str(), 0666);
}

// A null device reads as an empty file and swallows what is written to it, so a rewrite that took
// it for a definition file would seem to succeed.
int make_device(const std::string& path)
{
    // The numbers of the null device.
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3));
}

// The victim of the link cases: a file of root's outside every drive.
std::string victim(const DosTree& tree)
{
    return tree.host("victim");
}

// The steps are joined with ||, which stops at the first one that fails and gives 0 only if all of
// them worked. Such a chain has type bool, so those lambdas need "-> int": a lambda converts to
// the function pointer only if its return type is the same.
const RefusedCase REFUSED_CASES[] = {
    {"a FIFO", "design", [](const DosTree&, const std::string& at) { return make_fifo(at); }},
    {"a directory", "design",
     [](const DosTree&, const std::string& at) { return mkdir(at.c_str(), 0755); }},
    {"a character device", "design",
     [](const DosTree&, const std::string& at) { return make_device(at); }},
    {"a link to a character device", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         return make_device(tree.host("node")) || symlink(tree.host("node").c_str(), at.c_str());
     }},
    {"a link to a FIFO", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         return make_fifo(tree.host("fifo")) || symlink(tree.host("fifo").c_str(), at.c_str());
     }},
    {"a link to the null device itself", "design",
     [](const DosTree&, const std::string& at) { return symlink("/dev/null", at.c_str()); }},
    {"a dangling link", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         // The directory nowhere does not exist either, so the link can be neither read nor
         // written through. It must not count as an absent file, which would lead to creation.
         return symlink(tree.host("nowhere/made.def").c_str(), at.c_str());
     }},
    {"a dangling relative link", "design",
     [](const DosTree&, const std::string& at) { return symlink("made.def", at.c_str()); }},
    {"another user's link to root's file", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         write_file(victim(tree), "SECRET\r\n");
         // lchown changes the owner of the link and not of the file it points to. The link has to
         // exist first, and giving it away needs root, so without root this step fails and the row
         // is passed over.
         return symlink(victim(tree).c_str(), at.c_str()) || lchown(at.c_str(), 65534, 65534);
     }},
    {"own link through another user's link", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         write_file(victim(tree), "SECRET\r\n");
         // The chain is treld.def to d/hop to the victim. The first link is the user's own, so
         // looking at its owner alone would let this through; each further link has to be checked
         // as well.
         return symlink(victim(tree).c_str(), tree.host("d/hop").c_str()) ||
                lchown(tree.host("d/hop").c_str(), 65534, 65534) ||
                symlink("../hop", at.c_str());
     }},
    {"own link into a directory reached through another user's link", "design",
     [](const DosTree& tree, const std::string& at) -> int {
         make_dir(tree.host("secrets"));
         write_file(tree.host("secrets/treld.def"), "SECRET\r\n");
         // Here the other user's link is not the last part of the name but a directory in the
         // middle of it: ../hop/treld.def goes through hop into secrets. Checking only the final
         // part would find a regular file and miss the link.
         return symlink(tree.host("secrets").c_str(), tree.host("d/hop").c_str()) ||
                lchown(tree.host("d/hop").c_str(), 65534, 65534) ||
                symlink("../hop/treld.def", at.c_str());
     }},
    {"a link loop", "design",
     [](const DosTree&, const std::string& at) { return symlink("treld.def", at.c_str()); }},
    {"a FIFO as the template", "template", [](const DosTree&, const std::string& at) { return make_fifo(at); }},
    {"a dangling link as the template", "template",
     [](const DosTree& tree, const std::string& at) -> int {
         // If this link counted as no template at all, the call would create a new file and give
         // 0. The expected result is 1.
         return symlink(tree.host("nowhere.def").c_str(), at.c_str());
     }},
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.what;
}

class RefusedDefinitionFile : public testing::TestWithParam<RefusedCase> {};

// The row's object is put in place, the whole tree is listed, the rewrite is called once, and the
// listing must be the same afterwards. Comparing the listings also catches files made in places
// that no single check names.
TEST_P(RefusedDefinitionFile, IsNeitherReadNorWrittenThrough)
{
    const RefusedCase& c = GetParam();
    DosTree tree;
    make_dir(tree.host("d/DESIGNS"));
    make_dir(tree.host("c/TRELD"));
    std::string at = tree.host("d/DESIGNS/treld.def");
    if (std::string(c.at) == "template")
        at = tree.host("c/TRELD/treld.def");
    if (c.arrange(tree, at) != 0)
        SKIP_OR_FAIL("cannot make " << c.what << " here (device nodes and owners need root)");
    set_values("D:", "\\DESIGNS\\", "NEWNAME");
    // The listing is taken after the object has been made, so any difference later is the
    // rewrite's doing.
    const std::string before = tree_listing(tree.root);
    EXPECT_EQ(update_def_file(1), 1);
    EXPECT_EQ(disk_error_code, 0);
    EXPECT_EQ(tree_listing(tree.root), before) << "something was written";
    // The message belongs to creation. Its absence shows that the object was recognized as
    // something standing there and not tried as a missing file.
    EXPECT_EQ(screen_text().find("Can't create"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedDefinitionFile, testing::ValuesIn(REFUSED_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// A link of the user's own to a regular file is followed, also through
// further links of the user's, and the file it finally names is rewritten
// in place; the links stay links.
TEST_F(UpdateDefFileSafety, OwnLinksToARegularFileAreFollowed)
{
    // The links lead from DESIGNS/treld.def through REAL/./hop to REAL/real.def. Each relative
    // target counts from the directory of the link that holds it, so real.def is looked for in
    // REAL and not in DESIGNS, and the "." in between must do no harm.
    make_dir(tree.host("d/REAL"));
    write_file(tree.host("d/REAL/real.def"), FOUR_OLD);
    ASSERT_EQ(symlink("real.def", tree.host("d/REAL/hop").c_str()), 0);
    ASSERT_EQ(symlink("../REAL/./hop", def().c_str()), 0);
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_EQ(read_file(tree.host("d/REAL/real.def")), expected_new());
    struct stat info;
    ASSERT_EQ(lstat(tree.host("d/REAL/hop").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(lstat(def().c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// ---- Real processes: a full disk, kills and two writers at once ----

std::string filler(size_t bytes)
{
    // The text ends with a whole line, so it may run past the size asked for by less than one
    // line. Its lines hold no at sign and end in CR LF, so the rewrite copies them byte for byte,
    // and their numbers make a lost or repeated stretch visible.
    std::string text;
    for (size_t line = 0; text.size() < bytes; ++line)
        text += "LINE " + std::to_string(line) + " carried through unchanged by every rewrite\r\n";
    return text;
}

// The old file takes a little over 150 KiB of a 256 KiB disk, so a second copy of that size cannot
// fit and the write fails partway. The old bytes must still stand, and the partial copy must be
// removed.
TEST_F(UpdateDefFileSafety, FullDiskKeepsTheOldFile)
{
    const std::string old_bytes = filler(150 * 1024) + FOUR_OLD;
    SmallDiskRun run = run_on_small_disk(tree.host("d"), "256k", [&]() {
        // The small disk is mounted over drive D and hides the directory that SetUp made, so it
        // has to be made again inside the run.
        make_dir(temp().substr(0, temp().rfind('/')));
        write_file(def(), old_bytes);
        if (update_def_file(1) != 1)
            return 1;
        if (read_file(def()) != old_bytes)
            return 2;
        // The checks come back as an exit code and are judged outside the run, where 0 means that
        // all of them held.
        return file_exists(temp()) ? 3 : 0;
    });
    if (run.code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot mount a tmpfs in a private mount namespace: " << run.mount_error);
    EXPECT_EQ(run.code, 0) << "1: result not 1, 2: file changed, 3: temp.tmp left";
}

TEST_F(UpdateDefFileSafety, FullDiskOnCreationLeavesNoPartialFile)
{
    SmallDiskRun run = run_on_small_disk(tree.host("d"), "64k", [&]() {
        // The directory is made before the disk is filled, as there may be no room for it
        // afterwards.
        make_dir(temp().substr(0, temp().rfind('/')));
        std::ofstream fill(tree.host("d/fill"), std::ios::binary);
        const std::string block(4096, 'F');
        // Each block is flushed at once, since a stream may otherwise hold it in memory and report
        // the full disk late. A failed flush marks the stream as bad, so the next write fails and
        // ends the loop.
        while (fill.write(block.data(), block.size()))
            fill.flush();
        test_push_text("\r");
        // A failed creation is shown on the screen and still gives 0, unlike a failed copy, so the
        // missing file and the message are what prove the failure.
        if (update_def_file(1) != 0)
            return 1;
        if (file_exists(def()))
            return 2;
        return screen_text().find("Can't create <D:\\DESIGNS\\treld.def>") == std::string::npos
                   ? 3 : 0;
    });
    if (run.code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot mount a tmpfs in a private mount namespace: " << run.mount_error);
    EXPECT_EQ(run.code, 0) << "1: result not 0, 2: partial file left, 3: no message";
}

// A child does the rewrite and is killed after a longer delay each time, from at once to 400 ms.
// Whatever the moment, treld.def must hold the old bytes or the new ones in full, which calls for
// a finished copy to take the name in one step.
TEST_F(UpdateDefFileSafety, KillDuringRewriteLeavesOldOrNew)
{
    // Four MiB make the rewrite last long enough for some of the delays to end inside it.
    const std::string body = filler(4 * 1024 * 1024);
    const std::string old_bytes = body + FOUR_OLD;
    const std::string new_bytes = body + "@USER PATH NAME\r\nD:\\DESIGNS\\\r\n" + NEW_TAIL_DESIGN;
    int killed_before_end = 0;
    for (int delay_us : {0, 200, 1000, 3000, 10000, 30000, 60000, 100000, 200000, 400000}) {
        // Only treld.def is restored here. A temp.tmp left by a kill stays, so a later round may
        // also have to deal with that leftover.
        write_file(def(), old_bytes);
        pid_t pid = fork();
        if (pid == 0)
            _exit(update_def_file(1));
        // The child is not waited for until after the kill. Even if it has already finished, its
        // process number is still held, so the signal cannot reach another process.
        usleep(delay_us);
        kill(pid, SIGKILL);
        int code = wait_exit_code(pid);
        std::string now = read_file(def());
        // The strings are compared outside the macro because EXPECT_EQ would print several
        // megabytes on a failure.
        ASSERT_TRUE(now == old_bytes || now == new_bytes)
            << "kill after " << delay_us << " us left " << now.size() << " bytes";
        // 128 + SIGKILL is the code for a child that the signal ended. If the new bytes are there
        // despite the kill, it came after the replacement and is not counted.
        if (code == 128 + SIGKILL && now == old_bytes)
            ++killed_before_end;
    }
    EXPECT_GT(killed_before_end, 0) << "no kill landed inside a rewrite";
    RecordProperty("kills_inside_rewrite", killed_before_end);
    // A copy a killed rewrite left behind is taken up by the next one.
    write_file(def(), old_bytes);
    EXPECT_EQ(update_def_file(1), 0);
    EXPECT_EQ(read_file(def()), new_bytes);
    EXPECT_FALSE(file_exists(temp()));
}

// Two children rewrite the same file with different names, started together by a pipe. Each may
// succeed or be refused, but the file must match a writer that reported success, or be the old one
// if both were refused.
TEST_F(UpdateDefFileSafety, TwoRewritesAtOnceNeverMix)
{
    const std::string body = filler(1024 * 1024);
    const std::string old_bytes = body + FOUR_OLD;
    const std::string path_entry = "@USER PATH NAME\r\nD:\\DESIGNS\\\r\n";
    const std::string new_a = body + path_entry + "@USER DESIGN NAME\r\nNAMEA\r\n";
    const std::string new_b = body + path_entry + "@USER DESIGN NAME\r\nNAMEB\r\n";
    for (int round = 0; round < 8; ++round) {
        write_file(def(), old_bytes);
        // Nothing is ever written to the pipe. A read from it waits as long as some process holds
        // the writing end and returns 0 once the last one is closed, which releases both children
        // together.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t writers[2];
        const char* names[2] = {"NAMEA", "NAMEB"};
        for (int i = 0; i < 2; ++i) {
            writers[i] = fork();
            if (writers[i] == 0) {
                // The child has its own copy of the writing end from the fork. If it kept that
                // open, its read would never see the end of the pipe and would wait forever.
                close(gate[1]);
                char byte;
                // Both start when the gate closes.
                while (read(gate[0], &byte, 1) > 0) {
                }
                // After the fork the globals are the child's own copy, so the two names do not
                // disturb each other. Drive and directory are still those from SetUp.
                strcpy(user_file_name, names[i]);
                _exit(update_def_file(1));
            }
        }
        close(gate[0]);
        // The parent's writing end is the last one to go once the children have closed theirs, so
        // this opens the gate. It must come before the waits, or both sides would wait for each
        // other.
        close(gate[1]);
        int result_a = wait_exit_code(writers[0]);
        int result_b = wait_exit_code(writers[1]);
        ASSERT_TRUE((result_a == 0 || result_a == 1) && (result_b == 0 || result_b == 1))
            << result_a << " " << result_b;
        std::string now = read_file(def());
        // Both may report success if one ran after the other, and then the name written last
        // stands. What is not allowed is a file whose writer reported failure, or the old bytes
        // after a success.
        bool allowed = (result_a == 0 && now == new_a) || (result_b == 0 && now == new_b) ||
                       (result_a == 1 && result_b == 1 && now == old_bytes);
        ASSERT_TRUE(allowed) << "round " << round << ": results " << result_a << ","
                             << result_b << ", " << now.size() << " bytes";
        EXPECT_FALSE(file_exists(temp())) << "round " << round;
    }
}

// There is neither a definition file nor a template when the round starts, so both children try to
// create the same file. It must come out as one child's four lines in full.
TEST_F(UpdateDefFileSafety, TwoLaunchersCreatingOneFileNeverMixIt)
{
    // The lengths differ widely, so if the short text were written over the long one, the rest of
    // the longer name would be left and show the mixture.
    const char* names[2] = {"A", "A_MUCH_LONGER_DESIGN_NAME"};
    std::string whole[2];
    for (int i = 0; i < 2; ++i)
        whole[i] = std::string("@USER PATH NAME\r\n\r\n@USER DESIGN NAME\r\n") + names[i] + "\r\n";
    const std::string file = tree.host("c/work/treld.def");
    for (int round = 0; round < 200; ++round) {
        // Each round has to start without the file, or the children would rewrite it and not
        // create it.
        unlink(file.c_str());
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t creators[2];
        for (int i = 0; i < 2; ++i) {
            creators[i] = fork();
            if (creators[i] == 0) {
                close(gate[1]);
                char byte;
                while (read(gate[0], &byte, 1) > 0) {
                }
                // This replaces the values from SetUp in the child alone. The empty found path
                // puts the template's place in the current directory too, so one child can meet
                // the file that the other has just made.
                set_values("", "", names[i], "");
                _exit(update_def_file(0));
            }
        }
        close(gate[0]);
        close(gate[1]);
        int results[2] = {wait_exit_code(creators[0]), wait_exit_code(creators[1])};
        // The one that found the copy's name taken was told it could not
        // create (result 0); one that found the other's new file there once
        // it looked for a template gives result 1: the other's file is
        // never replaced by a copy of itself.
        std::string now = read_file(file);
        ASSERT_TRUE(now == whole[0] || now == whole[1]) << "round " << round << ": " << now;
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(results[i] == 0 || results[i] == 1) << "round " << round << ": " << results[i];
        // Being refused is allowed for one child but not for both, since then no one would have
        // created the file.
        EXPECT_TRUE(results[0] == 0 || results[1] == 0) << "round " << round << ": nobody made it";
        EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp"))) << "round " << round;
    }
}

}  // namespace
