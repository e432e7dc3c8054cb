// Tests of loading the design location from definition files.
#include "deffile/deffile.h"

#include "shared/globals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const char FOUR_LINES[] =
    "@USER PATH NAME\r\nC:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nMYDESIGN\r\n";

// One row holds the files to lay out, the state before the calls and the three globals wanted once
// all passes have run. An empty expected string means that the global must still be, or again be,
// empty.
struct ReaderCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // host path, bytes
    // Passes run in this order on the same globals. In the table pass 1 fills the drive and
    // directory and pass 2 the design name, so {1, 2} lets the second call search the directory
    // that the first one loaded.
    std::vector<int16_t> passes;
    std::string found_path;     // found_path_name before the calls
    int16_t disk_error_before;  // disk_error_code before the calls
    std::string disk, path, file;
};

// Each buffer is cleared whole, so nothing from an earlier test can pass for a loaded value. The
// copy of found_path includes its terminating zero, so the text and that zero together must fit
// found_path_name.
void set_globals(const std::string& found_path, int16_t disk_error)
{
    memset(user_disk_name, 0, sizeof user_disk_name);
    memset(user_path_name, 0, sizeof user_path_name);
    memset(user_file_name, 0, sizeof user_file_name);
    memset(found_path_name, 0, sizeof found_path_name);
    memcpy(found_path_name, found_path.c_str(), found_path.size() + 1);
    disk_error_code = disk_error;
}

class ReadDefDefaultsCase : public testing::TestWithParam<ReaderCase> {};

// The files must be on disk and the globals set before the first pass. Nothing is reset between
// passes: in the first row pass 1 stores C: and \DESIGNS\, and pass 2 then reads OTHER from the
// file in that directory.
TEST_P(ReadDefDefaultsCase, LoadsTheDesignLocation)
{
    const ReaderCase& c = GetParam();
    DosTree tree;
    make_dir(tree.host("c/DESIGNS"));
    make_dir(tree.host("c/TRELD"));
    for (const auto& [path, bytes] : c.files)
        write_file(tree.host(path), bytes);
    set_globals(c.found_path, c.disk_error_before);
    for (int16_t pass : c.passes)
        read_def_defaults(pass);
    EXPECT_EQ(std::string(user_disk_name), c.disk) << c.what;
    EXPECT_EQ(std::string(user_path_name), c.path) << c.what;
    EXPECT_EQ(std::string(user_file_name), c.file) << c.what;
    // This holds for the rows that start with 102 as well: the error limits which files are read,
    // and it must be gone when the call returns.
    EXPECT_EQ(disk_error_code, 0) << c.what;
}

const std::string CWD_DEF = "c/work/treld.def";
const std::string MAIN_DEF = "c/TRELD/TRELD.DEF";
// This value is one character over the longest that is taken. LONG_VALUE.substr(1) has 65
// characters and is stored, while the whole 66 are passed over.
const std::string LONG_VALUE(66, 'V');

const ReaderCase READER_CASES[] = {
    {"both passes, design directory holds the name",
     {{CWD_DEF, FOUR_LINES}, {"c/DESIGNS/treld.def", "@USER DESIGN NAME\r\nOTHER\r\n"}},
     {1, 2}, "", 0, "C:", "\\DESIGNS\\", "OTHER"},
    {"design directory file without a design entry",
     {{CWD_DEF, FOUR_LINES}, {"c/DESIGNS/treld.def", "X=1\r\n"}},
     {1, 2}, "", 0, "C:", "\\DESIGNS\\", ""},
    {"design directory file missing, no main program file: all emptied",
     {{CWD_DEF, FOUR_LINES}}, {1, 2}, "C:\\TRELD\\", 0, "", "", ""},
    {"design directory file missing: the main program's file gives the name",
     {{CWD_DEF, FOUR_LINES}, {MAIN_DEF, "@USER DESIGN NAME\nFROMMAIN\n"}},
     {1, 2}, "C:\\TRELD\\", 0, "C:", "\\DESIGNS\\", "FROMMAIN"},
    {"no file in the current directory: the main program's",
     {{MAIN_DEF, "@USER PATH NAME\nD:\\DESIGNS\\\n"}}, {1}, "C:\\TRELD\\", 0,
     "D:", "\\DESIGNS\\", ""},
    {"drive only gives the root", {{CWD_DEF, "@USER PATH NAME\nC:\n"}}, {1}, "", 0,
     "C:", "\\", ""},
    {"drive and relative directory", {{CWD_DEF, "@USER PATH NAME\nC:DESIGNS\n"}}, {1},
     "", 0, "C:", "\\DESIGNS", ""},
    {"directory without a drive", {{CWD_DEF, "@USER PATH NAME\n\\DESIGNS\n"}}, {1}, "",
     0, "", "\\DESIGNS", ""},
    {"one-character directory", {{CWD_DEF, "@USER PATH NAME\nA\n"}}, {1}, "", 0, "",
     "A", ""},
    {"directory entry followed by the design key line",
     {{CWD_DEF, "@USER PATH NAME\n@USER DESIGN NAME\nNAME\n"}}, {1, 2}, "", 0, "", "",
     "NAME"},
    {"only the line after the design key",
     {{CWD_DEF, "@USER DESIGN NAME\nNAME\nSECOND\n@OTHER\nX\n"}}, {2}, "", 0, "", "",
     "NAME"},
    {"design key on the last line with a line feed",
     {{CWD_DEF, "X\n@USER DESIGN NAME\n"}}, {2}, "", 0, "", "", ""},
    {"design key on the last line without a line feed",
     {{CWD_DEF, "X\n@USER DESIGN NAME"}}, {2}, "", 0, "", "", ""},
    {"last line without a line feed is a value",
     {{CWD_DEF, "@USER DESIGN NAME\nNAME"}}, {2}, "", 0, "", "", "NAME"},
    {"the last occurrence counts",
     {{CWD_DEF, "@USER DE\nFIRST\n@USER DE\nSECOND\n"}}, {2}, "", 0, "", "", "SECOND"},
    {"a value line not taken stores the last value taken",
     {{CWD_DEF, "@USER DE\nFIRST\n@USER DE\n\nX\n"}}, {2}, "", 0, "", "", "FIRST"},
    {"keys in lower case and short keys are ignored; @USER PAGE is a key",
     {{CWD_DEF, "@user path name\nA\n@USER P\nB\n@USER PAGE\nC:\\P\\\n"}}, {1}, "", 0,
     "C:", "\\P\\", ""},
    {"a key line at once after a found key is the next key, not its value",
     {{CWD_DEF, "@USER PATH NAME\n@USER PAGE\nC:\\P\\\n"}}, {1}, "", 0, "C:", "\\P\\", ""},
    {"CR LF and a Ctrl-Z read like line feeds",
     {{CWD_DEF, "@USER DESIGN NAME\r\nNAME\r\n\x1a"}}, {2}, "", 0, "", "", "NAME"},
    {"a name beginning with '@' is not taken",
     {{CWD_DEF, "@USER DESIGN NAME\n@NAME\n"}}, {2}, "", 0, "", "", ""},
    {"blanks and '@' inside a value belong to it",
     {{CWD_DEF, "@USER DESIGN NAME\n A@B \n"}}, {2}, "", 0, "", "", " A@B "},
    {"a value of 65 characters is taken",
     {{CWD_DEF, "@USER DESIGN NAME\n" + LONG_VALUE.substr(1) + "\n"}}, {2}, "", 0, "",
     "", LONG_VALUE.substr(1)},
    {"a value of 66 characters is not taken; the last value taken stays",
     {{CWD_DEF, "@USER DE\nSHORT\n@USER DE\n" + LONG_VALUE + "\n"}}, {2}, "", 0, "", "",
     "SHORT"},
    {"a disk error left by the search: only the current directory is read",
     {{CWD_DEF, "@USER PATH NAME\nC:\\CUR\\\n"}, {MAIN_DEF, "@USER PATH NAME\nD:\\X\n"}},
     {1}, "C:\\TRELD\\", 102, "C:", "\\CUR\\", ""},
    {"a disk error left by the search, no file here: nothing is read",
     {{MAIN_DEF, "@USER PATH NAME\nD:\\X\n"}}, {1}, "C:\\TRELD\\", 102, "", "", ""},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// the text goes through case_name and two rows must not share one.
INSTANTIATE_TEST_SUITE_P(Table, ReadDefDefaultsCase, testing::ValuesIn(READER_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// The drive and directory make 2 + 61 = 63 characters, and treld.def adds 9 more, 72 in all. The
// loader must then turn to the main program's directory for the name, as it does when the design
// directory has no file.
TEST(ReadDefDefaults, DesignNameTooLongForTheNameBufferLooksInTheMainDirectory)
{
    DosTree tree;
    make_dir(tree.host("c/TRELD"));
    write_file(tree.host(MAIN_DEF), "@USER DESIGN NAME\nFROMMAIN\n");
    set_globals("C:\\TRELD\\", 0);
    strcpy(user_disk_name, "D:");
    const std::string path = "\\" + std::string(60, 'P');
    strcpy(user_path_name, path.c_str());
    read_def_defaults(2);
    EXPECT_STREQ(user_file_name, "FROMMAIN");
    // Only the name comes from the other file; the long directory must stay as it was set.
    EXPECT_EQ(std::string(user_path_name), path);
}

}  // namespace
