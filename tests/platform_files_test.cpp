// Tests of the host layer's drives, DOS names and text files, on real
// temporary directories mapped as drives.
#include "platform/host.h"
#include "tests/test_platform.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// A stand-alone marker, so that a file or directory that cannot be opened is told apart from an
// empty one, for which read_dos and list_dir give an empty string.
const char NO_FILE[] = "<null>";

// What the critical-error handler of a test saw, and what it answers.
struct HandlerLog {
    // Counted from the last install_handler, which sets it back to 0; the two codes below stay at
    // -1 until the handler runs.
    int calls;
    int error_code;
    int status_word;
    int action;              // Returned to the layer.
    bool return_straight;    // Calls dos_return_from_critical instead.
    std::string make_ready;  // A directory the handler creates before answering.
};
// Global because the layer takes a plain function as its handler, with no argument through which a
// test could pass its own log.
HandlerLog handler_log;

// Records the call, then answers as the log says. The directory is made before the answer, so that
// a retry already finds the drive ready.
int recording_handler(int error_code, int status_word, int, int)
{
    ++handler_log.calls;
    handler_log.error_code = error_code;
    handler_log.status_word = status_word;
    if (!handler_log.make_ready.empty())
        make_dir(handler_log.make_ready);
    // Cleared after its first use, so that a second call in the same test does not try to make the
    // directory again.
    handler_log.make_ready.clear();
    // This call is meant to leave the handler at once: the "returned straight" case sets an action
    // that would let the call go on, yet expects it to fail, so the return below must not be what
    // counts.
    if (handler_log.return_straight)
        dos_return_from_critical(-1);
    return handler_log.action;
}

// Replaces the whole log before installing the handler, so counts start again at each call within
// a test. A test that wants make_ready must set it after this call, or it is wiped.
void install_handler(int action, bool return_straight = false)
{
    handler_log = HandlerLog{0, -1, -1, action, return_straight, ""};
    dos_set_critical_handler(recording_handler);
}

// The text of a DOS file as read through the layer, or NO_FILE.
std::string read_dos(const char* name)
{
    // The text comes back as dos_read_char gives it, with carriage returns dropped and Ctrl-Z
    // taken as the end, so it can differ from what read_file shows of the same file.
    DosFile* file = dos_open_read(name);
    if (file == nullptr)
        return NO_FILE;
    std::string text;
    for (int c; (c = dos_read_char(file)) != -1;)
        text += static_cast<char>(c);
    EXPECT_EQ(-1, dos_read_char(file)) << "the end of the text is sticky";
    EXPECT_EQ(0, dos_close(file));
    return text;
}

// Writes `text` through the layer; the result of the close, or -2 when the
// file could not be created.
int write_dos(const char* name, const std::string& text)
{
    // Nothing is checked while the characters go out: a failed write is remembered by the layer
    // and shows in the result of the close. So -2 means the file was not created, -1 that it was
    // but could not be written.
    DosFile* file = dos_create_write(name);
    if (file == nullptr)
        return -2;
    // The cast keeps bytes from 0x80 up positive; with a signed char, 0xFF would otherwise be
    // passed as -1.
    for (char c : text)
        dos_write_char(file, static_cast<unsigned char>(c));
    return dos_close(file);
}

// The names in a host directory, sorted, joined by ','.
std::string list_dir(const std::string& path)
{
    // The order in which readdir gives names is unspecified, so they are sorted by byte value:
    // capitals come before small letters, as in "MIXED.TXT,Mixed.txt,mixed.txt".
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
        return NO_FILE;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(directory);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : ",") + name;
    return joined;
}

// A fresh tree for each test, in which c and d are the roots of drives C: and D: and c/work is the
// current directory, so a bare name such as "Exact.txt" is looked up there.
class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir(tree.host("c/work/Designs"));
        write_file(tree.host("c/work/Exact.txt"), "exact");
        // Three names that differ only in case, each with its own text, so that the text read
        // tells which file was opened. The host's file system must tell case apart, or they would
        // be one file.
        write_file(tree.host("c/work/MIXED.TXT"), "upper");
        write_file(tree.host("c/work/Mixed.txt"), "title");
        write_file(tree.host("c/work/mixed.txt"), "lower");
        write_file(tree.host("c/work/Designs/Part.def"), "part");
        write_file(tree.host("c/root.txt"), "root");
        write_file(tree.host("d/on-d.txt"), "on d");
        // A link's value is a host path, spelled as the host spells it.
        make_dir(tree.host("c/links"));
        EXPECT_EQ(symlink("../work/Designs", tree.host("c/links/Good").c_str()), 0);
        // The directory is spelled Designs on the host, so this link leads nowhere there; a layer
        // that ignored case in link values too would wrongly follow it.
        EXPECT_EQ(symlink("../work/designs", tree.host("c/links/Bad").c_str()), 0);
    }
    // The handler is kept by the layer, not by the fixture, so it is taken out here; otherwise it
    // would still be in place for the next test in the process.
    void TearDown() override { dos_set_critical_handler(nullptr); }

    DosTree tree;
};

// ---- Names ----

// A DOS name and the text read through it, or NO_FILE.
struct NameCase {
    const char* name;
    const char* text;
};

const NameCase NAME_CASES[] = {
    {"Exact.txt", "exact"},
    {"EXACT.TXT", "exact"},
    {"mixed.txt", "lower"},      // the exact spelling wins
    {"Mixed.txt", "title"},
    {"MIXED.TXT", "upper"},
    {"mIxEd.TxT", "upper"},      // else the first in byte order
    {"designs\\PART.DEF", "part"},
    {"C:\\WORK\\DESIGNS\\part.def", "part"},
    {"c:/work//designs/./Part.def", "part"},
    {"designs\\..\\Exact.txt", "exact"},
    {"..\\ROOT.TXT", "root"},
    {"\\..\\..\\..\\root.txt", "root"},  // ".." stops at the drive's root
    {"c:EXACT.TXT", "exact"},      // relative to the current directory of C:, \WORK
    {"D:on-d.txt", "on d"},        // that of another drive is its root
    {"d:\\ON-D.TXT", "on d"},
    {"C:\\LINKS\\GOOD\\PART.DEF", "part"},  // the name's own components in any case
    {"C:\\links\\Bad\\Part.def", NO_FILE},  // but not those of a link's value
    {"nothere.txt", NO_FILE},
    {"nodir\\Exact.txt", NO_FILE},
    {"Exact.txt\\", NO_FILE},     // a trailing separator names a directory
    {"designs", NO_FILE},         // a directory is not a file
    {"designs\\", NO_FILE},
    {"C:", NO_FILE},
    {"Q:\\Exact.txt", NO_FILE},   // unmapped drive
};

// WithParamInterface is added to the fixture instead of using TestWithParam, which would bring in
// a second testing::Test base.
class NamesResolve : public PlatformFiles, public testing::WithParamInterface<NameCase> {};

TEST_P(NamesResolve, WithoutRegardToCase)
{
    // The handler answers "fail", but the point is its count: a missing file, a missing directory
    // and even the unmapped drive Q: must be plain failures that leave it uncalled.
    install_handler(CRITICAL_FAIL);
    EXPECT_EQ(GetParam().text, read_dos(GetParam().name)) << GetParam().name;
    EXPECT_EQ(0, handler_log.calls) << "no case is a critical error";
}

// The DOS names hold backslashes, colons and dots, which googletest does not accept in a test
// name, so they go through case_name first. The results must stay distinct, as two equal names in
// a suite are refused.
INSTANTIATE_TEST_SUITE_P(Table, NamesResolve, testing::ValuesIn(NAME_CASES),
                         [](const auto& param) { return case_name(param.param.name); });

TEST_F(PlatformFiles, CreatedNamesKeepTheGivenSpellingAndRewritesTheExisting)
{
    // The three writes cover a new file in the current directory, a new file below a directory
    // given in another case, and an existing file given in another case. The last must rewrite
    // Part.def and not add a part.DEF beside it, which the listing below would show.
    ASSERT_EQ(0, write_dos("treld.def", "new\n"));
    ASSERT_EQ(0, write_dos("designs\\TEMP.TMP", "t"));
    ASSERT_EQ(0, write_dos("DESIGNS\\part.DEF", "rewritten"));
    EXPECT_EQ("Designs,Exact.txt,MIXED.TXT,Mixed.txt,mixed.txt,treld.def",
              list_dir(tree.host("c/work")));
    EXPECT_EQ("Part.def,TEMP.TMP", list_dir(tree.host("c/work/Designs")));
    EXPECT_EQ("rewritten", read_file(tree.host("c/work/Designs/Part.def")));
    // A missing directory is not made on the way, and a name that ends in a separator has no file
    // part to create.
    EXPECT_EQ(-2, write_dos("nodir\\treld.def", "x"));
    EXPECT_EQ(-2, write_dos("designs\\", "x"));
}

TEST_F(PlatformFiles, CurrentDriveIsTheLongestRootAndRootsAreCanonical)
{
    // E: maps the working directory itself, so it is the current drive.
    ASSERT_EQ(0, symlink(tree.host("c/work").c_str(), tree.host("work-link").c_str()));
    // The root is given through a link and with a trailing slash, so it matches the current
    // directory only once it is resolved. C: then leads to c and E: to c/work; both hold the
    // current directory, and the longer one wins.
    tree.map_drive('E', tree.host("work-link/"));
    // This file lands in c/work whichever drive is current; it is the two reads of C:root.txt and
    // \..\exact.txt below that tell E: from C:.
    ASSERT_EQ(0, write_dos("e.txt", "on e"));
    EXPECT_EQ("on e", read_file(tree.host("c/work/e.txt")));
    EXPECT_EQ("on e", read_dos("E:\\E.TXT"));
    EXPECT_EQ("root", read_dos("C:root.txt"));  // C: is no longer current: its root
    // A leading backslash starts at the root of the current drive and ".." stops there, so this is
    // c/work/Exact.txt. Were C: still current, it would be sought in c, where there is no such
    // file.
    EXPECT_EQ("exact", read_dos("\\..\\exact.txt"));
}

TEST_F(PlatformFiles, CurrentDirectoryUnderNoDriveEndsTheStart)
{
    ASSERT_EQ(0, chdir(tree.host("d").c_str()));
    // With D: unmapped, the current directory lies outside c as well, so there is no drive left to
    // make current. The start must fail with one line on the standard error that names the
    // directory.
    unsetenv("DOS_DRIVE_D");
    testing::internal::CaptureStderr();
    int result = test_platform_begin();
    // The capture is ended before the checks, so that their own failure messages are not swallowed
    // by it.
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, message.find(tree.host("d"))) << message;
    EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << message;
    // Mapped again, the same directory starts.
    setenv("DOS_DRIVE_D", tree.host("d").c_str(), 1);
    EXPECT_EQ(0, test_platform_begin());
    EXPECT_EQ("on d", read_dos("on-d.txt"));
}

// ---- Not-ready drives and the critical-error handler ----

// An operation on drive E:, and whether it failed.
struct OperationCase {
    const char* what;
    // Runs the operation and gives true if the layer reported failure in that call's own way, a
    // null pointer or -1. The lambdas capture nothing, which lets them be stored as plain function
    // pointers.
    bool (*fails)();
};

const OperationCase NOT_READY_CASES[] = {
    {"open", [] { return dos_open_read("E:\\A.TXT") == nullptr; }},
    {"create", [] { return dos_create_write("E:\\A.TXT") == nullptr; }},
    {"delete", [] { return dos_delete("E:\\A.TXT") == -1; }},
    {"rename", [] { return dos_rename("E:\\A.TXT", "E:\\B.TXT") == -1; }},
    {"temporary", [] { return dos_create_temporary("E:\\temp.tmp", "E:\\treld.def") == nullptr; }},
    {"exec", [] { return dos_exec_wait("E:\\LOGO.EXE", "LOGO.EXE") == -1; }},
};

class OperationOnANotReadyDrive : public PlatformFiles,
                                  public testing::WithParamInterface<OperationCase> {};

TEST_P(OperationOnANotReadyDrive, ReachesTheHandler)
{
    const OperationCase& c = GetParam();
    // The directory no-disk is not made, so E: is mapped but not ready, unlike the unmapped Q:
    // above, for which the handler is not called.
    tree.map_drive('E', tree.host("no-disk"));
    install_handler(CRITICAL_IGNORE);
    // Even with the error ignored, the operation itself must fail, as there is no disk to carry it
    // out on.
    EXPECT_TRUE(c.fails()) << c.what;
    // Renaming and making a temporary copy each name two files on E:, yet the handler must hear of
    // the drive once and not once per name.
    EXPECT_EQ(1, handler_log.calls) << c.what;
    EXPECT_EQ(2, handler_log.error_code) << c.what << ": drive not ready";
    // Drives are counted from A: as 0, so E: is 4.
    EXPECT_EQ(4, handler_log.status_word) << c.what << ": drive E:, a disk error";
}

INSTANTIATE_TEST_SUITE_P(Table, OperationOnANotReadyDrive, testing::ValuesIn(NOT_READY_CASES),
                         [](const auto& param) { return std::string(param.param.what); });

TEST_F(PlatformFiles, ANotReadyDriveWithoutAHandlerIsIgnored)
{
    tree.map_drive('E', tree.host("no-disk"));
    dos_set_critical_handler(nullptr);
    EXPECT_EQ(NO_FILE, read_dos("E:\\A.TXT")) << "no handler: the error is ignored";
}

TEST_F(PlatformFiles, ADriveWhoseDirectoryGoesIsNoLongerReady)
{
    make_dir(tree.host("disk"));
    tree.map_drive('E', tree.host("disk"));
    install_handler(CRITICAL_IGNORE);
    EXPECT_EQ(nullptr, dos_open_read("E:\\A.TXT"));
    EXPECT_EQ(0, handler_log.calls) << "a missing file on a ready drive";
    // rmdir takes only an empty directory, so the file is written after this step and not at the
    // start. The mapping of E: stays as it was: readiness has to be looked up at each operation,
    // not remembered from the time of mapping.
    ASSERT_EQ(rmdir(tree.host("disk").c_str()), 0);
    EXPECT_EQ(nullptr, dos_open_read("E:\\A.TXT"));
    EXPECT_EQ(1, handler_log.calls);
    EXPECT_EQ(2, handler_log.error_code) << "drive not ready";
    EXPECT_EQ(4, handler_log.status_word) << "drive E:";
    make_dir(tree.host("disk"));
    write_file(tree.host("disk/A.TXT"), "back\r\n");
    EXPECT_EQ("back\n", read_dos("E:\\A.TXT")) << "taken up again once it is back";
}

// Each install_handler starts the count afresh, so the numbers belong to one write each: 1 for a
// failure, 1 for leaving the handler straight, 4 for a retry that does not help (the first call
// and three more), and 1 when the first retry succeeds.
TEST_F(PlatformFiles, HandlerAnswersDecideTheOperation)
{
    tree.map_drive('E', tree.host("no-disk"));
    install_handler(CRITICAL_FAIL);
    EXPECT_EQ(-2, write_dos("E:\\A.TXT", "x"));
    EXPECT_EQ(1, handler_log.calls);

    install_handler(CRITICAL_RETRY, true);  // returned straight: no retry
    EXPECT_EQ(-2, write_dos("E:\\A.TXT", "x"));
    EXPECT_EQ(1, handler_log.calls);

    install_handler(CRITICAL_RETRY);  // a drive that never becomes ready
    EXPECT_EQ(-2, write_dos("E:\\A.TXT", "x"));
    EXPECT_EQ(4, handler_log.calls) << "three retries, then the call fails";

    install_handler(CRITICAL_RETRY);  // the disk is put in: the retry succeeds
    // Set after install_handler, which clears it. The handler makes the drive's directory during
    // its first call, so the retry that follows goes through and the handler is not called again.
    handler_log.make_ready = tree.host("no-disk");
    EXPECT_EQ(0, write_dos("E:\\A.TXT", "x\n"));
    EXPECT_EQ(1, handler_log.calls);
    EXPECT_EQ("x\r\n", read_file(tree.host("no-disk/A.TXT")));
}

// The handler's answer, and whether the call then fails.
struct AnswerCase {
    const char* what;
    int action;
    bool return_straight;
    bool fails;
};

const AnswerCase ANSWER_CASES[] = {
    {"ignore", CRITICAL_IGNORE, false, false},
    {"retry", CRITICAL_RETRY, false, false},
    {"fail", CRITICAL_FAIL, false, true},
    {"returned straight", CRITICAL_IGNORE, true, true},
};

class RaisedCriticalError : public PlatformFiles, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RaisedCriticalError, ReportsWhetherTheCallFails)
{
    const AnswerCase& c = GetParam();
    install_handler(c.action, c.return_straight);
    // No operation on a drive lies behind this error, so a retry just counts as not failing. The
    // two codes differ from those of the drive tests, which shows that they are handed to the
    // handler unchanged.
    EXPECT_EQ(c.fails, test_raise_critical_error(0x0C, 0x8000)) << c.action;
    EXPECT_EQ(0x0C, handler_log.error_code);
    EXPECT_EQ(0x8000, handler_log.status_word);
}

INSTANTIATE_TEST_SUITE_P(Table, RaisedCriticalError, testing::ValuesIn(ANSWER_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST_F(PlatformFiles, RaisedCriticalErrorWithoutAHandlerDoesNotFail)
{
    EXPECT_FALSE(test_raise_critical_error(2, 2));
    // Outside a handler, leaving it changes nothing for later calls.
    dos_return_from_critical(-1);
    // A handler installed after that stray return must still be called and answered as usual, so
    // no half-finished return may be left waiting in the layer.
    install_handler(CRITICAL_IGNORE);
    EXPECT_FALSE(test_raise_critical_error(2, 2));
}

TEST_F(PlatformFiles, AbortEndsTheProcessWithStatusZero)
{
    install_handler(CRITICAL_ABORT);
    // The statement runs in a child process, since the abort ends the process that meets it; the
    // test program goes on and checks the child's exit status.
    EXPECT_EXIT(test_raise_critical_error(2, 2), testing::ExitedWithCode(0), "");
}

// ---- Text-file semantics ----

// The bytes on disk and the text read from them.
struct ReadingCase {
    const char* what;
    std::string disk;
    std::string text;
};

// In "\x1a" "cd" the literal is split because a hex escape takes as many hex digits as follow, and
// c and d are such digits. The last case gives its length, 4, since its first byte is a zero that
// would end the string. For the lone returns, x CR y CR CR LF is read as x, y, LF.
const ReadingCase READING_CASES[] = {
    {"CR LF", "a\r\nb\r\n", "a\nb\n"},
    {"lone carriage returns", "x\ry\r\r\n", "xy\n"},
    {"a last line without a line feed", "last line", "last line"},
    {"Ctrl-Z ends the text", "ab\x1a" "cd\r\n", "ab"},
    {"Ctrl-Z alone", "\x1a", ""},
    {"an empty file", "", ""},
    {"other bytes as they are", std::string("\0\x80\xff\n", 4), std::string("\0\x80\xff\n", 4)},
};

class Reading : public PlatformFiles, public testing::WithParamInterface<ReadingCase> {};

TEST_P(Reading, DropsCarriageReturnsAndStopsAtControlZ)
{
    const ReadingCase& c = GetParam();
    // Written straight to the host, not through the layer, so that the bytes on disk are exactly
    // those of the case.
    write_file(tree.host("c/work/t.txt"), c.disk);
    EXPECT_EQ(c.text, read_dos("t.txt")) << c.disk;
}

INSTANTIATE_TEST_SUITE_P(Table, Reading, testing::ValuesIn(READING_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST_F(PlatformFiles, WritingTurnsLineFeedsIntoCrLfAcrossBufferBoundaries)
{
    std::string text;
    std::string disk;
    for (int i = 0; i < 30000; ++i) {
        std::string line = "line " + std::to_string(i) + (i % 7 ? "" : "\x1a\r");
        text += line + "\n";
        disk += line + "\r\n";
    }
    ASSERT_EQ(0, write_dos("big.txt", text));
    EXPECT_EQ(disk, read_file(tree.host("c/work/big.txt")));
    ASSERT_EQ(0, write_dos("big.txt", "short\n"));
    EXPECT_EQ("short\r\n", read_file(tree.host("c/work/big.txt"))) << "an existing file is emptied";
}

// The sizes in the tests below are counted from this number. If the layer's buffer changes, it
// must change too, or the cases built around the edge no longer meet it.
const size_t BLOCK = 65536;  // The layer's buffer, which is also its read size.

// The unread bytes of the block, as they stand on disk, and the number that
// dos_read_block gave before the call.
struct BlockRead {
    std::string bytes;
    size_t count;
};

BlockRead read_block(DosFile* file)
{
    const unsigned char* text = nullptr;
    // Looking at a block does not use it up: the bytes count as read only after dos_read_advance,
    // so a second call without it would give them again. They are copied into a string here, so
    // the result does not depend on what the layer later does with its buffer.
    size_t count = dos_read_block(file, &text);
    return {std::string(reinterpret_cast<const char*>(text), count), count};
}

TEST_F(PlatformFiles, ReadingBlocksGivesTheBytesAsTheyStandUpToControlZ)
{
    const std::string x(BLOCK, 'x');
    // Six bytes stand before the run of x, so the first block ends 6 short of the run's end: it
    // holds "ab", CR LF, "cd" and 65530 of the 65536 x. The second starts with the 6 that are
    // left, then CR LF and "yz", and ends at the Ctrl-Z.
    write_file(tree.host("c/work/t.txt"), "ab\r\ncd" + x + "\r\nyz\x1a" "after");
    DosFile* file = dos_open_read("t.txt");
    ASSERT_NE(nullptr, file);
    EXPECT_EQ('a', dos_read_char(file));
    EXPECT_EQ("b\r\ncd" + x.substr(0, BLOCK - 6), read_block(file).bytes)
        << "the rest of the first block, carriage returns and all";
    // Passes over the b and the carriage return, which the block shows but dos_read_char would
    // have dropped; the line feed is next.
    dos_read_advance(file, 2);
    EXPECT_EQ('\n', dos_read_char(file)) << "characters go on after the bytes marked read";
    dos_read_advance(file, 2 * BLOCK);
    EXPECT_EQ(x.substr(0, 6) + "\r\nyz", read_block(file).bytes)
        << "an advance stops at the end of the block, and the next block is read; a Ctrl-Z "
           "ends the text";
    // Passes over the 6 x. The next read by character skips the carriage return and gives the line
    // feed, and two more bytes, y and z, bring the file to its end; "after" is not given out.
    dos_read_advance(file, 6);
    EXPECT_EQ('\n', dos_read_char(file));
    dos_read_advance(file, 2);
    EXPECT_EQ(0u, read_block(file).count);
    EXPECT_EQ(-1, dos_read_char(file));
    EXPECT_EQ(0, dos_close(file));
    // Starts out pointing at something, so that the null checked below is known to have been set
    // by the call. A null file must be borne here and in dos_read_advance.
    const unsigned char* text = reinterpret_cast<const unsigned char*>("x");
    EXPECT_EQ(0u, dos_read_block(nullptr, &text));
    EXPECT_EQ(nullptr, text);
    dos_read_advance(nullptr, 1);
}

// Text that is already as a text file holds it goes to the file as it
// stands, in pieces of any size: through the write buffer, straight from
// where it lies once it is half a buffer or more, and after characters
// written one at a time.
TEST_F(PlatformFiles, WritingTextPutsTheBytesAsTheyStand)
{
    // The seed is fixed and the generator's numbers are laid down by the standard, so the same
    // text and pieces come up in each run and a failure can be repeated.
    std::mt19937 random(7);
    std::string text;
    while (text.size() < 3 * BLOCK)
        text += "line " + std::to_string(random() % 100000) + (random() % 9 ? "\r\n" : "");
    text += std::string(BLOCK / 2, 'h') + "\r\n";
    DosFile* copy = dos_create_write("copy.txt");
    ASSERT_NE(nullptr, copy);
    std::string expected;
    for (size_t at = 0; at < text.size();) {
        // A piece has from 0 to 32867 bytes, which reaches just past half a buffer. An empty piece
        // leaves `at` where it is; the loop still writes its two characters and draws another
        // size.
        size_t piece = std::min(text.size() - at, static_cast<size_t>(random() % (BLOCK / 2 + 100)));
        dos_write_text(copy, reinterpret_cast<const unsigned char*>(text.data() + at), piece);
        expected += text.substr(at, piece);
        at += piece;
        // Characters go through the buffer while a large piece may go straight to the file, so
        // what is buffered must be written out first. Were it not, these would turn up after the
        // piece that follows them.
        dos_write_char(copy, 'c');
        dos_write_char(copy, '\n');
        expected += "c\r\n";
    }
    EXPECT_EQ(0, dos_close(copy));
    // Compared inside EXPECT_TRUE, so that a failure does not print both texts, some hundreds of
    // kilobytes long.
    EXPECT_TRUE(read_file(tree.host("c/work/copy.txt")) == expected);
}

// Lines written whole: each gets a CR LF after it, whether the buffer has
// room for the line and its CR LF, only for the line, or not even for that.
struct LinesCase {
    const char* what;
    size_t before;                   // bytes of 'f' written as they stand first
    std::vector<std::string> lines;  // each written with dos_write_line
    std::string expected;            // what follows the 'f's in the file
};

// The number of bytes written first puts the line end where it is wanted. With BLOCK - 3 of them,
// "ab" ends at 65535, so its CR is the last byte of the first 65536 and its LF the first of the
// next. With BLOCK - 1, the same happens to the CR LF of an empty line.
const LinesCase LINES_CASES[] = {
    {"lines get CR LF", 0, {"a", "bc"}, "a\r\nbc\r\n"},
    {"empty lines", 0, {"", ""}, "\r\n\r\n"},
    {"room for the line but not its CR LF", BLOCK - 3, {"ab", "c"}, "ab\r\nc\r\n"},
    {"room for part of the CR LF", BLOCK - 1, {"", "x"}, "\r\nx\r\n"},
    {"room for nothing", BLOCK, {"y"}, "y\r\n"},
    {"a line longer than the buffer", 5, {std::string(BLOCK + 7, 'l'), "z"},
     std::string(BLOCK + 7, 'l') + "\r\nz\r\n"},
};

// googletest finds this through the argument's namespace and prints the case's short name in place
// of the bytes of the structure.
void PrintTo(const LinesCase& lines, std::ostream* out)
{
    *out << lines.what;
}

class PlatformFilesLines : public PlatformFiles, public testing::WithParamInterface<LinesCase> {};

TEST_P(PlatformFilesLines, WritingALineEndsItWithCarriageReturnAndLineFeed)
{
    const LinesCase& lines = GetParam();
    DosFile* copy = dos_create_write("lines.txt");
    ASSERT_NE(nullptr, copy);
    const std::string before(lines.before, 'f');
    // These bytes hold no line feed and go out as they stand, so they only move the place at which
    // the first line starts.
    dos_write_text(copy, reinterpret_cast<const unsigned char*>(before.data()), before.size());
    for (const std::string& line : lines.lines)
        dos_write_line(copy, reinterpret_cast<const unsigned char*>(line.data()), line.size());
    EXPECT_EQ(0, dos_close(copy));
    EXPECT_TRUE(read_file(tree.host("c/work/lines.txt")) == before + lines.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformFilesLines, testing::ValuesIn(LINES_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

// Text with line feeds alone, written in one go: each line feed gets its
// CR, however many a word of eight bytes holds and wherever the buffer's
// edge falls.
struct FeedsCase {
    const char* what;
    size_t before;     // bytes of 'f' written as they stand first
    std::string text;  // written with dos_write_lf_text
};

std::string repeated(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// In the second case the line feed is at index 0 of the first eight bytes, 1 of the second and so
// on to 5 of the sixth, then at 6 in a tail of seven. In "across the buffer's edge" 21 bytes are
// left: three pieces take 6 each with their CR, and the edge falls after the c of the fourth. The
// last case is 9362 lines of 16 bytes, over two buffers even before the CRs.
const FeedsCase FEEDS_CASES[] = {
    {"no line feed", 0, "abcdefghijklmnopq"},
    {"one in a word, at each place", 0, "\nabcdefga\nbcdefgab\ncdefgabc\ndefgabcd\nefgabcde\nfgabcdef\n"},
    {"several in one word", 0, "a\nb\n\n\ncdefghij\n\n\n\n\n\n\n\n\n"},
    {"a tail shorter than a word", 0, "abcdefgh\nxy\nz"},
    {"across the buffer's edge", BLOCK - 21, repeated("abcd\n", 20)},
    {"room for one byte", BLOCK - 1, repeated("ab\ncdefgh", 4)},
    {"a full buffer before", BLOCK, repeated("abcdefg\n", 4)},
    {"longer than the buffer", 3, repeated("0123456789 line\n", BLOCK / 7)},
};

void PrintTo(const FeedsCase& feeds, std::ostream* out)
{
    *out << feeds.what;
}

class PlatformFilesFeeds : public PlatformFiles, public testing::WithParamInterface<FeedsCase> {};

TEST_P(PlatformFilesFeeds, EachLineFeedGetsItsCarriageReturn)
{
    const FeedsCase& feeds = GetParam();
    DosFile* copy = dos_create_write("feeds.txt");
    ASSERT_NE(nullptr, copy);
    const std::string before(feeds.before, 'f');
    dos_write_text(copy, reinterpret_cast<const unsigned char*>(before.data()), before.size());
    // The whole text goes in one call, so a search by words has full words to work on; a call per
    // line would seldom show it two line feeds at once.
    dos_write_lf_text(copy, reinterpret_cast<const unsigned char*>(feeds.text.data()),
                      feeds.text.size());
    EXPECT_EQ(0, dos_close(copy));
    // The expected text is built one character at a time by the plain rule, independently of how
    // the layer searches for line feeds.
    std::string expected = before;
    for (char c : feeds.text)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(read_file(tree.host("c/work/feeds.txt")) == expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformFilesFeeds, testing::ValuesIn(FEEDS_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST_F(PlatformFiles, AFailedWriteFailsTheClose)
{
    // A file size limit makes the host refuse the write, as a full disk does.
    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays, since a process without privileges could
    // not raise it again afterwards.
    limit.rlim_cur = 1000;
    // The signal's default action would end the test program at the first write past the limit;
    // ignored, it lets the write return an error, which is what the layer has to notice.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    int result = write_dos("full.txt", std::string(5000, 'x'));
    // Both are put back before any check, so that a report written by googletest is not cut by the
    // limit. The limit goes first: with the signal restored while it still held, a write past it
    // could end the process.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, SIG_DFL);
    // It is -1 and not -2: creating the empty file is within the limit, and only the 5000 bytes
    // are not.
    EXPECT_EQ(-1, result);
    EXPECT_EQ(0, write_dos("fits.txt", std::string(500, 'x')));
}

TEST_F(PlatformFiles, ReadOnlyFilesAreNeitherRewrittenNorDeleted)
{
    write_file(tree.host("c/work/ro.def"), "kept");
    // The host alone would not refuse everything here: deleting needs write permission on the
    // directory, not on the file, and root is not held back by these bits. The layer has to look
    // at them itself for both calls to fail.
    ASSERT_EQ(0, chmod(tree.host("c/work/ro.def").c_str(), 0444));
    EXPECT_EQ(-2, write_dos("RO.DEF", "lost"));
    EXPECT_EQ(-1, dos_delete("ro.def"));
    EXPECT_EQ("kept", read_file(tree.host("c/work/ro.def")));
    EXPECT_EQ("kept", read_dos("ro.def"));
}

TEST_F(PlatformFiles, DeleteAndRenameFollowDosRules)
{
    EXPECT_EQ(0, dos_delete("EXACT.TXT"));
    EXPECT_FALSE(file_exists(tree.host("c/work/Exact.txt")));
    EXPECT_EQ(-1, dos_delete("EXACT.TXT"));
    EXPECT_EQ(-1, dos_delete("designs"));

    // The host's own rename would replace an existing file without a word, and by exact spelling
    // MIXED.txt does not even exist. The layer must find MIXED.TXT and refuse; the three texts
    // read at the end show that none of the files was lost.
    EXPECT_EQ(-1, dos_rename("mixed.txt", "MIXED.txt")) << "the new name exists in another case";
    EXPECT_EQ(-1, dos_rename("mixed.txt", "D:\\moved.txt")) << "another drive";
    EXPECT_EQ(-1, dos_rename("absent.txt", "new.txt"));
    EXPECT_EQ(0, dos_rename("DESIGNS\\PART.DEF", "designs\\Whole.def"));
    EXPECT_EQ("Whole.def", list_dir(tree.host("c/work/Designs")));
    EXPECT_EQ("part", read_dos("designs\\whole.def"));
    EXPECT_EQ("upper,title,lower", read_file(tree.host("c/work/MIXED.TXT")) + "," +
                                       read_file(tree.host("c/work/Mixed.txt")) + "," +
                                       read_file(tree.host("c/work/mixed.txt")));
}

// ---- The safe replacement of a file ----

mode_t mode_of(const std::string& path)
{
    // Follows a link to its target, and gives 0 when there is no such file. The mask keeps the
    // set-id and sticky bits as well as the permissions.
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// Writes `text` into a copy replacing `final_name` (the file read from it,
// or nothing when it cannot be read) and commits it; -2 when the copy
// cannot be made.
int replace_dos(const char* temp_name, const char* final_name, const std::string& text)
{
    // Opened before the copy is made and held open through the commit, which is given the file the
    // new text was made from; null stands for a file that is new or cannot be read. It is still
    // the caller's to close afterwards, whereas the commit ends the copy, whether it succeeds or
    // not.
    DosFile* old = dos_open_read(final_name);
    DosFile* temp = dos_create_temporary(temp_name, final_name);
    int result = -2;
    if (temp != nullptr) {
        for (char c : text)
            dos_write_char(temp, static_cast<unsigned char>(c));
        result = dos_commit_temporary(temp, final_name, old);
    }
    if (old != nullptr)
        dos_close(old);
    return result;
}

TEST_F(PlatformFiles, ReplacementPutsTheWholeCopyInPlaceKeepingModeAndSpelling)
{
    write_file(tree.host("c/work/TRELD.DEF"), "old\r\n");
    ASSERT_EQ(0, chmod(tree.host("c/work/TRELD.DEF").c_str(), 0640));
    DosFile* old = dos_open_read("treld.def");
    ASSERT_NE(nullptr, old);
    DosFile* temp = dos_create_temporary("temp.tmp", "treld.def");
    ASSERT_NE(nullptr, temp);
    for (char c : std::string("new\n"))
        dos_write_char(temp, c);
    EXPECT_EQ("old\r\n", read_file(tree.host("c/work/TRELD.DEF"))) << "untouched until the commit";
    EXPECT_TRUE(file_exists(tree.host("c/work/temp.tmp")));
    EXPECT_EQ(0, dos_commit_temporary(temp, "treld.def", old));
    dos_close(old);
    EXPECT_EQ("new\r\n", read_file(tree.host("c/work/TRELD.DEF")));
    EXPECT_EQ(0640u, mode_of(tree.host("c/work/TRELD.DEF")));
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
    // The commit names treld.def, but the existing TRELD.DEF is the file replaced. Renaming the
    // copy to the name as given would leave both here.
    EXPECT_FALSE(file_exists(tree.host("c/work/treld.def")));

    // With no file to replace, the new one takes the spelling given and the copy is made and
    // removed within the subdirectory; the listing shows that nothing else stays behind.
    EXPECT_EQ(0, replace_dos("designs\\temp.tmp", "designs\\treld.def", "made\n"));
    EXPECT_EQ("made\r\n", read_file(tree.host("c/work/Designs/treld.def")));
    EXPECT_EQ("Part.def,treld.def", list_dir(tree.host("c/work/Designs")));
}


TEST_F(PlatformFiles, ReplacementKeepsTheOwnerWhereItMay)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("only root can give a file to another user");
    const std::string path = tree.host("c/work/treld.def");
    write_file(path, "old\r\n");
    ASSERT_EQ(0, chown(path.c_str(), 65534, 65534));
    // The copy is made by root, so without a change of owner the replaced file would end up as
    // root's.
    EXPECT_EQ(0, replace_dos("temp.tmp", "treld.def", "new\n"));
    struct stat info;
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(65534u, info.st_uid);
    EXPECT_EQ(65534u, info.st_gid);
    EXPECT_EQ("new\r\n", read_file(path));

    // A new file is the writer's with the usual bits, whatever a copy left
    // behind by another run had.
    const std::string made = tree.host("c/work/made.def");
    const std::string left = tree.host("c/work/made.tmp");
    write_file(left, "left behind\r\n");
    ASSERT_EQ(0, chown(left.c_str(), 1234, 1234));
    ASSERT_EQ(0, chmod(left.c_str(), 0600));
    // The mask is set so that the usual bits come out the same wherever this runs: 0666 without
    // 022 is 0644. The leftover's owner 1234 and mode 0600 must not pass to the new file, though
    // it stood at the copy's name.
    mode_t mask = umask(022);
    EXPECT_EQ(0, replace_dos("made.tmp", "made.def", "new\n"));
    umask(mask);
    ASSERT_EQ(0, stat(made.c_str(), &info));
    EXPECT_EQ(0u, info.st_uid);
    EXPECT_EQ(0644u, info.st_mode & 07777);
    EXPECT_EQ("new\r\n", read_file(made));
}

TEST_F(PlatformFiles, AnotherUsersLeftoverCopyIsNotFilled)
{
    if (geteuid() != 0)
        SKIP_OR_FAIL("needs root to play two users");
    // Lets another user pass through the tree down to c/work; otherwise the child could fail
    // merely because it cannot reach the file, and the test would prove nothing.
    for (const char* dir : {"", "/c", "/c/work"})
        ASSERT_EQ(0, chmod((tree.root + dir).c_str(), 0755));
    make_dir(tree.host("c/work/shared"));
    // Writable by all with the sticky bit, as a shared temporary directory is: the child may make
    // files here but not remove those of others.
    ASSERT_EQ(0, chmod(tree.host("c/work/shared").c_str(), 01777));
    const std::string left = tree.host("c/work/shared/temp.tmp");
    write_file(left, "theirs\r\n");
    ASSERT_EQ(0, chown(left.c_str(), 1234, 1234));
    // Anyone may write to the leftover, so its mode does not stop the child from filling it; the
    // refusal has to rest on whose file it is.
    ASSERT_EQ(0, chmod(left.c_str(), 0666));
    // The change of user is made in a child because it cannot be undone, and the parent must stay
    // root for the rest of the program.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first: once the user is no longer root, setgid would be refused.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(SKIP_EXIT);
        DosFile* copy = dos_create_temporary("shared\\temp.tmp", "shared\\treld.def");
        // Leaves without running the test program's exit handlers or googletest's reporting a
        // second time; the result travels in the exit code alone.
        _exit(copy == nullptr ? 0 : 1);
    }
    int code = wait_exit_code(pid);
    if (code == SKIP_EXIT)
        SKIP_OR_FAIL("cannot take another user's identity here (needs root)");
    EXPECT_EQ(0, code) << "1: another user's copy was taken";
    EXPECT_EQ("theirs\r\n", read_file(left));
}

// What stands at temp.tmp before a copy is made there.
struct InTheWayCase {
    const char* what;
    void (*arrange)(const DosTree&);
};

// Each case would do its own harm if temp.tmp were simply opened and emptied. The link and the
// hard link would empty c/victim, and the dangling link would make c/nowhere. The read-only file
// could still be opened by root, so its mode has to be looked at.
const InTheWayCase IN_THE_WAY_CASES[] = {
    {"a symbolic link at temp.tmp",
     [](const DosTree& t) { EXPECT_EQ(0, symlink(t.host("c/victim").c_str(), t.host("c/work/temp.tmp").c_str())); }},
    {"a dangling symbolic link at temp.tmp",
     [](const DosTree& t) { EXPECT_EQ(0, symlink(t.host("c/nowhere").c_str(), t.host("c/work/temp.tmp").c_str())); }},
    {"a hard link at temp.tmp",
     [](const DosTree& t) { EXPECT_EQ(0, link(t.host("c/victim").c_str(), t.host("c/work/temp.tmp").c_str())); }},
    {"a read-only temp.tmp",
     [](const DosTree& t) {
         write_file(t.host("c/work/temp.tmp"), "ro");
         EXPECT_EQ(0, chmod(t.host("c/work/temp.tmp").c_str(), 0444));
     }},
    {"a directory at temp.tmp", [](const DosTree& t) { make_dir(t.host("c/work/temp.tmp")); }},
};

class ReplacementRefuses : public PlatformFiles, public testing::WithParamInterface<InTheWayCase> {};

TEST_P(ReplacementRefuses, WhatItMustNotTouch)
{
    const InTheWayCase& c = GetParam();
    write_file(tree.host("c/work/treld.def"), "old");
    write_file(tree.host("c/victim"), "victim");
    c.arrange(tree);
    // A refusal is a null pointer with nothing changed. The checks after it run for every case, so
    // harm done through one kind of obstacle shows whichever case it came from.
    EXPECT_EQ(nullptr, dos_create_temporary("temp.tmp", "treld.def")) << c.what;
    EXPECT_EQ("victim", read_file(tree.host("c/victim"))) << c.what;
    EXPECT_EQ("old", read_file(tree.host("c/work/treld.def"))) << c.what;
    EXPECT_FALSE(file_exists(tree.host("c/nowhere"))) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, ReplacementRefuses, testing::ValuesIn(IN_THE_WAY_CASES),
                         [](const auto& param) { return case_name(param.param.what); });

TEST_F(PlatformFiles, ACopyThatAnotherProcessIsWritingIsNeitherEmptiedNorTaken)
{
    write_file(tree.host("c/work/temp.tmp"), "theirs");
    int fd = open(tree.host("c/work/temp.tmp").c_str(), O_RDWR);
    ASSERT_LE(0, fd);
    // The lock belongs to this opening of the file, so it shuts out a second opening even within
    // one process, and the test needs no real second process.
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    EXPECT_EQ(nullptr, dos_create_temporary("temp.tmp", "treld.def"));
    // Shows the order needed: the lock must be won before the file is emptied. Emptying it on
    // opening would lose the other writer's text even though the copy is then refused.
    EXPECT_EQ("theirs", read_file(tree.host("c/work/temp.tmp")));
    // Closing the descriptor gives up the lock, as the end of the writer's process would. The file
    // stays, and the next copy may take it.
    close(fd);
    // Left behind once its writer has gone, it is emptied and reused.
    EXPECT_EQ(0, replace_dos("TEMP.TMP", "treld.def", "mine\n"));
    EXPECT_EQ("mine\r\n", read_file(tree.host("c/work/treld.def")));
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
}

TEST_F(PlatformFiles, AFailedCommitLeavesTheFinalFileAndRemovesTheCopy)
{
    write_file(tree.host("c/work/treld.def"), "read-only");
    ASSERT_EQ(0, chmod(tree.host("c/work/treld.def").c_str(), 0444));
    // It is -1 and not -2: the copy was made and filled, and the commit refused it. The host's
    // rename would have replaced the read-only file, since it asks for permission on the directory
    // only.
    EXPECT_EQ(-1, replace_dos("temp.tmp", "treld.def", "new\n"));
    EXPECT_EQ("read-only", read_file(tree.host("c/work/treld.def")));
    EXPECT_EQ(0444u, mode_of(tree.host("c/work/treld.def")));
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));

    // A directory in the final file's place: no copy is made for it.
    make_dir(tree.host("c/work/dir.def"));
    write_file(tree.host("c/work/dir.def/inside"), "inside");
    EXPECT_EQ(-2, replace_dos("temp.tmp", "dir.def", "new\n"));
    EXPECT_EQ("inside", list_dir(tree.host("c/work/dir.def")));
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));

    // A copy closed without a commit is not left behind.
    DosFile* temp = dos_create_temporary("temp.tmp", "other.def");
    ASSERT_NE(nullptr, temp);
    dos_close(temp);
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
    EXPECT_FALSE(file_exists(tree.host("c/work/other.def")));
}

TEST_F(PlatformFiles, AFinalFileThatIsALinkKeepsBeingOne)
{
    make_dir(tree.host("c/shared"));
    write_file(tree.host("c/shared/real.def"), "old");
    ASSERT_EQ(0, chmod(tree.host("c/shared/real.def").c_str(), 0600));
    ASSERT_EQ(0, symlink("../shared/real.def", tree.host("c/work/treld.def").c_str()));
    DosFile* old = dos_open_read("TRELD.DEF");
    ASSERT_NE(nullptr, old);
    DosFile* temp = dos_create_temporary("temp.tmp", "TRELD.DEF");
    ASSERT_NE(nullptr, temp);
    // A rename works only within one file system, and the link may lead to another; beside the
    // target, the copy can be put in place in one step and the link is left alone.
    EXPECT_TRUE(file_exists(tree.host("c/shared/temp.tmp"))) << "the copy lies beside the target";
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
    dos_write_char(temp, 'n');
    ASSERT_EQ(0, dos_commit_temporary(temp, "TRELD.DEF", old));
    dos_close(old);
    char target[256] = {};
    // readlink adds no terminating zero. The array starts out zeroed and its last byte is kept
    // back from the call, so the text ends properly for the comparison below.
    ASSERT_LT(0, readlink(tree.host("c/work/treld.def").c_str(), target, sizeof target - 1));
    EXPECT_STREQ("../shared/real.def", target);
    EXPECT_EQ("n", read_file(tree.host("c/shared/real.def")));
    EXPECT_EQ(0600u, mode_of(tree.host("c/shared/real.def")));
    EXPECT_EQ("real.def", list_dir(tree.host("c/shared")));

    // A link that leads nowhere is never used to make a file where it points.
    ASSERT_EQ(0, symlink("../shared/new.def", tree.host("c/work/dangling.def").c_str()));
    // The -2 shows that the refusal comes when the copy is asked for, before anything is written;
    // the checks that follow find no new file on either side of the link.
    EXPECT_EQ(-2, replace_dos("temp.tmp", "dangling.def", "made"));
    EXPECT_FALSE(file_exists(tree.host("c/shared/new.def")));
    EXPECT_EQ("real.def", list_dir(tree.host("c/shared")));
    EXPECT_FALSE(file_exists(tree.host("c/work/temp.tmp")));
}

}  // namespace
