/* Keeps N idle processes on the machine: forks them, each waiting in
 * pause(), writes "ready" on standard output, and once standard input ends
 * kills and reaps them all.
 * Usage: bench_idle_processes N */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    long count = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    pid_t* pids = calloc(count > 0 ? (size_t)count : 1, sizeof *pids);
    if (pids == NULL)
        return 1;
    long made = 0;
    for (; made < count; ++made) {
        pid_t pid = fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            for (;;)
                pause();
        }
        pids[made] = pid;
    }
    printf(made == count ? "ready\n" : "only %ld\n", made);
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    for (long k = 0; k < made; ++k)
        kill(pids[k], SIGKILL);
    while (wait(NULL) > 0) {
    }
    return made == count ? 0 : 1;
}
