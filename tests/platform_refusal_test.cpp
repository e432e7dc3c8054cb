// Start-up refusals and warnings: whatever they are given, one line on
// standard error of at most 79 characters, a name's start giving way first.
#include "platform/refusal.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace {

// What refusal_write puts on standard error, taken through a pipe.
std::string refusal_line(const char* before, const char* name, const char* after)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "(no pipe)";
    int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    refusal_write(before, name, after);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipe_fds[1]);
    std::string line;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        line.append(buffer, static_cast<size_t>(got));
    close(pipe_fds[0]);
    return line;
}

struct RefusalCase {
    const char* name;
    std::string before, shown, after;
    std::string line;  // what standard error gets, its line feed included
};

void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string LONG_PATH = "/home/user/" + std::string(60, 'd') + "/work";

const RefusalCase refusal_cases[] = {
    {"whole", "no DOS_DRIVE_<L> holds ", "/home/user/work", "",
     "treld-start: no DOS_DRIVE_<L> holds /home/user/work\n"},
    {"name_loses_its_start", "no DOS_DRIVE_<L> holds ", LONG_PATH, "",
     "treld-start: no DOS_DRIVE_<L> holds ..." + LONG_PATH.substr(LONG_PATH.size() - 40) + "\n"},
    {"name_between_fixed_text", "TRELD_TRACE \"", LONG_PATH, "\": ENOENT",
     "treld-start: TRELD_TRACE \"..." + LONG_PATH.substr(LONG_PATH.size() - 41) + "\": ENOENT\n"},
    {"exactly_full_is_whole", "", std::string(66, 'n'), "",
     "treld-start: " + std::string(66, 'n') + "\n"},
    {"no_name_cut_at_the_limit", std::string(100, 'b'), "", "",
     "treld-start: " + std::string(66, 'b') + "\n"},
    {"no_room_for_the_name", std::string(60, 'b'), "name", std::string(20, 'a'),
     "treld-start: " + std::string(60, 'b') + "..." + std::string(3, 'a') + "\n"},
};

class RefusalTest : public testing::TestWithParam<RefusalCase> {};

// Every line cut or shortened is 79 characters and its line feed.
TEST_P(RefusalTest, GivesTheLine)
{
    const RefusalCase& c = GetParam();
    EXPECT_EQ(refusal_line(c.before.c_str(), c.shown.c_str(), c.after.c_str()), c.line);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, testing::ValuesIn(refusal_cases),
                         [](const testing::TestParamInfo<RefusalCase>& item) {
                             return case_name(item.param.name);
                         });

}  // namespace
