// The real treld-start binary on a pseudo-terminal of its own, and the
// package it runs in, for the tests that drive the binary as a user would.
#pragma once

#include "tests/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The package of the real-terminal tests: C:\TRELD with the main program,
// a logo that prints a line and ends, the template; D:\DESIGNS with its
// definition file; the working directory C:\WORK.
struct Package {
    DosTree tree;
    Package()
    {
        make_dir(tree.host("c/TRELD"));
        make_dir(tree.host("c/WORK"));
        make_dir(tree.host("d/DESIGNS"));
        write_file(tree.host("c/TRELD/TRELD1.EXE"), "");
        write_file(tree.host("c/TRELD/LOGO.EXE"), "#!/bin/sh\necho LOGO-WAS-HERE\n");
        chmod(tree.host("c/TRELD/LOGO.EXE").c_str(), 0755);
        write_file(tree.host("c/TRELD/treld.def"), TEMPLATE);
        write_file(design_def(), DESIGN_OLD);
    }
    std::string design_def() const { return tree.host("d/DESIGNS/treld.def"); }
    std::string work_def() const { return tree.host("c/WORK/treld.def"); }
    static constexpr const char* TEMPLATE =
        "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n";
    static constexpr const char* DESIGN_OLD =
        "X=1\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\nOLDNAME\r\n";
};

// The design directory's and the working directory's files after a
// confirmed form with name `name`.
inline std::string design_new(const std::string& name)
{
    return "X=1\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\n" + name + "\r\n";
}

inline std::string work_new(const std::string& name)
{
    return "@GRID\r\n25\r\n@USER PATH NAME\r\nD:\\DESIGNS\\\r\n@USER DESIGN NAME\r\n" + name + "\r\n";
}

// treld-start on a pseudo-terminal of its own, as the controlling terminal
// of a new session. The test keeps the terminal's slave side open, so that
// its modes can be read after the launcher has ended.
class Launcher {
public:
    // `prefix` comes before the binary on the command line (setpriv and its
    // options, for one); the assignments of `extra_env` are added to the
    // environment, or replace a variable's value; `binary` is the program
    // run.
    Launcher(const Package& package, int rows = 25, int columns = 80,
             const std::vector<std::string>& prefix = {},
             const std::vector<std::string>& extra_env = {},
             const std::string& binary = TRELD_START_BINARY)
    {
        // Neither side may reach a launcher but as its terminal, or closing
        // them would not hang it up.
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            return;
        std::string slave_name = ptsname(master_);
        struct winsize size = {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        ioctl(master_, TIOCSWINSZ, &size);
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        tcgetattr(slave_, &before_);
        std::vector<std::string> env = {
            "DOS_DRIVE_C=" + package.tree.host("c"), "DOS_DRIVE_D=" + package.tree.host("d"),
            "DOS_PATH=C:\\TRELD", "LC_ALL=C.UTF-8", "TERM=xterm", "PATH=/usr/bin:/bin"};
        for (const std::string& assignment : extra_env) {
            std::string prefix_of = assignment.substr(0, assignment.find('=') + 1);
            env.erase(std::remove_if(env.begin(), env.end(),
                                     [&](const std::string& e) { return e.rfind(prefix_of, 0) == 0; }),
                      env.end());
            env.push_back(assignment);
        }
        std::string work = package.tree.host("c/WORK");
        pid_ = fork();
        if (pid_ == 0)
            run_child(slave_name, work, env, prefix, binary);
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Launcher()
    {
        if (pid_ > 0 && !ended_) {
            // The whole session the child leads, so that a program it runs
            // (under strace, say) goes too.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        hang_up();
    }
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    const struct termios& modes_before() const { return before_; }
    int slave() const { return slave_; }

    // Reads what the launcher sent, for at most `ms` milliseconds.
    void pump(int ms)
    {
        long long end = now_ms() + ms;
        do {
            struct pollfd ready = {master_, POLLIN, 0};
            long long left = end - now_ms();
            if (poll(&ready, 1, static_cast<int>(left > 0 ? left : 0)) <= 0)
                return;
            char chunk[4096];
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                return;
            output_.append(chunk, static_cast<size_t>(n));
        } while (now_ms() < end);
    }

    // Waits until the output from `from` on holds `text`, at most
    // wait_limit_ms().
    bool wait_for(const std::string& text, size_t from = 0)
    {
        long long end = now_ms() + wait_limit_ms();
        while (output_.find(text, from) == std::string::npos) {
            if (now_ms() > end)
                return false;
            pump(20);
        }
        return true;
    }

    void send(const std::string& bytes)
    {
        ssize_t ignored = write(master_, bytes.data(), bytes.size());
        (void)ignored;
    }

    // Waits, at most wait_limit_ms(), until the launcher has read every byte
    // sent to it: its terminal's input queue is empty (a poll also brings in
    // what was written and not yet passed to the queue).
    bool wait_input_taken()
    {
        long long end = now_ms() + wait_limit_ms();
        for (;;) {
            struct pollfd ready = {slave_, POLLIN, 0};
            int queued = 1;
            if (poll(&ready, 1, 0) == 0 && ioctl(slave_, FIONREAD, &queued) == 0 && queued == 0)
                return true;
            if (now_ms() > end)
                return false;
            pump(5);
        }
    }

    // The launcher's state letter from /proc (R running, S sleeping, Z ended
    // and not yet waited for), or '?' when there is none.
    char state() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t end = text.rfind(')');
        return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
    }

    // Reads output until the launcher has sent more than `from` bytes and
    // waits again (or has ended), at most wait_limit_ms().
    bool wait_step_done(size_t from)
    {
        long long end = now_ms() + wait_limit_ms();
        for (;;) {
            pump(5);
            char now = state();
            if (output_.size() > from && (now == 'S' || now == 'Z'))
                return true;
            if (now_ms() > end)
                return false;
        }
    }

    // The write calls the launcher has made (it may have ended, not yet
    // waited for); -1 when /proc does not tell.
    long write_calls() const
    {
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        std::string name;
        long value = 0;
        while (io >> name >> value)
            if (name == "syscw:")
                return value;
        return -1;
    }

    // Waits for the launcher to end, reading its output meanwhile; its
    // exit status, 128 + signal when killed, or -1 when it is still running
    // after `ms` milliseconds.
    int wait_exit(long long ms = wait_limit_ms())
    {
        long long end = now_ms() + ms;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                pump(0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (now_ms() > end)
                return -1;
            if (master_ >= 0)
                pump(10);
            else
                usleep(10000);
        }
    }

    // Waits for the launcher to end or for `text` to show after `from`:
    // the exit status, or -1 when the text came first (or neither within
    // wait_limit_ms()).
    int wait_exit_or(const std::string& text, size_t from)
    {
        long long end = now_ms() + wait_limit_ms();
        while (now_ms() < end) {
            int status = wait_exit(0);
            if (status != -1)
                return status;
            if (output_.find(text, from) != std::string::npos)
                return -1;
            pump(10);
        }
        return -1;
    }

    // Closes both sides of the terminal: the launcher's terminal hangs up.
    void hang_up()
    {
        if (slave_ >= 0)
            close(slave_);
        if (master_ >= 0)
            close(master_);
        slave_ = master_ = -1;
    }

private:
    [[noreturn]] static void run_child(const std::string& slave_name, const std::string& work,
                                       const std::vector<std::string>& env,
                                       const std::vector<std::string>& prefix,
                                       const std::string& binary)
    {
        // The launcher starts with every signal at its default and none
        // blocked, whatever the test was started with (a shell without job
        // control starts a background command with SIGINT and SIGQUIT
        // ignored); a test that wants one ignored says so in `prefix`.
        for (int number = 1; number < NSIG; ++number)
            signal(number, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setsid();
        int tty = open(slave_name.c_str(), O_RDWR);  // becomes the controlling terminal
        if (tty < 0 || chdir(work.c_str()) != 0)
            _exit(120);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        std::vector<char*> envp;
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& word : prefix)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(const_cast<char*>(binary.c_str()));
        argv.push_back(nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }

    int master_ = -1;
    int slave_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    struct termios before_ = {};
    std::string output_;
};

// The process that `parent` (strace) runs: its first child.
inline pid_t child_of(pid_t parent)
{
    std::string children = read_file("/proc/" + std::to_string(parent) + "/task/" +
                                      std::to_string(parent) + "/children");
    return children == "<missing>" ? 0 : static_cast<pid_t>(atol(children.c_str()));
}

// Waits, at most wait_limit_ms(), until host file `path` holds at least
// `bytes` bytes and the program that strace `tracer` runs is held at the
// entry of system call `call` (the number /proc shows while it is stopped
// there).
inline bool wait_until_held(pid_t tracer, long call, const std::string& path, off_t bytes)
{
    long long end = now_ms() + wait_limit_ms();
    struct stat info;
    while (now_ms() < end) {
        pid_t traced = child_of(tracer);
        std::string at = traced > 0 ? read_file("/proc/" + std::to_string(traced) + "/syscall") : "";
        if (stat(path.c_str(), &info) == 0 && info.st_size >= bytes && at != "<missing>" &&
            !at.empty() && atol(at.c_str()) == call)
            return true;
        usleep(1000);
    }
    return false;
}

inline constexpr char FORM_READY[] = "Press <ESC> to EXIT";

// A copy of the binary in the package tree, which any user may run wherever
// the build lies (a build under /root is closed to nobody).
inline std::string binary_for_anybody(const Package& package)
{
    const std::string copy = package.tree.host("treld-start");
    write_file(copy, read_file(TRELD_START_BINARY));
    chmod(copy.c_str(), 0755);
    return copy;
}

// The command line that runs the binary as the ordinary user nobody.
inline const std::vector<std::string> AS_NOBODY = {"/usr/bin/setpriv", "--reuid=65534",
                                                   "--regid=65534", "--clear-groups"};
