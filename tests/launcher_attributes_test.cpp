// What the host attaches to a definition file beyond its bytes, through
// the real treld-start binary run as an ordinary user of a team that shares
// a setgid project directory: a rewritten file keeps its owner where it
// may, its group, its mode, its access ACL and its extended attributes; a
// new file is made as the directory makes any new file; and where the host
// cannot give the copy the old file's permissions, a copy that would grant
// more is never put in place.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdio>

namespace {

// The group of the team, which the ordinary user belongs to.
const gid_t TEAM = 50;

// The ordinary user nobody as a member of the team.
const std::vector<std::string> AS_TEAM_MEMBER = {"/usr/bin/setpriv", "--reuid=65534",
                                                 "--regid=65534", "--groups=50"};

// What a shell command wrote on its standard output and error, and its
// exit status in `*status`.
std::string command_output(const std::string& command, int* status = nullptr)
{
    std::string text;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "<no shell>";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    int code = pclose(pipe);
    if (status != nullptr)
        *status = code;
    return text;
}

// Runs a shell command that must succeed.
void run_ok(const std::string& command)
{
    int status = -1;
    std::string out = command_output(command, &status);
    ASSERT_EQ(status, 0) << command << ":\n" << out;
}

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// A file's access ACL as getfacl shows it, without its name and owners.
std::string access_acl(const std::string& path)
{
    return command_output("getfacl --omit-header --absolute-names " + quoted(path));
}

// The value of extended attribute `name` of `path`, or "<none>".
std::string attribute(const std::string& path, const char* name)
{
    char value[256];
    ssize_t length = getxattr(path.c_str(), name, value, sizeof value);
    return length < 0 ? "<none>" : std::string(value, static_cast<size_t>(length));
}

struct stat status_of(const std::string& path)
{
    struct stat info = {};
    stat(path.c_str(), &info);
    return info;
}

// The package laid out for the team: the tree open to all, the working
// directory the user's own, the design directory the team's (setgid, group
// 50, mode 2775).
void share_with_team(const Package& package)
{
    for (const char* dir : {"", "/c", "/c/TRELD", "/d"})
        ASSERT_EQ(chmod((package.tree.root + dir).c_str(), 0755), 0);
    ASSERT_EQ(chown(package.tree.host("c/WORK").c_str(), 65534, 65534), 0);
    const std::string designs = package.tree.host("d/DESIGNS");
    ASSERT_EQ(chown(designs.c_str(), 0, TEAM), 0);
    ASSERT_EQ(chmod(designs.c_str(), 02775), 0);
    for (const char* file : {"c/TRELD/treld.def", "c/TRELD/LOGO.EXE", "c/TRELD/TRELD1.EXE"})
        ASSERT_EQ(chmod(package.tree.host(file).c_str(), 0755), 0);
}

// Confirms the form with the name NEW as the team member, with `env` added
// to the environment: "" when the launcher then ends at once, as after
// rewrites without failure, else what it showed instead ("Bad path name",
// "Can't create").
std::string confirm_as_team_member(const Package& package, const std::string& binary,
                                   const std::vector<std::string>& env = {})
{
    Launcher launcher(package, 25, 80, AS_TEAM_MEMBER, env, binary);
    if (!launcher.started() || !launcher.wait_for(FORM_READY))
        return "<no form>: " + launcher.output();
    size_t mark = launcher.output().size();
    launcher.send("D:\r\\DESIGNS\\\rNEW\r");
    long long end = now_ms() + wait_limit_ms();
    while (now_ms() < end) {
        int status = launcher.wait_exit(0);
        if (status != -1)
            return status == 0 ? "" : "<exit status " + std::to_string(status) + ">";
        for (const char* failure : {"Bad path name", "Can't create"}) {
            if (launcher.output().find(failure, mark) != std::string::npos)
                return failure;
        }
        launcher.pump(10);
    }
    return "<no end>";
}

bool can_run_as_team_member(std::string* why)
{
    int found = -1;
    command_output("command -v setfacl && command -v getfacl", &found);
    if (access(AS_TEAM_MEMBER[0].c_str(), X_OK) != 0)
        *why = "setpriv is missing (tests/run_all.sh installs it)";
    else if (found != 0)
        *why = "setfacl and getfacl are missing (tests/run_all.sh installs acl)";
    return why->empty();
}

// The package shared with the team, and the binary where a member may run
// it; every test here needs root to make the team's files.
class TeamPackage : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            SKIP_OR_FAIL("needs root to make the team's files");
        std::string why;
        ASSERT_TRUE(can_run_as_team_member(&why)) << why;
        share_with_team(package);
        binary = binary_for_anybody(package);
    }

    Package package;
    std::string binary;
};

// ---- A new file ----

struct NewFileCase {
    const char* what;
    bool template_there;  // The copy is the template's; else a file is created.
};

const NewFileCase NEW_FILE_CASES[] = {
    {"the template's copy", true},
    {"a created file", false},
};

void PrintTo(const NewFileCase& c, std::ostream* out)
{
    *out << c.what;
}

class NewDefinitionFile : public TeamPackage, public testing::WithParamInterface<NewFileCase> {};

// The design directory has no file of its own and a default ACL that gives
// user 1234 read and write. The new file gets the directory's group, the
// umask's mode and the default ACL, mask included: whatever a file that the
// same user makes there at the same moment gets.
TEST_P(NewDefinitionFile, IsMadeAsTheDirectoryMakesAnyNewFile)
{
    ASSERT_EQ(unlink(package.design_def().c_str()), 0);
    if (!GetParam().template_there) {
        ASSERT_EQ(unlink(package.tree.host("c/TRELD/treld.def").c_str()), 0);
    }
    const std::string designs = package.tree.host("d/DESIGNS");
    run_ok("setfacl -d -m u:1234:rw " + quoted(designs));

    mode_t mask = umask(002);
    std::string shown = confirm_as_team_member(package, binary);
    const std::string reference = designs + "/reference";
    int made = -1;
    command_output("setpriv --reuid=65534 --regid=65534 --groups=50 sh -c ': > " + reference + "'",
                   &made);
    umask(mask);
    ASSERT_EQ(made, 0);

    EXPECT_EQ(shown, "");
    const std::string file = package.design_def();
    EXPECT_NE(read_file(file).find("@USER DESIGN NAME\r\nNEW\r\n"), std::string::npos)
        << read_file(file);
    struct stat info = status_of(file);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, TEAM) << "the directory's setgid group";
    EXPECT_EQ(info.st_mode & 07777, status_of(reference).st_mode & 07777);
    const std::string acl = access_acl(file);
    EXPECT_EQ(acl, access_acl(reference));
    EXPECT_NE(acl.find("user:1234:rw-"), std::string::npos) << acl;
    EXPECT_NE(acl.find("mask::rw-"), std::string::npos) << acl;
    EXPECT_FALSE(file_exists(designs + "/temp.tmp"));
}

INSTANTIATE_TEST_SUITE_P(Table, NewDefinitionFile, testing::ValuesIn(NEW_FILE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- A rewritten file ----

struct RewrittenCase {
    const char* what;
    uid_t owner;  // The old file's owner: the user, or another member.
};

const RewrittenCase REWRITTEN_CASES[] = {
    {"the user's own file", 65534},
    {"another member's file", 0},
};

void PrintTo(const RewrittenCase& c, std::ostream* out)
{
    *out << c.what;
}

class RewrittenDefinitionFile : public TeamPackage,
                                public testing::WithParamInterface<RewrittenCase> {};

// The design file grants user 1234 read and write through its access ACL,
// the group read only, and carries an attribute of the user namespace. The
// rewrite keeps all of it: the same ACL (so the group does not gain the
// mask's write), the group, the attribute, and the owner where the user may
// give it (another member's file becomes the writer's).
TEST_P(RewrittenDefinitionFile, KeepsItsAclGroupAndAttributes)
{
    const std::string file = package.design_def();
    // The copy starts with what the directory gives a new file, which the
    // old file's ACL must replace.
    run_ok("setfacl -d -m u:4321:rwx " + quoted(package.tree.host("d/DESIGNS")));
    ASSERT_EQ(chown(file.c_str(), GetParam().owner, TEAM), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    run_ok("setfacl -m u:1234:rw-,g::r-- " + quoted(file));
    ASSERT_EQ(setxattr(file.c_str(), "user.project", "bridge", 6, 0), 0);
    const std::string acl_before = access_acl(file);
    ASSERT_NE(acl_before.find("group::r--"), std::string::npos) << acl_before;
    const mode_t mode_before = status_of(file).st_mode & 07777;

    EXPECT_EQ(confirm_as_team_member(package, binary), "");
    EXPECT_EQ(read_file(file), design_new("NEW"));
    // The POSIX forms of the host calls know of no ACLs or attributes.
    if (!TRELD_HOST_CALLS_POSIX) {
        EXPECT_EQ(access_acl(file), acl_before);
        EXPECT_EQ(attribute(file, "user.project"), "bridge");
    }
    struct stat info = status_of(file);
    EXPECT_EQ(info.st_mode & 07777, mode_before);
    EXPECT_EQ(info.st_gid, TEAM);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_FALSE(file_exists(package.tree.host("d/DESIGNS/temp.tmp")));
}

INSTANTIATE_TEST_SUITE_P(Table, RewrittenDefinitionFile, testing::ValuesIn(REWRITTEN_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// ---- Where the copy cannot be given all of it ----

// The rewrite as nobody, who is not in the old file's group (the directory
// is open to all and not setgid): the copy cannot be given the group, so
// its group, the writer's own, gets no more than anybody had.
TEST_F(TeamPackage, RewriteOfAGroupTheWriterIsNotInGivesTheWritersGroupOnlyWhatAnybodyHad)
{
    ASSERT_EQ(chmod(package.tree.host("d/DESIGNS").c_str(), 0777), 0);
    const std::string file = package.design_def();
    ASSERT_EQ(chown(file.c_str(), 0, TEAM), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);

    Launcher launcher(package, 25, 80, AS_NOBODY, {}, binary);
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send("D:\r\\DESIGNS\\\rNEW\r");
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
    EXPECT_EQ(read_file(file), design_new("NEW"));
    struct stat info = status_of(file);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// The POSIX forms of the host calls know of no extended attributes: a
// build of them has no such test, rather than one that is skipped.
#if !TRELD_HOST_CALLS_POSIX
// The design file carries a security label and a trusted attribute, which
// only a privileged process may give. Rewritten by root, the file keeps
// both. Rewritten by the team member, it gets what any new file there
// gets, and the trace names the security label as not kept (a user does
// not see the trusted namespace at all); the rewrite succeeds.
TEST_F(TeamPackage, AttributesTheWriterMayNotGiveAreNamedAsNotKept)
{
    const std::string file = package.design_def();
    const std::string trace = package.tree.host("trace");
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "rewritten by root" : "rewritten by the team member");
        write_file(file, Package::DESIGN_OLD);
        ASSERT_EQ(chown(file.c_str(), 65534, TEAM), 0);
        ASSERT_EQ(chmod(file.c_str(), 0664), 0);
        ASSERT_EQ(setxattr(file.c_str(), "security.treld-test", "label", 5, 0), 0)
            << "the file system keeps no security attributes";
        ASSERT_EQ(setxattr(file.c_str(), "trusted.treld-test", "kept", 4, 0), 0);
        write_file(trace, "");
        ASSERT_EQ(chown(trace.c_str(), 65534, 65534), 0);
        std::string shown;
        if (as_root) {
            Launcher launcher(package, 25, 80, {}, {"TRELD_TRACE=" + trace}, binary);
            ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
            launcher.send("D:\r\\DESIGNS\\\rNEW\r");
            EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
        } else {
            EXPECT_EQ(confirm_as_team_member(package, binary, {"TRELD_TRACE=" + trace}), "");
        }
        EXPECT_EQ(read_file(file), design_new("NEW"));
        const std::string lines = read_file(trace);
        const std::string not_kept = "not-kept \"" + file +
                                     "\": extended attribute not kept, as this user may not "
                                     "give it: \"security.treld-test\"";
        if (as_root) {
            EXPECT_EQ(attribute(file, "security.treld-test"), "label");
            EXPECT_EQ(attribute(file, "trusted.treld-test"), "kept");
            EXPECT_EQ(lines.find("not-kept"), std::string::npos) << lines;
        } else {
            EXPECT_EQ(attribute(file, "security.treld-test"), "<none>");
            EXPECT_EQ(attribute(file, "trusted.treld-test"), "<none>");
            EXPECT_NE(lines.find(not_kept), std::string::npos) << lines;
        }
    }
}
#endif

// The POSIX forms of the host calls know of no ACLs: a build of them has
// no such test, rather than one that is skipped.
#if !TRELD_HOST_CALLS_POSIX
// A host that cannot give the copy the old file's ACL (every fsetxattr
// refused with EOPNOTSUPP under strace): the group gets what the ACL gave
// it, read, not the mask's read and write that the mode's group bits show.
TEST(RewrittenDefinitionFile, WhereTheAclCannotBeGivenTheGroupGetsItsOwnEntry)
{
    std::string why;
    if (!can_run_as_team_member(&why)) {
        FAIL() << why;
    }
    int found = -1;
    const std::string strace = command_output("command -v strace", &found);
    ASSERT_EQ(found, 0) << "strace is missing (tests/run_all.sh installs it)";
    Package package;
    const std::string file = package.design_def();
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    run_ok("setfacl -m u:1234:rw-,g::r-- " + quoted(file));
    ASSERT_EQ(status_of(file).st_mode & 07777, 0664u) << "the mask shows as the group's bits";

    Launcher launcher(package, 25, 80,
                      {strace.substr(0, strace.size() - 1), "-qq", "-o", "/dev/null", "-e",
                       "inject=fsetxattr:error=EOPNOTSUPP"});
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    launcher.send("D:\r\\DESIGNS\\\rNEW\r");
    EXPECT_EQ(launcher.wait_exit(), 0) << launcher.output();
    EXPECT_EQ(read_file(file), design_new("NEW"));
    EXPECT_EQ(status_of(file).st_mode & 07777, 0644u);
    EXPECT_EQ(access_acl(file).find("user:1234"), std::string::npos) << access_acl(file);
}
#endif

}  // namespace
