// Tests of the search for the main program in the current directory and
// along PATH, on real directories.
#include "deffile/deffile.h"

#include "shared/globals.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Host path below the tree of a DOS directory: "C:\X" is c/X, and a name
// without a drive lies in the current directory, C:\work.
std::string host_dir(const DosTree& tree, const std::string& dos)
{
    std::string relative;
    if (dos.size() >= 2 && dos[1] == ':') {
        relative = std::string(1, static_cast<char>(dos[0] - 'A' + 'a')) + "/" + dos.substr(2);
    } else {
        relative = "c/work/" + dos;
    }
    for (char& c : relative) {
        if (c == '\\')
            c = '/';
    }
    return tree.host(relative);
}

// Makes the directory and its parents, and the main program in it.
void place_program(const DosTree& tree, const std::string& dos_dir)
{
    std::string path = host_dir(tree, dos_dir);
    std::string made;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            made = path.substr(0, i);
            if (!file_exists(made))
                make_dir(made);
        }
    }
    write_file(path + "/TRELD1.EXE", "MZ");
}

struct LocateCase {
    const char* what;
    std::string path;                  // DOS_PATH
    std::vector<std::string> program;  // directories holding TRELD1.EXE
    std::string expected;              // found_path_name
};

const std::string DIR66 = "D:\\" + std::string(63, 'L');
const std::string DIR67 = DIR66 + "X";
const std::string DIR65_SLASH = "D:\\" + std::string(62, 'M') + "\\";

const LocateCase LOCATE_CASES[] = {
    // The current directory wins, and then PATH is not looked at.
    {"current directory before PATH", "C:\\TOOLS", {"C:\\work", "C:\\TOOLS"}, ""},
    {"no PATH, not here", "", {}, ""},
    {"on PATH nowhere", "C:\\TOOLS", {}, ""},
    {"second entry, names in lower case", "c:\\dos;c:\\tools", {"C:\\TOOLS"}, "C:\\TOOLS\\"},
    {"a root gets no second backslash", "C:\\", {"C:\\"}, "C:\\"},
    {"the first entry that holds it", "C:\\A;C:\\B", {"C:\\A", "C:\\B"}, "C:\\A\\"},
    {"the second entry that holds it", "C:\\A;C:\\B", {"C:\\B"}, "C:\\B\\"},
    {"an empty first entry", ";C:\\A", {"C:\\A"}, "C:\\A\\"},
    {"a trailing semicolon finds nothing more", "C:\\B;", {"C:\\A"}, ""},
    {"a relative entry", "sub", {"SUB"}, "SUB\\"},
    // The second semicolon and a blank begin the next entry.
    {"the second of two semicolons begins the entry", "A;;B", {";B", "B"}, ";B\\"},
    {"a blank begins the entry", "A B", {" B", "B"}, " B\\"},
    // An entry too long for the entry buffer is skipped whole, even when
    // its first 66 characters name a directory holding the program.
    {"an entry of 67 is skipped whole", DIR67 + ";C:\\OK", {DIR66, DIR67, "C:\\OK"}, "C:\\OK\\"},
    {"a lone entry of 67 finds nothing", DIR67, {DIR66, DIR67}, ""},
    {"an entry of 67 whose first 66 end in a backslash is skipped whole", DIR65_SLASH + "X;C:\\OK",
     {DIR65_SLASH, DIR65_SLASH + "X", "C:\\OK"}, "C:\\OK\\"},
    // 66 characters leave no room for the closing backslash.
    {"an entry of 66 has no room for the backslash", DIR66 + ";C:\\OK", {DIR66, "C:\\OK"},
     "C:\\OK\\"},
    {"an entry of 66 ending in a backslash is taken", DIR65_SLASH + ";C:\\OK",
     {DIR65_SLASH, "C:\\OK"}, DIR65_SLASH},
};

class LocateMainProgramCase : public testing::TestWithParam<LocateCase> {};

TEST_P(LocateMainProgramCase, FindsTheProgramAlongPath)
{
    const LocateCase& c = GetParam();
    DosTree tree;
    for (const std::string& dir : c.program)
        place_program(tree, dir);
    setenv("DOS_PATH", c.path.c_str(), 1);
    tree.restart();
    memset(found_path_name, 0, sizeof found_path_name);
    locate_main_program();
    EXPECT_EQ(std::string(found_path_name), c.expected) << "PATH=" << c.path;
}

INSTANTIATE_TEST_SUITE_P(PathTable, LocateMainProgramCase, testing::ValuesIn(LOCATE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST(LocateMainProgram, OverlongPathValueStaysInBounds)
{
    DosTree tree;
    place_program(tree, "C:\\OK");
    std::string path;
    for (int i = 0; i < 40; ++i)
        path += "C:\\" + std::string(100, 'Q') + ";";
    path += std::string(300, 'R') + ";C:\\OK";
    setenv("DOS_PATH", path.c_str(), 1);
    tree.restart();
    memset(found_path_name, 0, sizeof found_path_name);
    locate_main_program();
    EXPECT_STREQ(found_path_name, "C:\\OK\\");
}

}  // namespace
