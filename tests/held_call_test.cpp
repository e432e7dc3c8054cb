// Every call of a rewrite, from the creation of its copy to the rename,
// held in turn while another program acts on the copy: writes into
// temp.tmp, appends to it, replaces it, or gives it a second name (and
// writes through that name once the run has ended). The real binary runs
// under strace, which holds it at the entry of one call (delay_enter); the
// act is proven to have come while it was held by strace's own times of
// the calls around it, so no outcome rests on timing. Only the last calls
// before the rename may let the other program's bytes into treld.def: the
// read-back's last read, the few calls after it, and the rename.
#include "tests/pty_launcher.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The bytes that the other program writes, found in treld.def afterwards
// wherever they landed.
const std::string THEIRS = "THEIR 20 BYTES HERE\n";
const char CONFIRM[] = "D:\r\\DESIGNS\\\rNEW\r";
// Calls that the read-back's last read may be followed by before the rename.
const int CALLS_AFTER_THE_PROOF = 3;
// The hold, in microseconds, and how many times a run is made again when
// the act was not proven to fall in it (each time with a hold four times
// as long) or the hold met another call than the one meant.
const long FIRST_HOLD_US = 250000;
const int ATTEMPTS = 4;
// How long the program is seen in the same call before the act.
const long long STEADY_MS = 3;

// A design file of about 200 KiB: its copy takes several writes, and its
// read-back several reads.
std::string design_file()
{
    std::string text;
    for (int line = 0; text.size() < 200 * 1024; ++line)
        text += "SETTING " + std::to_string(line) + " of the package's other lines\r\n";
    return text + Package::DESIGN_OLD;
}

// One call of a record written by strace -n -y -ttt -T: its number, name
// and the whole line, with its entry time and its time in the call in
// seconds.
struct TracedCall {
    long number = 0;
    std::string name;
    double entry = 0;
    double duration = 0;
    bool delayed = false;
    std::string line;
};

std::vector<TracedCall> parse_trace(const std::string& trace)
{
    std::vector<TracedCall> calls;
    for (const std::string& line : lines_of(trace)) {
        TracedCall call;
        call.line = line;
        char* rest = nullptr;
        call.entry = std::strtod(line.c_str(), &rest);
        size_t bracket = line.find('[');
        size_t paren = line.find('(');
        if (bracket == std::string::npos || paren == std::string::npos || bracket > paren)
            continue;
        call.number = std::atol(line.c_str() + bracket + 1);
        size_t name_at = line.find(']', bracket) + 2;
        call.name = line.substr(name_at, paren - name_at);
        call.delayed = line.find("(DELAYED)") != std::string::npos;
        size_t took = line.rfind(" <");
        if (took != std::string::npos)
            call.duration = std::atof(line.c_str() + took + 2);
        calls.push_back(call);
    }
    return calls;
}

// Whether `call` is the creation of the design directory's copy, the
// first call of the sweep.
bool creates_the_copy(const TracedCall& call)
{
    return call.name == "openat" && call.line.find("\"temp.tmp\"") != std::string::npos &&
           call.line.find("O_CREAT") != std::string::npos &&
           call.line.find("/d/DESIGNS/temp.tmp>") != std::string::npos;
}

bool renames_the_copy(const TracedCall& call)
{
    return call.name.rfind("rename", 0) == 0 && call.line.find("\"temp.tmp\"") != std::string::npos;
}

bool reads_the_copy(const TracedCall& call)
{
    return (call.name == "read" || call.name == "pread64" || call.name == "preadv") &&
           call.line.find("/d/DESIGNS/temp.tmp>") != std::string::npos;
}

// The calls of the design directory's rewrite, from the creation of its
// copy to its rename, with the place of each among the calls of its name
// from that creation on, and the index of the read-back's last read.
struct Window {
    std::vector<TracedCall> calls;
    std::vector<int> place;
    std::map<std::string, int> before;  // calls of each name before the window
    int last_read = -1;
};

Window find_window(const std::vector<TracedCall>& trace)
{
    Window window;
    std::map<std::string, int> seen;
    bool inside = false;
    for (const TracedCall& call : trace) {
        if (!inside && creates_the_copy(call) && call.line.find(" = -1 ") == std::string::npos) {
            inside = true;
            window.before = seen;
            seen.clear();
        }
        if (inside) {
            window.place.push_back(seen[call.name]);
            window.calls.push_back(call);
            if (reads_the_copy(call))
                window.last_read = static_cast<int>(window.calls.size()) - 1;
            if (renames_the_copy(call))
                break;
        }
        ++seen[call.name];
    }
    return window;
}

// What another program does to the copy while the rewrite is held. Each
// act gives whether there was a copy to act on.
struct Act {
    const char* what;
    bool (*act)(const std::string& temp);
    // After the run: what the other program does through what it kept.
    void (*after)(const std::string& temp);
};

bool write_into(const std::string& temp)
{
    int fd = open(temp.c_str(), O_WRONLY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ssize_t written = pwrite(fd, THEIRS.data(), THEIRS.size(), 0);
    close(fd);
    return written == static_cast<ssize_t>(THEIRS.size());
}

bool append_to(const std::string& temp)
{
    int fd = open(temp.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
    if (fd < 0)
        return false;
    ssize_t written = write(fd, THEIRS.data(), THEIRS.size());
    close(fd);
    return written == static_cast<ssize_t>(THEIRS.size());
}

bool replace(const std::string& temp)
{
    struct stat info;
    if (lstat(temp.c_str(), &info) != 0)
        return false;
    write_file(temp + ".theirs", THEIRS);
    return rename((temp + ".theirs").c_str(), temp.c_str()) == 0;
}

std::string their_link(const std::string& temp)
{
    return temp.substr(0, temp.rfind('/')) + "/their.link";
}

bool hard_link(const std::string& temp)
{
    return link(temp.c_str(), their_link(temp).c_str()) == 0;
}

void nothing_after(const std::string&) {}

void write_through_link(const std::string& temp)
{
    write_into(their_link(temp));
}

const Act ACTS[] = {
    {"writes into temp.tmp", write_into, nothing_after},
    {"appends to temp.tmp", append_to, nothing_after},
    {"replaces temp.tmp", replace, nothing_after},
    {"hard-links temp.tmp, then writes through the link", hard_link, write_through_link},
};

void PrintTo(const Act& act, std::ostream* out)
{
    *out << act.what;
}

double realtime_now()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// /proc's line for the call that process `pid` is in ("NR ARG1 ... SP PC"),
// or "" when it is running or gone.
std::string syscall_line(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return text == "<missing>" ? "" : text;
}

// Whether /proc's line shows the program in call `number`.
bool at_call(const std::string& line, long number)
{
    char* rest = nullptr;
    long shown = std::strtol(line.c_str(), &rest, 10);
    return !line.empty() && rest != line.c_str() && *rest == ' ' && shown == number;
}

// The command line that runs the binary without address-space
// randomisation (so that a run makes the calls of the one recorded) under
// strace with `options`.
std::vector<std::string> under_strace(const std::vector<std::string>& options)
{
    struct utsname host;
    uname(&host);
    std::vector<std::string> prefix = {find_program("setarch"), host.machine, "-R",
                                       find_program("strace"), "-qq", "-n", "-y", "-ttt", "-T"};
    prefix.insert(prefix.end(), options.begin(), options.end());
    return prefix;
}

// Takes a failure shown on the status line away and leaves the form; the
// exit status, or -1 when the run does not end.
int finish(Launcher& launcher, size_t mark)
{
    int status = launcher.wait_exit_or("Bad path name Press any key", mark);
    if (status != -1)
        return status;
    launcher.send(" ");
    launcher.pump(50);
    launcher.send("\x1b");
    return launcher.wait_exit();
}

std::string temporary_file()
{
    char name[] = "/tmp/treld-held-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0)
        close(fd);
    return name;
}

// The recorded run: its trace and the new bytes of the design file.
struct Recorded {
    std::vector<TracedCall> trace;
    std::string old_bytes;
    std::string new_bytes;
};

Recorded record_run()
{
    Recorded recorded;
    Package package;
    recorded.old_bytes = design_file();
    write_file(package.design_def(), recorded.old_bytes);
    const std::string trace = temporary_file();
    {
        Launcher launcher(package, 25, 80, under_strace({"-o", trace}));
        if (launcher.started() && launcher.wait_for(FORM_READY)) {
            size_t mark = launcher.output().size();
            launcher.send(CONFIRM);
            finish(launcher, mark);
        }
    }
    recorded.trace = parse_trace(read_file(trace));
    unlink(trace.c_str());
    recorded.new_bytes = read_file(package.design_def());
    return recorded;
}

// One run with call `index` of the window held while `act` is done: a line
// "OUTCOME INDEX ATTEMPTS DETAIL", the outcome one of FOREIGN (their
// bytes in treld.def), OLD, NEW, NOCOPY (no copy to act on at that call)
// and FAULT (anything else: the detail says what).
std::string held_run(const Recorded& recorded, const Window& window, size_t index, const Act& act)
{
    const TracedCall& call = window.calls[index];
    const int place = window.place[index];
    long when = window.before.count(call.name) ? window.before.at(call.name) : 0;
    when += place + 1;
    long hold = FIRST_HOLD_US;
    std::string why = "no attempt";
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        Package package;
        write_file(package.design_def(), recorded.old_bytes);
        const std::string temp = package.tree.host("d/DESIGNS/temp.tmp");
        const std::string trace = temporary_file();
        bool acted = false;
        double act_start = 0, act_end = 0;
        int status;
        {
            std::string traced = call.name == "openat" ? "openat" : call.name + ",openat";
            Launcher launcher(package, 25, 80,
                              under_strace({"-o", trace, "-e", "trace=" + traced, "-e",
                                            "inject=" + call.name + ":delay_enter=" +
                                                std::to_string(hold) + ":when=" + std::to_string(when)}));
            if (!launcher.started() || !launcher.wait_for(FORM_READY))
                return "FAULT " + std::to_string(index) + " 0 no form\n";
            size_t mark = launcher.output().size();
            launcher.send(CONFIRM);
            long long end = now_ms() + wait_limit_ms();
            status = -1;
            std::string steady;
            long long steady_since = 0;
            while (now_ms() < end && (status = launcher.wait_exit(0)) == -1) {
                // A call that strace lets through at once is left within
                // microseconds; one seen unchanged for STEADY_MS is most
                // likely the held one (the times in the trace decide).
                pid_t traced_pid = child_of(launcher.pid());
                std::string line = traced_pid > 0 ? syscall_line(traced_pid) : "";
                if (!at_call(line, call.number)) {
                    steady.clear();
                } else if (line != steady) {
                    steady = line;
                    steady_since = now_ms();
                } else if (now_ms() - steady_since >= STEADY_MS) {
                    act_start = realtime_now();
                    acted = act.act(temp);
                    act_end = realtime_now();
                    break;
                }
                usleep(200);
            }
            if (status == -1)
                status = finish(launcher, mark);
        }
        act.after(temp);
        std::vector<TracedCall> held = parse_trace(read_file(trace));
        unlink(trace.c_str());
        // The held call must be the one meant: the same place among the
        // calls of its name from the copy's creation on.
        int seen = -1, before = 0, found = -1;
        double previous_end = 0, held_entry = 0;
        for (size_t i = 0; i < held.size(); ++i) {
            if (seen < 0 && creates_the_copy(held[i]) && held[i].line.find(" = -1 ") == std::string::npos)
                seen = 0;
            bool same_name = held[i].name == call.name;
            if (held[i].delayed && same_name) {
                found = seen;
                held_entry = held[i].entry;
                previous_end = i > 0 ? held[i - 1].entry + held[i - 1].duration : 0;
                break;
            }
            if (same_name)
                seen < 0 ? ++before : ++seen;
        }
        if (found != place) {
            // Calls before the window (reads of the terminal) came in
            // another number: count again from this run's.
            why = "held " + call.name + " " + std::to_string(found) + " of the window, not " +
                  std::to_string(place);
            when = before + place + 1;
            continue;
        }
        // The act came after the call before the held one had ended, and
        // ended before the hold did: the held call had not yet been made.
        bool proven = act_start > 0 && previous_end < act_start &&
                      act_end < held_entry + static_cast<double>(hold) / 1e6;
        if (!proven && act_start > 0) {
            why = "the act was not proven to fall in the hold";
            hold *= 4;
            continue;
        }
        if (!proven) {
            why = "the hold was never seen";
            hold *= 4;
            continue;
        }
        std::string head = std::to_string(index) + " " + std::to_string(attempt) + " ";
        const std::string now = read_file(package.design_def());
        if (status != 0)
            return "FAULT " + head + "exit status " + std::to_string(status) + "\n";
        if (!acted)
            return "NOCOPY " + head + "\n";
        if (now.find(THEIRS.substr(0, 12)) != std::string::npos)
            return "FOREIGN " + head + "\n";
        if (now == recorded.old_bytes)
            return "OLD " + head + "\n";
        if (now == recorded.new_bytes)
            return "NEW " + head + "\n";
        return "FAULT " + head + "treld.def holds " + std::to_string(now.size()) +
               " bytes, neither old, new nor theirs\n";
    }
    return "FAULT " + std::to_string(index) + " " + std::to_string(ATTEMPTS) + " " + why + "\n";
}

// The name of window call `index` and its place from the rename: "close
// (rename - 2)".
std::string call_label(const Window& window, size_t index)
{
    long from_rename = static_cast<long>(window.calls.size()) - 1 - static_cast<long>(index);
    return window.calls[index].name +
           (from_rename == 0 ? " (the rename)" : " (rename - " + std::to_string(from_rename) + ")");
}

class HeldCalls : public testing::TestWithParam<Act> {};

TEST_P(HeldCalls, OnlyTheLastCallsBeforeTheRenameLetAnotherProgramIn)
{
    ASSERT_NE(find_program("strace"), "") << "strace is missing (tests/run_all.sh installs it)";
    ASSERT_NE(find_program("setarch"), "") << "setarch is missing (tests/run_all.sh installs it)";
    const Act& act = GetParam();
    const Recorded recorded = record_run();
    ASSERT_NE(recorded.new_bytes, recorded.old_bytes) << "the recorded run rewrote nothing";
    const Window window = find_window(recorded.trace);
    ASSERT_GT(window.calls.size(), 2u) << "the record shows no creation of the copy and rename";
    ASSERT_TRUE(renames_the_copy(window.calls.back())) << "the record shows no rename of the copy";
    ASSERT_GE(window.last_read, 0) << "the record shows no read-back of the copy";
    const size_t rename_at = window.calls.size() - 1;
    EXPECT_LE(static_cast<int>(rename_at) - window.last_read - 1, CALLS_AFTER_THE_PROOF)
        << "calls between the read-back's last read and the rename";

    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const int workers = static_cast<int>(std::clamp(cores, 2L, 4L));
    const std::string lines = run_in_workers(window.calls.size(), workers, [&](size_t index) {
        return held_run(recorded, window, index, act);
    });

    // Each run's outcome, in the order of the calls.
    std::vector<std::string> outcome_of(window.calls.size());
    std::string faults;
    int retried = 0;
    for (const std::string& line : lines_of(lines)) {
        char outcome[16] = {};
        size_t index = 0;
        int attempts = 0;
        if (std::sscanf(line.c_str(), "%15s %zu %d", outcome, &index, &attempts) != 3 ||
            index >= window.calls.size() || !outcome_of[index].empty()) {
            faults += line + "\n";
            continue;
        }
        outcome_of[index] = outcome;
        retried += attempts > 1;
        if (outcome_of[index] == "FAULT")
            faults += call_label(window, index) + ": " + line + "\n";
    }
    std::map<std::string, int> outcomes;
    std::string foreign_early, foreign_late;
    int runs = 0;
    for (size_t index = 0; index < outcome_of.size(); ++index) {
        if (outcome_of[index].empty())
            continue;
        ++runs;
        ++outcomes[outcome_of[index]];
        if (outcome_of[index] != "FOREIGN")
            continue;
        if (static_cast<int>(index) < window.last_read)
            foreign_early += call_label(window, index) + "\n";
        else
            foreign_late += " " + call_label(window, index) + ";";
    }
    EXPECT_EQ(runs, static_cast<int>(window.calls.size())) << "a worker ended early";
    EXPECT_EQ(faults, "");
    EXPECT_EQ(foreign_early, "") << "their bytes were put in place while held at these calls, "
                                    "before the read-back's last read";
    RecordProperty("held_calls", static_cast<int>(window.calls.size()));
    RecordProperty("foreign_outcomes", outcomes["FOREIGN"]);
    std::printf("%s: %zu calls held in turn (the read-back's last read at rename - %zu); "
                "old file kept %d, new file %d, no copy to act on %d, their bytes in treld.def %d%s%s; "
                "%d runs made again\n",
                act.what, window.calls.size(), rename_at - static_cast<size_t>(window.last_read),
                outcomes["OLD"], outcomes["NEW"], outcomes["NOCOPY"], outcomes["FOREIGN"],
                foreign_late.empty() ? "" : ", at:", foreign_late.c_str(), retried);
}

INSTANTIATE_TEST_SUITE_P(Sweep, HeldCalls, testing::ValuesIn(ACTS),
                         [](const auto& param) { return case_name(param.param.what); });

}  // namespace
