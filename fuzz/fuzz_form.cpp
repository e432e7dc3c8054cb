// Fuzz target: the design-location form and its field editor on the
// in-memory console with any key sequence, from any starting values. The
// globals stay terminated within their sizes, a drive stays a letter and a
// colon, an edited value is no longer than its field, and the form writes
// only on its own rows.
#include "fuzz/fuzz_support.h"

#include "console/console.h"
#include "shared/globals.h"
#include "platform/terminal/keyboard.h"
#include "tests/test_platform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Starting values as the reader can leave them: a drive and a colon or
// nothing, a directory and a name of at most 66 characters.
void set_start_values(FuzzedDataProvider& input)
{
    memset(user_disk_name, 0, sizeof user_disk_name);
    unsigned char letter = input.ConsumeIntegral<unsigned char>();
    if (letter != 0) {
        user_disk_name[0] = static_cast<char>(letter);
        user_disk_name[1] = ':';
    }
    fuzz_set_string(user_path_name, sizeof user_path_name,
                    std::string(input.ConsumeRandomLengthString(66).c_str()));
    fuzz_set_string(user_file_name, sizeof user_file_name,
                    std::string(input.ConsumeRandomLengthString(66).c_str()));
    update_status = 0;
    escape_flag = 0;
}

// Keys as the keyboard decoder yields them from terminal bytes.
void push_decoded_keys(const std::vector<unsigned char>& bytes)
{
    KeyDecoder decoder;
    key_decoder_reset(&decoder);
    size_t at = 0;
    while (at < bytes.size()) {
        int key = DECODE_NONE;
        size_t used = decode_key(&decoder, bytes.data() + at, bytes.size() - at, true, &key);
        if (used == 0)
            fuzz_fail("the decoder consumed nothing after a pause");
        if (key != DECODE_NONE)
            test_push_bios_key(static_cast<uint16_t>(key));
        at += used;
    }
}

// Any key code at all, ASCII or extended.
void push_any_keys(FuzzedDataProvider& input)
{
    while (input.remaining_bytes() >= 2) {
        uint16_t word = input.ConsumeIntegral<uint16_t>();
        test_push_key((word & 0x8000) ? 0x100 | (word & 0xFF) : (word & 0xFF));
    }
}

// The start value with the directory's normalisation: a backslash in
// front, blanks taken out.
std::string normalised(const std::string& value)
{
    std::string result = "\\";
    for (char c : value)
        if (c != ' ')
            result += c;
    return result;
}

// A value longer than its field can only be the start value, or for the
// directory that value normalised; anything typed fits the field.
void check_value(const char* value, size_t size, const std::string& before,
                 size_t field_length, const char* what)
{
    size_t length = fuzz_bounded_length(value, size, what);
    if (length > field_length && before != value && normalised(before) != value)
        fuzz_fail("an edited value is longer than its field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_tree();
    FuzzedDataProvider input(data, size);
    bool any_codes = input.ConsumeBool();
    set_start_values(input);
    const std::string path_before = user_path_name;
    const std::string name_before = user_file_name;
    test_platform_begin();
    test_fill_screen('#');
    if (any_codes)
        push_any_keys(input);
    else
        push_decoded_keys(input.ConsumeRemainingBytes<unsigned char>());

    draw_form();
    run_form();

    size_t disk = fuzz_bounded_length(user_disk_name, sizeof user_disk_name, "user_disk_name");
    if (disk != 0 && (disk != 2 || user_disk_name[1] != ':' || user_disk_name[3] != 0))
        fuzz_fail("user_disk_name is not a drive and a colon");
    // The directory may gain the backslash that puts it at the drive's root.
    check_value(user_path_name, sizeof user_path_name, path_before, 47, "user_path_name");
    check_value(user_file_name, sizeof user_file_name, name_before, 8, "user_file_name");
    if (test_cursor_row() != 24 || test_cursor_column() != 0)
        fuzz_fail("the form did not leave the cursor at the start of the bottom row");
    if ((update_status == 1) != (escape_flag == 1))
        fuzz_fail("update_status and escape_flag disagree after the form");
    // Keys that a terminal can send never act on the screen outside the
    // form's rows; values longer than a row wrap onto the next one. Values
    // holding the control bytes that console output acts on (bell,
    // backspace, tab, line feed, carriage return) move the cursor as they
    // do on DOS and are left out of this check.
    const std::string shown = path_before + name_before;
    bool plain = shown.find_first_of("\a\b\t\n\r") == std::string::npos;
    if (!any_codes && plain) {
        for (int row = 0; row < 19; ++row)
            for (int column = 0; column < 80; ++column)
                if (test_screen_char(row, column) != '#')
                    fuzz_fail("the form wrote above its rows");
    }
    return 0;
}
