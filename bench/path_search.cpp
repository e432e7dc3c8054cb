// Times the search for the main program along PATH against the same number
// of plain failed stat calls, alternating the two in one run, and prints the
// median of each and their ratio.
//
// Usage: path_search ROUNDS HOST_DIRECTORY...  (run with DOS_PATH naming the
// same directories and the current directory on a mapped drive)
#include "deffile/deffile.h"
#include "launcher/globals.h"
#include "platform/testing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

enum { MAX_ROUNDS = 101, MAX_DIRECTORIES = 1000 };

static char probe_names[MAX_DIRECTORIES][4200];

static double now_us()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static double time_stats(int count)
{
    double start = now_us();
    struct stat info;
    for (int i = 0; i < count; ++i)
        if (stat(probe_names[i], &info) == 0)
            std::printf("unexpected: %s exists\n", probe_names[i]);
    return now_us() - start;
}

static double time_search()
{
    double start = now_us();
    locate_main_program();
    double spent = now_us() - start;
    if (found_path_name[0] != '\0')
        std::printf("unexpected: found in %s\n", found_path_name);
    return spent;
}

int main(int argc, char** argv)
{
    if (argc < 3 || test_platform_begin() != 0) {
        std::fprintf(stderr, "usage: path_search ROUNDS HOST_DIRECTORY... (on a mapped drive)\n");
        return 2;
    }
    int rounds = std::min(std::atoi(argv[1]), static_cast<int>(MAX_ROUNDS));
    int count = std::min(argc - 2, static_cast<int>(MAX_DIRECTORIES));
    for (int i = 0; i < count; ++i)
        std::snprintf(probe_names[i], sizeof probe_names[i], "%s/TRELD1.EXE", argv[i + 2]);
    double stats[MAX_ROUNDS], searches[MAX_ROUNDS];
    time_search();  // both warm the same caches once before timing
    time_stats(count);
    for (int round = 0; round < rounds; ++round) {
        stats[round] = time_stats(count);
        searches[round] = time_search();
    }
    std::sort(stats, stats + rounds);
    std::sort(searches, searches + rounds);
    double stat_median = stats[rounds / 2], search_median = searches[rounds / 2];
    std::printf("%d failed stat calls: median %.0f us; search of %d PATH entries: median %.0f us; "
                "ratio %.1f\n",
                count, stat_median, count, search_median, search_median / stat_median);
    return 0;
}
