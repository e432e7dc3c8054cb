// Keys typed while the logo runs reach it as its own terminal sends them,
// in the modes it set, whatever form the real terminal sent them in: the
// real binary on a pseudo-terminal, with a logo that writes the bytes it
// reads, in hex, up to a terminator.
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

}  // namespace
