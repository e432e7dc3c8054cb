// The key decoder: bytes from a terminal, split between reads and paused in
// between, give these BIOS words; and the sequence table has no row that
// another hides.
#include "platform/terminal/keyboard.h"
#include "platform/terminal/screen.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string PAUSE = "";  // a read that found nothing within the pause

struct DecodeCase {
    const char* name;
    std::vector<std::string> reads;  // what each read returned, in order
    std::vector<int> words;          // the keys decoded, in order
};

// A failure names the case rather than dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Feeds the reads as a terminal reader does: after each, decodes while it
// can; a PAUSE decodes what is pending as all there is. Input ends with a
// pause. Typed text is UTF-8, or with `narrow` one byte each of a locale's
// own set.
std::vector<int> decode_reads(const std::vector<std::string>& reads,
                              const NarrowKeys* narrow = nullptr)
{
    KeyDecoder decoder;
    key_decoder_reset(&decoder);
    decoder.narrow = narrow;
    std::string pending;
    std::vector<int> words;
    std::vector<std::string> all = reads;
    all.push_back(PAUSE);
    for (const std::string& read : all) {
        pending += read;
        bool paused = read.empty();
        for (;;) {
            int key = DECODE_NONE;
            size_t used = decode_key(&decoder, reinterpret_cast<const unsigned char*>(pending.data()),
                                     pending.size(), paused, &key);
            EXPECT_LE(used, pending.size());
            pending.erase(0, used);
            if (key != DECODE_NONE)
                words.push_back(key);
            else if (used == 0)
                break;
        }
        if (paused) {
            EXPECT_TRUE(pending.empty()) << "bytes left after a pause";
        }
    }
    return words;
}

const std::string LONG_CSI = "\x1b[" + std::string(100, '1') + "~";
// Control strings far longer than any buffer: a clipboard reply and sixel
// data, whole, and one whose terminator is lost.
const std::string CLIPBOARD_REPLY = "\x1b]52;c;" + std::string(100000, 'A') + "\x1b\\";
const std::string SIXEL_DATA = "\x1bPq#0;2;0;0;0" + std::string(50000, '~') + "\x1b\\";
const std::string UNENDED_STRING = "\x1bP" + std::string(50000, '0');

const DecodeCase decode_cases[] = {
    // Single bytes.
    {"letter", {"a"}, {0x1E61}},
    {"capital", {"A"}, {0x1E41}},
    {"digit_and_blank", {"1 "}, {0x0231, 0x3920}},
    {"enter_from_cr", {"\r"}, {0x1C0D}},
    {"enter_from_lf", {"\n"}, {0x1C0D}},
    {"backspace_from_del", {"\x7f"}, {0x0E08}},
    {"backspace_from_bs", {"\b"}, {0x0E08}},
    {"tab", {"\t"}, {0x0F09}},
    {"ctrl_c_is_a_key", {"\x03"}, {0x2E03}},
    {"ctrl_a_and_ctrl_z", {"\x01\x1a"}, {0x1E01, 0x2C1A}},
    {"nul_is_ctrl_2", {std::string("\0x", 2)}, {0x0300, 0x2D78}},
    // ESC alone and sequences split between reads.
    {"esc_alone_after_pause", {"\x1b"}, {0x011B}},
    {"two_esc_presses", {"\x1b\x1b"}, {0x011B, 0x011B}},
    {"up_split_after_esc", {"\x1b", "[A"}, {0x4800}},
    {"f5_split_inside", {"\x1b[1", "5~"}, {0x3F00}},
    {"esc_then_pause_then_text", {"\x1b", PAUSE, "[A"}, {0x011B, 0x1A5B, 0x1E41}},
    // xterm CSI and SS3 forms.
    {"cursor_keys", {"\x1b[A\x1b[B\x1b[D\x1b[C"}, {0x4800, 0x5000, 0x4B00, 0x4D00}},
    {"application_cursor_keys", {"\x1bOA\x1bOB\x1bOD\x1bOC"}, {0x4800, 0x5000, 0x4B00, 0x4D00}},
    {"home_end", {"\x1b[H\x1b[F\x1bOH\x1bOF"}, {0x4700, 0x4F00, 0x4700, 0x4F00}},
    {"editing_keys", {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}, {0x5200, 0x5300, 0x4900, 0x5100}},
    {"f1_to_f4", {"\x1bOP\x1bOQ\x1bOR\x1bOS"}, {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
    {"f5_to_f10",
     {"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~"},
     {0x3F00, 0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
    // Linux console and rxvt forms.
    {"linux_home_end", {"\x1b[1~\x1b[4~"}, {0x4700, 0x4F00}},
    {"linux_f1_to_f5", {"\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E"}, {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
    {"rxvt_keys", {"\x1b[7~\x1b[8~\x1b[11~\x1b[14~"}, {0x4700, 0x4F00, 0x3B00, 0x3E00}},
    // Keys with Shift, Ctrl or Alt that the PC delivers, as xterm and tmux
    // send them: the name field's a, Shift-F1, Ctrl-Left, Alt-1, Ctrl-F1,
    // Alt-F1, b types aTsx^hb.
    {"typed_as_their_scan_codes", {"a\x1b[1;2P\x1b[1;5D\x1b" "1\x1b[1;5P\x1b[1;3P" "b"},
     {0x1E61, 0x5400, 0x7300, 0x7800, 0x5E00, 0x6800, 0x3062}},
    {"shift_f1_to_f10",
     {"\x1b[1;2P\x1b[1;2Q\x1b[1;2R\x1b[1;2S\x1b[15;2~\x1b[17;2~\x1b[18;2~\x1b[19;2~\x1b[20;2~\x1b[21;2~"},
     {0x5400, 0x5500, 0x5600, 0x5700, 0x5800, 0x5900, 0x5A00, 0x5B00, 0x5C00, 0x5D00}},
    {"ctrl_f1_to_f10",
     {"\x1b[1;5P\x1b[1;5Q\x1b[1;5R\x1b[1;5S\x1b[15;5~\x1b[17;5~\x1b[18;5~\x1b[19;5~\x1b[20;5~\x1b[21;5~"},
     {0x5E00, 0x5F00, 0x6000, 0x6100, 0x6200, 0x6300, 0x6400, 0x6500, 0x6600, 0x6700}},
    {"alt_f1_to_f10",
     {"\x1b[1;3P\x1b[1;3Q\x1b[1;3R\x1b[1;3S\x1b[15;3~\x1b[17;3~\x1b[18;3~\x1b[19;3~\x1b[20;3~\x1b[21;3~"},
     {0x6800, 0x6900, 0x6A00, 0x6B00, 0x6C00, 0x6D00, 0x6E00, 0x6F00, 0x7000, 0x7100}},
    // The keypad in application mode types its characters, with the
    // keypad's scan codes; SS3 letters of no key are dropped.
    {"keypad_digits",
     {"\x1bOp\x1bOq\x1bOr\x1bOs\x1bOt\x1bOu\x1bOv\x1bOw\x1bOx\x1bOy"},
     {0x5230, 0x4F31, 0x5032, 0x5133, 0x4B34, 0x4C35, 0x4D36, 0x4737, 0x4838, 0x4939}},
    {"keypad_operators_and_enter", {"\x1bOj\x1bOk\x1bOl\x1bOm\x1bOn\x1bOo\x1bOX\x1bOM"},
     {0x372A, 0x4E2B, 0x7E2C, 0x4A2D, 0x532E, 0xE02F, 0x593D, 0xE00D}},
    {"keypad_split_after_ss3", {"\x1bO", "q"}, {0x4F31}},
    {"ss3_letter_of_no_key", {"\x1bOz\x1bOi"}, {}},
    {"ctrl_cursor_keys", {"\x1b[1;5D\x1b[1;5C\x1b[1;5F\x1b[6;5~\x1b[1;5H\x1b[5;5~"},
     {0x7300, 0x7400, 0x7500, 0x7600, 0x7700, 0x8400}},
    {"alt_digits_minus_equals", {"\x1b" "1\x1b" "2\x1b" "9\x1b" "0\x1b-\x1b="},
     {0x7800, 0x7900, 0x8000, 0x8100, 0x8200, 0x8300}},
    {"shift_tab", {"\x1b[Z"}, {0x0F00}},
    {"shift_cursor_keys_are_the_keys",
     {"\x1b[1;2A\x1b[1;2B\x1b[1;2C\x1b[1;2D\x1b[1;2H\x1b[1;2F\x1b[2;2~\x1b[3;2~\x1b[5;2~\x1b[6;2~"},
     {0x4800, 0x5000, 0x4D00, 0x4B00, 0x4700, 0x4F00, 0x5200, 0x5300, 0x4900, 0x5100}},
    {"alt_1_split_after_esc", {"\x1b", "1"}, {0x7800}},
    {"esc_then_pause_then_digit", {"\x1b", PAUSE, "1"}, {0x011B, 0x0231}},
    {"rxvt_shift_f3_to_f10", {"\x1b[25~\x1b[26~\x1b[28~\x1b[29~\x1b[31~\x1b[32~\x1b[33~\x1b[34~"},
     {0x5600, 0x5700, 0x5800, 0x5900, 0x5A00, 0x5B00, 0x5C00, 0x5D00}},
    {"rxvt_ctrl_f1_f5_f10", {"\x1b[11^\x1b[15^\x1b[21^"}, {0x5E00, 0x6200, 0x6700}},
    {"rxvt_alt_f1_f5_f10", {"\x1b\x1b[11~\x1b\x1b[15~\x1b\x1b[21~"}, {0x6800, 0x6C00, 0x7100}},
    {"rxvt_ctrl_cursor_keys", {"\x1bOd\x1bOc\x1b[8^\x1b[6^\x1b[7^\x1b[5^"},
     {0x7300, 0x7400, 0x7500, 0x7600, 0x7700, 0x8400}},
    {"rxvt_shift_cursor_keys", {"\x1b[a\x1b[b\x1b[c\x1b[d\x1b[7$\x1b[8$\x1b[2$\x1b[3$\x1b[5$\x1b[6$"},
     {0x4800, 0x5000, 0x4D00, 0x4B00, 0x4700, 0x4F00, 0x5200, 0x5300, 0x4900, 0x5100}},
    // Alt with a letter.
    {"alt_x", {"\x1bx"}, {0x2D00}},
    {"alt_shift_x", {"\x1bX"}, {0x2D00}},
    {"alt_o_after_pause", {"\x1bO"}, {0x1800}},
    {"alt_o_then_enter", {"\x1bO\r"}, {0x1800, 0x1C0D}},
    {"esc_then_alt_x", {"\x1b\x1bx"}, {0x011B, 0x2D00}},
    // UTF-8 characters as CP437 bytes.
    {"e_acute", {"\xc3\xa9"}, {0x0082}},
    {"box_vertical_split", {"\xe2", "\x94\x82"}, {0x00B3}},
    {"section_sign", {"\xc2\xa7"}, {0x0015}},
    {"house", {"\xe2\x8c\x82"}, {0x007F}},
    {"no_cp437_glyph_dropped", {"\xe2\x82\xac" "a"}, {0x1E61}},
    {"control_glyph_dropped", {"\xe2\x86\x90" "\xe2\x99\xaa"}, {}},
    {"four_byte_dropped", {"\xf0\x9f\x98\x80"}, {}},
    {"broken_lead_then_letter", {"\xc3" "a"}, {0x1E61}},
    {"stray_continuation", {"\x80\xbf" "b"}, {0x3062}},
    {"cut_short_by_pause", {"\xe2\x94", PAUSE, "c"}, {0x2E63}},
    {"overlong_dropped", {"\xc0\xaf\xe0\x80\xaf"}, {}},
    // Unknown sequences, and keys the PC's basic keyboard service does not
    // deliver, dropped whole.
    {"ctrl_up_down_insert_delete", {"\x1b[1;5A\x1b[1;5B\x1b[2;5~\x1b[3;5~" "z"}, {0x2C7A}},
    {"alt_cursor_keys", {"\x1b[1;3D\x1b[1;3H\x1b[5;3~"}, {}},
    {"rxvt_ctrl_up_and_alt_left", {"\x1bOa\x1b\x1b[D"}, {}},
    {"two_modifiers", {"\x1b[1;6P\x1b[15;7~\x1b[1;6D"}, {}},
    {"f11_f12", {"\x1b[23~\x1b[24~"}, {}},
    {"unknown_ss3_with_parameter", {"\x1bO5P"}, {}},
    {"alt_up_rxvt", {"\x1b\x1b[A"}, {}},
    {"unknown_linux_form", {"\x1b[[Z"}, {}},
    {"incomplete_csi_at_pause", {"\x1b[12", PAUSE, "q"}, {0x1071}},
    {"csi_cut_by_control_byte", {"\x1b[1\r"}, {0x1C0D}},
    {"alt_with_other_keys", {"\x1b\r\x1b,\x1b!"}, {}},
    {"over_long_csi", {LONG_CSI + "a"}, {0x1E61}},
    {"over_long_csi_then_esc", {LONG_CSI.substr(0, 60), LONG_CSI.substr(60) + "\x1b[B"}, {0x5000}},
    // What terminals send besides keys, dropped by the grammar: replies,
    // mouse reports and control strings between typed letters.
    {"csi_reply_with_private_parameters", {"a\x1b[?62;22c" "b\x1b[12;40R" "c"}, {0x1E61, 0x3062, 0x2E63}},
    {"csi_with_intermediate", {"\x1b[2 q" "d"}, {0x2064}},
    {"x10_mouse_report", {"a\x1b[M !!" "b"}, {0x1E61, 0x3062}},
    {"x10_mouse_bytes_past_ascii", {"\x1b[M\xe0\xff\x80" "c"}, {0x2E63}},
    {"x10_mouse_report_looks_like_nothing", {"\x1b[M\x1b[A" "d"}, {0x2064}},
    {"x10_mouse_cut_short_by_pause", {"\x1b[M ", PAUSE, "e"}, {0x1265}},
    {"sgr_mouse_reports", {"\x1b[<0;10;5M" "f" "\x1b[<0;10;5m"}, {0x2166}},
    {"osc_ended_by_bel", {"a\x1b]11;rgb:0000/0000/0000\a" "b"}, {0x1E61, 0x3062}},
    {"osc_ended_by_st", {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\" "c"}, {0x2E63}},
    {"dcs_reply", {"\x1bP1$r0m\x1b\\" "d"}, {0x2064}},
    {"apc_pm_and_sos", {"\x1b_Gi=1;OK\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\" "e"}, {0x1265}},
    {"string_split_between_reads", {"\x1b]11;rgb:", "0000/00", "00\x1b", "\\f"}, {0x2166}},
    {"string_with_controls_and_utf8", {"\x1bP\r\x03\xe2\x94\x82\x1b\\" "g"}, {0x2267}},
    {"lost_terminator_given_up_at_pause", {"\x1b]11;rgb:00", PAUSE, "h"}, {0x2368}},
    {"long_clipboard_reply_dropped_whole", {CLIPBOARD_REPLY + "i"}, {0x1769}},
    {"long_sixel_data_dropped_whole", {"j" + SIXEL_DATA + "i"}, {0x246A, 0x1769}},
    {"unended_string_given_up_at_the_pause", {UNENDED_STRING, PAUSE, "i"}, {0x1769}},
    {"escape_in_string_begins_a_key", {"\x1b]0;title\x1b[A"}, {0x4800}},
    {"esc_after_a_lost_terminator", {"\x1b]0;t\x1b", PAUSE}, {0x011B}},
    {"introducer_alone_is_its_alt_key", {"\x1bP", PAUSE, "\x1bX", PAUSE, "\x1b]", PAUSE, "\x1b_"}, {0x1900, 0x2D00}},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesKeys)
{
    EXPECT_EQ(decode_reads(GetParam().reads), GetParam().words);
}

// Without a pause in between, how the bytes were split does not matter.
TEST_P(DecodeTest, OneByteAtATimeGivesTheSameKeys)
{
    std::vector<std::string> whole, bytes;
    std::string joined;
    for (const std::string& read : GetParam().reads) {
        if (read.empty())
            return;  // a pause in the case: splitting is part of it
        joined += read;
    }
    for (char c : joined)
        bytes.push_back(std::string(1, c));
    EXPECT_EQ(decode_reads(bytes), GetParam().words);
}

INSTANTIATE_TEST_SUITE_P(Keys, DecodeTest, testing::ValuesIn(decode_cases),
                         [](const testing::TestParamInfo<DecodeCase>& item) { return case_name(item.param.name); });

// Typed text where the locale is not UTF-8: each byte from 0x80 up is one
// character of the locale's set, typed as its CP437 byte or dropped.
struct NarrowTypedCase {
    const char* name;
    const char* codeset;
    std::string typed;
    std::vector<int> words;
};

void PrintTo(const NarrowTypedCase& c, std::ostream* os)
{
    *os << c.name;
}

const NarrowTypedCase narrow_typed_cases[] = {
    {"latin1_e_acute", "ISO-8859-1", "\xe9", {0x82}},
    {"latin1_between_letters", "ISO-8859-1", "a\xe9" "b", {0x1E61, 0x82, 0x3062}},
    {"latin1_section_and_pilcrow", "ISO-8859-1", "\xa7\xb6", {0x15, 0x14}},
    {"latin1_signs_cp437_lacks", "ISO-8859-1", "\xd7\xae\xa9", {}},
    {"latin1_c1_controls_dropped", "ISO-8859-1", "\x85\x9b" "A", {0x1E41}},
    {"latin1_utf8_bytes_each_alone", "ISO-8859-1", "\xc3\xb1", {0xF1}},  // Ã lacking, ± kept
    {"latin1_alt_with_a_character_dropped", "ISO-8859-1", "\x1b\xe9" "c", {0x2E63}},
    {"ascii_types_nothing_past_ascii", "ANSI_X3.4-1968", "a\xe9\xc3\xa9" "b", {0x1E61, 0x3062}},
    {"cp850_e_acute", "IBM850", "\x82", {0x82}},
    {"koi8r_line_glyph_typed", "KOI8-R", "\x80\xc1", {0xC4}},  // ─ kept, Cyrillic a lacking
    {"multibyte_set_bytes_alone_type_nothing", "EUC-JP", "\xa4\xa2", {}},
    {"unknown_set_types_nothing", "NO-SUCH-SET", "\xe9", {}},
};

class NarrowTypedTest : public testing::TestWithParam<NarrowTypedCase> {};

TEST_P(NarrowTypedTest, GivesCp437Keys)
{
    const NarrowTypedCase& c = GetParam();
    cp437_begin_narrow(c.codeset);
    EXPECT_EQ(decode_reads({c.typed}, cp437_narrow_keys()), c.words);
}

INSTANTIATE_TEST_SUITE_P(Keys, NarrowTypedTest, testing::ValuesIn(narrow_typed_cases),
                         [](const testing::TestParamInfo<NarrowTypedCase>& item) {
                             return case_name(item.param.name);
                         });

TEST(DecodeTest, EscWaitsForMoreUntilThePause)
{
    KeyDecoder decoder;
    key_decoder_reset(&decoder);
    const unsigned char esc[] = {0x1B};
    int key = 0;
    EXPECT_EQ(decode_key(&decoder, esc, 1, false, &key), 0u);
    EXPECT_EQ(key, DECODE_NONE);
    EXPECT_EQ(decode_key(&decoder, esc, 1, true, &key), 1u);
    EXPECT_EQ(key, BIOS_WORD_ESC);
}

// A row that equals another, or begins with another, can never be matched:
// the index of the hidden row, or -1.
int find_hidden_row(const KeyRow* rows, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = 0; j < count; ++j) {
            size_t length = std::strlen(rows[j].bytes);
            if (i != j && std::strncmp(rows[i].bytes, rows[j].bytes, length) == 0)
                return static_cast<int>(j < i ? i : j);
        }
    }
    return -1;
}

TEST(KeyTable, NoRowIsHidden)
{
    EXPECT_EQ(find_hidden_row(key_rows, key_row_count), -1);
    const KeyRow duplicate[] = {{"\x1b[A", 0x4800}, {"\x1b[B", 0x5000}, {"\x1b[A", 0x4B00}};
    const KeyRow shadowed[] = {{"\x1b[1~", 0x4700}, {"\x1b[1", 0x4700}};
    EXPECT_EQ(find_hidden_row(duplicate, 3), 2);
    EXPECT_EQ(find_hidden_row(shadowed, 2), 1);
}

// The table's rows written out, each with the PC's BIOS word for its key:
// scan code high, 0 low.
const KeyRow WRITTEN_ROWS[] = {
    // xterm's CSI forms: cursor and editing keys, F5 to F10.
    {"\x1b[A", 0x4800}, {"\x1b[B", 0x5000}, {"\x1b[C", 0x4D00}, {"\x1b[D", 0x4B00},
    {"\x1b[H", 0x4700}, {"\x1b[F", 0x4F00}, {"\x1b[2~", 0x5200}, {"\x1b[3~", 0x5300},
    {"\x1b[5~", 0x4900}, {"\x1b[6~", 0x5100}, {"\x1b[15~", 0x3F00}, {"\x1b[17~", 0x4000},
    {"\x1b[18~", 0x4100}, {"\x1b[19~", 0x4200}, {"\x1b[20~", 0x4300}, {"\x1b[21~", 0x4400},
    // SS3 forms: application cursor keys, Home, End, F1 to F4.
    {"\x1bOA", 0x4800}, {"\x1bOB", 0x5000}, {"\x1bOC", 0x4D00}, {"\x1bOD", 0x4B00},
    {"\x1bOH", 0x4700}, {"\x1bOF", 0x4F00}, {"\x1bOP", 0x3B00}, {"\x1bOQ", 0x3C00},
    {"\x1bOR", 0x3D00}, {"\x1bOS", 0x3E00},
    // The Linux console; rxvt's Home, End and F1 to F4.
    {"\x1b[1~", 0x4700}, {"\x1b[4~", 0x4F00}, {"\x1b[[A", 0x3B00}, {"\x1b[[B", 0x3C00},
    {"\x1b[[C", 0x3D00}, {"\x1b[[D", 0x3E00}, {"\x1b[[E", 0x3F00},
    {"\x1b[7~", 0x4700}, {"\x1b[8~", 0x4F00}, {"\x1b[11~", 0x3B00}, {"\x1b[12~", 0x3C00},
    {"\x1b[13~", 0x3D00}, {"\x1b[14~", 0x3E00},
    // xterm's Shift, Ctrl and Alt with F1 to F10.
    {"\x1b[1;2P", 0x5400}, {"\x1b[1;2Q", 0x5500}, {"\x1b[1;2R", 0x5600}, {"\x1b[1;2S", 0x5700},
    {"\x1b[15;2~", 0x5800}, {"\x1b[17;2~", 0x5900}, {"\x1b[18;2~", 0x5A00},
    {"\x1b[19;2~", 0x5B00}, {"\x1b[20;2~", 0x5C00}, {"\x1b[21;2~", 0x5D00},
    {"\x1b[1;5P", 0x5E00}, {"\x1b[1;5Q", 0x5F00}, {"\x1b[1;5R", 0x6000}, {"\x1b[1;5S", 0x6100},
    {"\x1b[15;5~", 0x6200}, {"\x1b[17;5~", 0x6300}, {"\x1b[18;5~", 0x6400},
    {"\x1b[19;5~", 0x6500}, {"\x1b[20;5~", 0x6600}, {"\x1b[21;5~", 0x6700},
    {"\x1b[1;3P", 0x6800}, {"\x1b[1;3Q", 0x6900}, {"\x1b[1;3R", 0x6A00}, {"\x1b[1;3S", 0x6B00},
    {"\x1b[15;3~", 0x6C00}, {"\x1b[17;3~", 0x6D00}, {"\x1b[18;3~", 0x6E00},
    {"\x1b[19;3~", 0x6F00}, {"\x1b[20;3~", 0x7000}, {"\x1b[21;3~", 0x7100},
    // xterm's Ctrl with cursor keys; Shift with one is the key; Shift-Tab.
    {"\x1b[1;5D", 0x7300}, {"\x1b[1;5C", 0x7400}, {"\x1b[1;5H", 0x7700}, {"\x1b[1;5F", 0x7500},
    {"\x1b[5;5~", 0x8400}, {"\x1b[6;5~", 0x7600},
    {"\x1b[1;2A", 0x4800}, {"\x1b[1;2B", 0x5000}, {"\x1b[1;2C", 0x4D00}, {"\x1b[1;2D", 0x4B00},
    {"\x1b[1;2H", 0x4700}, {"\x1b[1;2F", 0x4F00}, {"\x1b[2;2~", 0x5200}, {"\x1b[3;2~", 0x5300},
    {"\x1b[5;2~", 0x4900}, {"\x1b[6;2~", 0x5100}, {"\x1b[Z", 0x0F00},
    // Alt with the digits, minus and equals.
    {"\x1b" "1", 0x7800}, {"\x1b" "2", 0x7900}, {"\x1b" "3", 0x7A00}, {"\x1b" "4", 0x7B00},
    {"\x1b" "5", 0x7C00}, {"\x1b" "6", 0x7D00}, {"\x1b" "7", 0x7E00}, {"\x1b" "8", 0x7F00},
    {"\x1b" "9", 0x8000}, {"\x1b" "0", 0x8100}, {"\x1b-", 0x8200}, {"\x1b=", 0x8300},
    // rxvt's Shift-F3 to Shift-F10, Ctrl and Alt with F1 to F10.
    {"\x1b[25~", 0x5600}, {"\x1b[26~", 0x5700}, {"\x1b[28~", 0x5800}, {"\x1b[29~", 0x5900},
    {"\x1b[31~", 0x5A00}, {"\x1b[32~", 0x5B00}, {"\x1b[33~", 0x5C00}, {"\x1b[34~", 0x5D00},
    {"\x1b[11^", 0x5E00}, {"\x1b[12^", 0x5F00}, {"\x1b[13^", 0x6000}, {"\x1b[14^", 0x6100},
    {"\x1b[15^", 0x6200}, {"\x1b[17^", 0x6300}, {"\x1b[18^", 0x6400}, {"\x1b[19^", 0x6500},
    {"\x1b[20^", 0x6600}, {"\x1b[21^", 0x6700},
    {"\x1b\x1b[11~", 0x6800}, {"\x1b\x1b[12~", 0x6900}, {"\x1b\x1b[13~", 0x6A00},
    {"\x1b\x1b[14~", 0x6B00}, {"\x1b\x1b[15~", 0x6C00}, {"\x1b\x1b[17~", 0x6D00},
    {"\x1b\x1b[18~", 0x6E00}, {"\x1b\x1b[19~", 0x6F00}, {"\x1b\x1b[20~", 0x7000},
    {"\x1b\x1b[21~", 0x7100},
    // rxvt's Ctrl and Shift with cursor and editing keys.
    {"\x1bOd", 0x7300}, {"\x1bOc", 0x7400}, {"\x1b[7^", 0x7700}, {"\x1b[8^", 0x7500},
    {"\x1b[5^", 0x8400}, {"\x1b[6^", 0x7600},
    {"\x1b[a", 0x4800}, {"\x1b[b", 0x5000}, {"\x1b[c", 0x4D00}, {"\x1b[d", 0x4B00},
    {"\x1b[7$", 0x4700}, {"\x1b[8$", 0x4F00}, {"\x1b[2$", 0x5200}, {"\x1b[3$", 0x5300},
    {"\x1b[5$", 0x4900}, {"\x1b[6$", 0x5100},
    // The keypad in application mode: its characters with its scan codes.
    {"\x1bOp", 0x5230}, {"\x1bOq", 0x4F31}, {"\x1bOr", 0x5032}, {"\x1bOs", 0x5133},
    {"\x1bOt", 0x4B34}, {"\x1bOu", 0x4C35}, {"\x1bOv", 0x4D36}, {"\x1bOw", 0x4737},
    {"\x1bOx", 0x4838}, {"\x1bOy", 0x4939}, {"\x1bOn", 0x532E}, {"\x1bOj", 0x372A},
    {"\x1bOm", 0x4A2D}, {"\x1bOk", 0x4E2B}, {"\x1bOM", 0xE00D}, {"\x1bOo", 0xE02F},
    {"\x1bOl", 0x7E2C}, {"\x1bOX", 0x593D},
};

// Each written-out row, followed by a letter, decodes to its word and
// consumes exactly its bytes (the sequence grammar does not cut a row
// short); and every row of the table is written out here and fits a key of
// the keyboard buffer.
TEST(KeyTable, EveryRowDecodesToItsWord)
{
    for (const KeyRow& row : WRITTEN_ROWS) {
        std::string bytes = std::string(row.bytes) + "q";
        EXPECT_EQ(decode_reads({bytes}), (std::vector<int>{row.bios_word, 0x1071}))
            << testing::PrintToString(std::string(row.bytes));
    }
    for (size_t i = 0; i < key_row_count; ++i) {
        EXPECT_LE(std::strlen(key_rows[i].bytes), size_t{KEY_BYTES_MAX}) << "row " << i;
        auto written = std::find_if(std::begin(WRITTEN_ROWS), std::end(WRITTEN_ROWS),
                                    [&](const KeyRow& row) {
                                        return std::strcmp(row.bytes, key_rows[i].bytes) == 0;
                                    });
        EXPECT_NE(written, std::end(WRITTEN_ROWS))
            << "row " << i << " is not written out: "
            << testing::PrintToString(std::string(key_rows[i].bytes));
    }
}

// The keyboard buffer gives its keys oldest first with their bytes, across
// the end of its array, and loses a key it has no room for, or one longer
// than a key can be, keeping the others.
TEST(KeyBufferTest, OldestFirstAndFullLosesTheNew)
{
    static KeyBuffer buffer;
    key_buffer_clear(&buffer);
    const unsigned char up[] = {0x1b, '[', 'A'};
    const unsigned char too_long[KEY_BYTES_MAX + 1] = {};
    for (size_t round = 0; round < 3; ++round) {
        for (size_t k = 0; k < KEY_BUFFER_KEYS; ++k)
            ASSERT_EQ(KEY_KEPT, key_buffer_put(&buffer, static_cast<uint16_t>(k), up, k % 4));
        EXPECT_EQ(KEY_LOST, key_buffer_put(&buffer, 0xFFFF, up, 1));
        ASSERT_EQ(size_t{KEY_BUFFER_KEYS}, key_buffer_count(&buffer));
        key_buffer_drop(&buffer, KEY_BUFFER_KEYS - 2);
        ASSERT_EQ(size_t{2}, key_buffer_count(&buffer));
        EXPECT_EQ(KEY_BUFFER_KEYS - 2, key_buffer_at(&buffer, 0)->word);
        EXPECT_EQ(KEY_BUFFER_KEYS - 1, key_buffer_at(&buffer, 1)->word);
        EXPECT_EQ(std::string("\x1b[A", 3),
                  std::string(reinterpret_cast<const char*>(key_buffer_at(&buffer, 1)->bytes),
                              key_buffer_at(&buffer, 1)->length));
        key_buffer_drop(&buffer, KEY_BUFFER_KEYS);  // more than there are
        EXPECT_EQ(size_t{0}, key_buffer_count(&buffer));
    }
    EXPECT_EQ(KEY_LOST, key_buffer_put(&buffer, 1, too_long, sizeof too_long));
    EXPECT_EQ(KEY_KEPT, key_buffer_put(&buffer, 2, too_long, KEY_BYTES_MAX));
    EXPECT_EQ(size_t{1}, key_buffer_count(&buffer));
}

struct KeyCodeCase {
    const char* what;
    int key_code;
    uint16_t word;
};

const KeyCodeCase KEY_CODE_CASES[] = {
    {"ESC", 27, 0x011B}, {"Enter", 13, 0x1C0D}, {"Backspace", 8, 0x0E08},
    {"A", 'A', 0x1E41}, {"question mark", '?', 0x353F}, {"Up", 0x148, 0x4800},
    {"Down", 0x150, 0x5000}, {"Left", 0x14B, 0x4B00}, {"e acute", 0x82, 0x0082},
};

class KeyCodes : public testing::TestWithParam<KeyCodeCase> {};

TEST_P(KeyCodes, BiosWordsOfKeyCodes)
{
    EXPECT_EQ(bios_word_for_key_code(GetParam().key_code), GetParam().word) << GetParam().key_code;
}

INSTANTIATE_TEST_SUITE_P(Table, KeyCodes, testing::ValuesIn(KEY_CODE_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
