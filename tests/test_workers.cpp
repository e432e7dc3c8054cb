// The worker pool of the sweeps, which reports a failure of its own through
// GoogleTest's assertions; apart from test_support.cpp, which the fuzz
// targets build without GoogleTest.
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

std::string run_in_workers(size_t jobs, int workers, const std::function<std::string(size_t)>& job)
{
    // Only the workers hold the pipe's writing end, not the programs they
    // run, so that it ends when they do.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe for the workers' report";
        return "";
    }
    std::vector<pid_t> pids;
    for (int worker = 0; worker < workers; ++worker) {
        pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            for (size_t i = static_cast<size_t>(worker); i < jobs; i += static_cast<size_t>(workers)) {
                std::string text = job(i);
                ssize_t ignored = write(report[1], text.data(), text.size());
                (void)ignored;
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(report[1]);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(report[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(report[0]);
    for (pid_t pid : pids)
        EXPECT_EQ(wait_exit_code(pid), 0);
    return text;
}
