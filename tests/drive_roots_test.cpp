// The roots of the drives through the real binary: a root, and every
// directory on the way to it, is walked as the names on a drive are, so
// that a symbolic link there is followed only when it belongs to the user
// or to root. A root reached only through another user's link is a drive
// that is not ready, and the trace says why.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

// Where DOS_DRIVE_D leads: a directory only root may enter, which holds
// DESIGNS\treld.def as the package's drive D: does. `arrange` makes the
// links of the case in the package's tree and gives DOS_DRIVE_D's value.
struct RootCase {
    const char* what;
    std::string (*arrange)(const Package& package, const std::string& vault);
    bool followed;        // the drive is the vault: ready, and its file rewritten
    const char* refused;  // else why the start line says it is not ready
};

const uid_t NOBODY = 65534;

// A symbolic link `at` to `to` that belongs to `owner`.
void link_of(const std::string& to, const std::string& at, uid_t owner)
{
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
}

const RootCase ROOT_CASES[] = {
    {"the root is another user's link",
     [](const Package& package, const std::string& vault) {
         link_of(vault, package.tree.host("dlink"), NOBODY);
         return package.tree.host("dlink");
     },
     false, "a symbolic link that belongs to another user"},
    {"a directory on the way is another user's link",
     [](const Package& package, const std::string& vault) {
         link_of(package.tree.root, package.tree.host("hop"), NOBODY);
         return package.tree.host("hop/") + vault.substr(vault.rfind('/') + 1);
     },
     false, "a symbolic link on the way belongs to another user"},
    {"another user's link on the way, named relative to the current directory",
     [](const Package& package, const std::string& vault) {
         link_of(package.tree.root, package.tree.host("hop"), NOBODY);
         return "../../hop/" + vault.substr(vault.rfind('/') + 1);
     },
     false, "a symbolic link on the way belongs to another user"},
    {"another user's link in a link's value",
     [](const Package& package, const std::string& vault) {
         link_of(vault, package.tree.host("theirs"), NOBODY);
         link_of(package.tree.host("theirs"), package.tree.host("mine"), 0);
         return package.tree.host("mine");
     },
     false, "a symbolic link that belongs to another user"},
    {"the user's own link as the root",
     [](const Package& package, const std::string& vault) {
         link_of(vault, package.tree.host("dlink"), 0);
         return package.tree.host("dlink");
     },
     true, nullptr},
    {"the user's own link on the way",
     [](const Package& package, const std::string& vault) {
         link_of(package.tree.root, package.tree.host("hop"), 0);
         return package.tree.host("hop/") + vault.substr(vault.rfind('/') + 1) + "/";
     },
     true, nullptr},
};

void PrintTo(const RootCase& c, std::ostream* out)
{
    *out << c.what;
}

class DriveRoot : public testing::TestWithParam<RootCase> {};

// Run as root with the form confirmed: the vault's file is rewritten only
// when the drive's root is reached through the user's own links; else the
// drive is not ready, the start line says why, and nothing in the vault
// changes.
TEST_P(DriveRoot, IsReachedOnlyThroughTheUsersOwnLinks)
{
    const RootCase& c = GetParam();
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root to give links to another user");
    Package package;
    const std::string vault = package.tree.host("vault");
    make_dir(vault);
    make_dir(vault + "/DESIGNS");
    write_file(vault + "/DESIGNS/treld.def", Package::DESIGN_OLD);
    ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
    const std::string drive_d = c.arrange(package, vault);
    const std::string trace = package.tree.host("trace.log");
    const std::string before = tree_listing(vault);
    Launcher launcher(package, 25, 80, {}, {"DOS_DRIVE_D=" + drive_d, "TRELD_TRACE=" + trace});
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("D:\r\\DESIGNS\\\rNEW\r");
    if (c.followed) {
        EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
        EXPECT_EQ(read_file(vault + "/DESIGNS/treld.def"), design_new("NEW"));
    } else {
        ASSERT_TRUE(launcher.wait_for("disk error on drive D", mark)) << launcher.output();
        launcher.send("\x1b");
        launcher.pump(100);
        launcher.send("\x1b");
        EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
        EXPECT_EQ(tree_listing(vault), before);
    }
    std::string lines = read_file(trace);
    std::string start = lines.substr(0, lines.find('\n'));
    std::string told = c.followed ? "D: \"" + vault + "\""
                                  : "D: \"" + drive_d + "\" not ready (" + c.refused + ")";
    EXPECT_NE(start.find(told), std::string::npos) << start;
}

INSTANTIATE_TEST_SUITE_P(Table, DriveRoot, testing::ValuesIn(ROOT_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
