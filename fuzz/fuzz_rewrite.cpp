// Fuzz target: the rewrite of a definition file from any source bytes and
// any three user values; what it writes must be what the character-at-a-time
// model writes, read back with the user's values, be left as it is by a
// second rewrite with the same values, and leave the template alone.
#include "fuzz/fuzz_support.h"
#include "tests/rewrite_model.h"
#include "tests/test_support.h"

#include "deffile/deffile.h"
#include "shared/globals.h"
#include "tests/test_platform.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

struct Values {
    std::string disk, path, name;
};

void set_values(const Values& values)
{
    fuzz_set_string(user_disk_name, sizeof user_disk_name, values.disk);
    fuzz_set_string(user_path_name, sizeof user_path_name, values.path);
    fuzz_set_string(user_file_name, sizeof user_file_name, values.name);
    memset(found_path_name, 0, sizeof found_path_name);
    strcpy(found_path_name, "C:\\TRELD\\");
    disk_error_code = 0;
}

// Bytes that the text format cannot carry inside a value line: a line feed
// splits it, a carriage return is dropped on reading, Ctrl-Z ends the text.
bool carried_by_a_line(const std::string& value)
{
    return value.find_first_of(std::string("\n\r\x1a", 3)) == std::string::npos &&
           value.size() <= 65;
}

// `value` without the bytes in `dropped`.
std::string without(const std::string& value, const char* dropped)
{
    std::string kept;
    for (char c : value) {
        if (std::string(dropped).find(c) == std::string::npos)
            kept += c;
    }
    return kept;
}

// Whether a value line reads as a key line of this system's entries.
bool reads_as_key(const std::string& value)
{
    // The line as read: Ctrl-Z is left out of it on writing, and the reader
    // drops carriage returns.
    const std::string line = without(value, "\x1a\r");
    return line.compare(0, 8, "@USER PA") == 0 || line.compare(0, 8, "@USER DE") == 0;
}

// What a value line reads back as: nothing when it is empty or begins with
// '@' (it is then no value line).
std::string read_back_as(const std::string& value)
{
    return value.empty() || value[0] == '@' ? std::string() : value;
}

// Reads the current directory's file back with both passes, as a fresh
// start-up in that directory would, and compares with what was written.
void check_read_back(const Values& values)
{
    // No key sends a line feed (Enter stands for it) and no value line read
    // holds one, so no value does; a value holding one would read as
    // further lines.
    if ((values.disk + values.path + values.name).find('\n') != std::string::npos)
        return;
    // A value that reads as a key line makes the line after it a value.
    if (reads_as_key(values.disk + values.path) || reads_as_key(values.name))
        return;
    std::string name = values.name;
    if (carried_by_a_line(name)) {
        set_values({"", "", ""});
        read_def_defaults(2);
        if (read_back_as(name) != user_file_name)
            fuzz_fail("the design file name does not read back");
    }
    std::string disk = values.disk;
    std::string path = values.path;
    bool plain_drive = disk.empty() ? path.size() < 2 || path[1] != ':'
                                    : disk.size() == 2 && disk[1] == ':' && disk[0] != '@' &&
                                          path.size() > 0 && path[0] == '\\';
    std::string directory = disk + path;
    if (plain_drive && carried_by_a_line(directory)) {
        set_values({"", "", ""});
        read_def_defaults(1);
        std::string loaded = std::string(user_disk_name) + user_path_name;
        if (read_back_as(directory) != loaded)
            fuzz_fail("the design directory does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    unsigned flags = input.ConsumeIntegral<uint8_t>();
    Values values;
    values.disk = input.ConsumeRandomLengthString(3);
    values.path = input.ConsumeRandomLengthString(66);
    values.name = input.ConsumeRandomLengthString(66);
    // The globals are C strings: nothing after a zero byte reaches them.
    values.disk = values.disk.c_str();
    values.path = values.path.c_str();
    values.name = values.name.c_str();
    std::string source = input.ConsumeRemainingBytesAsString();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(source.data());

    const std::string work = fuzz_host("WORK");
    const std::string treld = fuzz_host("TRELD");
    fuzz_clear_files(fuzz_tree());
    fuzz_clear_files(work);
    fuzz_clear_files(treld);
    // Low two bits: the source is the directory's own file, the template
    // only, or none. Then a leftover temp.tmp, a read-only file, the target
    // (the current directory, or the design directory the values name).
    unsigned kind = (flags & 3) % 3;
    bool leftover = flags & 4;
    bool read_only = flags & 8;
    int16_t target = (flags & 16) ? 1 : 0;
    const std::string def = work + "/treld.def";
    const std::string templ = treld + "/treld.def";
    if (kind == 0)
        fuzz_write_file(def, bytes, source.size());
    if (kind == 1)
        fuzz_write_file(templ, bytes, source.size());
    if (leftover)
        fuzz_write_file(work + "/temp.tmp", bytes, source.size() / 2);
    if (read_only && kind == 0)
        chmod(def.c_str(), 0444);
    const std::string def_before = read_file(def);
    const std::string templ_before = read_file(templ);

    set_values(values);
    int16_t result = update_def_file(target);
    if (result != 0 && result != 1)
        fuzz_fail("result neither 0 nor 1");
    // A leftover copy is taken up only by a rewrite in its directory that
    // copies a source; otherwise it stays for a later one.
    bool leftover_stays = leftover && (target == 1 || kind == 2);
    if (!leftover_stays && (file_exists(work + "/temp.tmp") || file_exists(treld + "/temp.tmp") ||
                            file_exists(fuzz_host("temp.tmp"))))
        fuzz_fail("temp.tmp left behind");
    if (target == 1)
        return 0;  // the values named some directory of the tree: no crash is the check
    if (read_file(templ) != templ_before)
        fuzz_fail("the template changed");
    if (read_only && kind == 0) {
        if (result != 1 || read_file(def) != def_before)
            fuzz_fail("a read-only definition file was replaced, or success reported");
        return 0;
    }
    if (result != 0 || disk_error_code != 0)
        fuzz_fail("a rewrite in a plain directory failed");
    const std::string first = read_file(def);
    // A new file holds both entries; a copy may have had to add them.
    bool added = false;
    if (kind != 2 && first != model_rewrite(source, values.disk, values.path, values.name, &added))
        fuzz_fail("the copy differs from the character-at-a-time model");
    check_read_back(values);

    // The file written, rewritten with the same values, gives what the model
    // makes of it, and nothing changes when the first rewrite added no entry
    // (an added one follows a line end of its own, which the next rewrite
    // drops with the entry before it). Whatever '@' the values hold, and
    // wherever, the old value line goes with its entry. Values holding a line
    // feed are left out: no key gives one (Enter stands for it), and the
    // lines it made belong to the old entry at the next rewrite.
    const bool feed = (values.disk + values.path + values.name).find('\n') != std::string::npos;
    set_values(values);
    update_def_file(0);
    const std::string second = read_file(def);
    bool added_again = false;
    if (second != model_rewrite(first, values.disk, values.path, values.name, &added_again))
        fuzz_fail("a second rewrite differs from the character-at-a-time model");
    if (!feed && !added && second != first)
        fuzz_fail("a second rewrite with the same values changed the file");
    if (feed || added_again)
        return 0;
    set_values(values);
    update_def_file(0);
    if (read_file(def) != second)
        fuzz_fail("a rewrite of a rewritten file with the same values changed it");
    return 0;
}
