// Keys typed while the logo runs reach it as its own terminal sends them,
// in the modes it set, whatever form the real terminal sent them in; those
// it does not read reach the form as if typed there, whatever its
// terminal's modes. The real binary on a pseudo-terminal, with a logo that
// writes the bytes it reads, in hex, up to a terminator, and one that sets
// its modes and reads nothing.
#include "tests/pty_launcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A logo that sets the modes `modes`, reads its terminal raw, byte by byte,
// and writes each byte but the terminator ! to `got` in hex.
std::string reading_logo(const std::string& modes)
{
    return "#!/bin/sh\n"
           "printf '" + modes + "'\n"
           "stty raw -echo\n"
           ": > got.part\n"
           "printf 'LOGO-READS'\n"
           "while :; do\n"
           "  byte=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ')\n"
           "  [ \"$byte\" = 21 ] && break\n"
           "  printf '%s ' \"$byte\" >> got.part\n"
           "done\n"
           "mv got.part got\n";
}

const char APPLICATION_CURSOR[] = "\\033[?1h";

enum Locale { UTF8, LATIN1 };

struct LogoKeyCase {
    const char* name;
    const char* modes;  // what the logo writes first, as printf takes it
    const char* typed;  // what the real terminal sends
    const char* got;    // the bytes the logo reads, in hex
    Locale locale = UTF8;
};

const LogoKeyCase LOGO_KEY_CASES[] = {
    {"up", "", "\x1b[A", "1b 5b 41 "},
    {"up_in_application_cursor_mode", APPLICATION_CURSOR, "\x1b[A", "1b 4f 41 "},
    {"up_sent_in_application_form", "", "\x1bOA", "1b 5b 41 "},
    {"home_in_application_cursor_mode", APPLICATION_CURSOR, "\x1b[1~", "1b 4f 48 "},
    {"ctrl_left", APPLICATION_CURSOR, "\x1b[1;5D", "1b 5b 31 3b 35 44 "},
    {"f1", "", "\x1bOP", "1b 4f 50 "},
    {"f10", "", "\x1b[21~", "1b 5b 32 31 7e "},
    {"shift_f5", "", "\x1b[15;2~", "1b 5b 31 35 3b 32 7e "},
    {"ctrl_f1_sent_as_rxvt_does", "", "\x1b[11^", "1b 5b 31 3b 35 50 "},
    {"alt_f10_sent_as_rxvt_does", "", "\x1b\x1b[21~", "1b 5b 32 31 3b 33 7e "},
    {"shift_tab", "", "\x1b[Z", "1b 5b 5a "},
    {"page_down", APPLICATION_CURSOR, "\x1b[6~", "1b 5b 36 7e "},
    {"text_as_typed", "", "a\xc3\xa9", "61 c3 a9 "},
    {"latin1_text_as_typed", "", "a\xe9\x1b[A", "61 e9 1b 5b 41 ", LATIN1},
    {"alt_with_a_letter_as_typed", "", "\x1bx", "1b 78 "},
    {"backspace_as_typed", "", "\x7f\x08", "7f 08 "},
    {"keypad_in_application_keypad_mode", "\\033=", "\x1bOq\x1bOp\x1bOj\x1bOX\x1bOM",
     "1b 4f 71 1b 4f 70 1b 4f 6a 1b 4f 58 1b 4f 4d "},
    {"keypad_in_numeric_keypad_mode", "", "\x1bOq\x1bOn\x1bOo\x1bOk\x1bOl\x1bOm\x1bOM",
     "31 2e 2f 2b 2c 2d 0d "},
    {"f11_dropped", "", "\x1b[23~", ""},
    {"a_reply_of_the_real_terminal_dropped", "", "\x1b[?62;1c", ""},
};

class LogoKeys : public testing::TestWithParam<LogoKeyCase> {};

TEST_P(LogoKeys, ReachTheLogoAsItsTerminalSendsThem)
{
    Package package;
    write_file(package.tree.host("c/TRELD/LOGO.EXE"), reading_logo(GetParam().modes));
    std::vector<std::string> env;
    if (GetParam().locale == LATIN1) {
        const std::string locales = package.tree.host("locale");
        make_dir(locales);
        const std::string make = "localedef -i de_DE -f ISO-8859-1 '" + locales +
                                 "/de_DE.ISO-8859-1' 2>/dev/null";
        if (std::system(make.c_str()) != 0)
            SKIP_OR_FAIL("localedef cannot make a Latin-1 locale (the locales package)");
        env = {"LOCPATH=" + locales, "LC_ALL=de_DE.ISO-8859-1"};
    }
    Launcher launcher(package, 25, 80, {}, env);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for("LOGO-READS"));
    launcher.send(std::string(GetParam().typed) + "!");
    ASSERT_TRUE(launcher.wait_for(FORM_READY)) << launcher.output();
    EXPECT_EQ(GetParam().got, read_file(package.tree.host("c/WORK/got")));
    launcher.send("\x1b");
    EXPECT_EQ(0, launcher.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(Table, LogoKeys, testing::ValuesIn(LOGO_KEY_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

// A logo that runs `setup` (the modes it writes or sets), then reads
// nothing until the file `go` appears.
std::string waiting_logo(const std::string& setup)
{
    return "#!/bin/sh\n" + setup + "\nprintf 'LOGO-WAITS'\n"
           "while [ ! -e go ]; do sleep 0.02; done\n";
}

const char NEWLINE_MODE[] = "printf '\\033[20h'";
const char USER_MODES[] = "";  // the user's terminal's: line editing, echo, flow control

struct TypedAheadCase {
    const char* name;
    const char* setup;  // the logo's, before it waits
    const char* typed;  // while it waits
    // The same keys, typed at the form; null: the bytes typed.
    const char* at_form = nullptr;
};

const TypedAheadCase TYPED_AHEAD_CASES[] = {
    {"enter_in_newline_mode", NEWLINE_MODE, "\r\rNEWNAME\r"},
    {"new_directory_in_newline_mode", NEWLINE_MODE, "D\r\\NEWDIR\rNEWNAME\r"},
    {"enter_in_newline_and_raw_modes", "printf '\\033[20h'; stty raw -echo", "\r\rNEWNAME\r"},
    {"enter_in_the_user_modes", USER_MODES, "\r\rNEWNAME\r"},
    {"first_backspace_blanks_the_directory", USER_MODES, "\r\x7f\rNEWNAME\r"},
    {"kill", USER_MODES, "\r\rAB\x15" "C\r"},
    {"word_erase", USER_MODES, "\r\rA\x17" "B\r"},
    {"literal_next", USER_MODES, "\r\rA\x16\x7f" "B\r"},
    {"literal_next_then_interrupt", USER_MODES, "\r\rA\x16\x03" "B\r"},
    {"reprint", USER_MODES, "\r\rA\x12" "B\r"},
    {"end_of_file", USER_MODES, "\r\rA\x04" "B\r"},
    {"end_of_file_first", USER_MODES, "\r\r\x04" "B\r"},
    {"flow_control", USER_MODES, "\r\rA\x13" "B\x11" "C\r"},
    {"flow_control_without_line_editing", "stty -icanon", "\r\rA\x13" "B\x11" "C\r"},
    {"line_editing_in_raw_mode", "stty raw -echo", "\r\rAB\x15" "C\x7f" "D\r"},
    {"cr_ignored_by_the_logos_terminal", "stty igncr", "\r\rNEWNAME\r"},
    {"keypad_in_application_form", USER_MODES, "\r\r\x1bOq\x1bOr\x1bOj\x1bOn\x1bOM",
     "\r\r12*.\r"},
};

// The files a confirmed form may write: the design directory's, the new
// directory's, the root's (an emptied directory) and the working
// directory's.
std::vector<std::string> written_files(const Package& package)
{
    std::vector<std::string> contents;
    for (const char* path : {"d/DESIGNS/treld.def", "d/NEWDIR/treld.def", "d/treld.def",
                             "c/WORK/treld.def"})
        contents.push_back(read_file(package.tree.host(path)));
    return contents;
}

class TypedAhead : public testing::TestWithParam<TypedAheadCase> {};

TEST_P(TypedAhead, ReachTheFormAsTypedThere)
{
    const TypedAheadCase& c = GetParam();
    Package at_form;
    make_dir(at_form.tree.host("d/NEWDIR"));
    {
        Launcher launcher(at_form);
        ASSERT_TRUE(launcher.started());
        ASSERT_TRUE(launcher.wait_for(FORM_READY));
        launcher.send(c.at_form != nullptr ? c.at_form : c.typed);
        ASSERT_EQ(0, launcher.wait_exit()) << "the keys typed at the form confirm it";
    }
    Package ahead;
    make_dir(ahead.tree.host("d/NEWDIR"));
    write_file(ahead.tree.host("c/TRELD/LOGO.EXE"), waiting_logo(c.setup));
    Launcher launcher(ahead);
    ASSERT_TRUE(launcher.started());
    ASSERT_TRUE(launcher.wait_for("LOGO-WAITS"));
    launcher.send(c.typed);
    ASSERT_TRUE(launcher.wait_input_taken());
    write_file(ahead.tree.host("c/WORK/go"), "");
    ASSERT_EQ(0, launcher.wait_exit()) << launcher.output();
    EXPECT_EQ(written_files(at_form), written_files(ahead));
}

INSTANTIATE_TEST_SUITE_P(Table, TypedAhead, testing::ValuesIn(TYPED_AHEAD_CASES),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
