// Times the search for the main program along PATH side by side with the
// same number of plain failed stat calls and with a bare listing of the same
// directories (each read to its end once with readdir: what any lookup that
// ignores case must at least do for a name that is not there), the three
// alternated in every round, and prints the range and median of each
// round's ratios.
//
// Usage: path_search ROUNDS HOST_DIRECTORY...  (run with DOS_PATH naming the
// same directories and the current directory on a mapped drive)
#include "deffile/deffile.h"
#include "shared/globals.h"
#include "tests/test_platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

enum { MAX_ROUNDS = 101, MAX_DIRECTORIES = 1000 };

static char probe_names[MAX_DIRECTORIES][4200];
static const char* directories[MAX_DIRECTORIES];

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

static double time_listings(int count)
{
    double start = now_us();
    for (int i = 0; i < count; ++i) {
        DIR* dir = opendir(directories[i]);
        if (dir == nullptr) {
            std::printf("unexpected: %s cannot be listed\n", directories[i]);
            continue;
        }
        while (readdir(dir) != nullptr) {
        }
        closedir(dir);
    }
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

static double median(double* values, int count)
{
    std::sort(values, values + count);
    return values[count / 2];
}

static void print_ratios(const char* what, double* ratios, int count)
{
    std::sort(ratios, ratios + count);
    std::printf("    search / %s: %.2f to %.2f (median %.2f)\n", what, ratios[0], ratios[count - 1],
                ratios[count / 2]);
}

int main(int argc, char** argv)
{
    if (argc < 3 || test_platform_begin() != 0) {
        std::fprintf(stderr, "usage: path_search ROUNDS HOST_DIRECTORY... (on a mapped drive)\n");
        return 2;
    }
    int rounds = std::max(1, std::min(std::atoi(argv[1]), static_cast<int>(MAX_ROUNDS)));
    int count = std::min(argc - 2, static_cast<int>(MAX_DIRECTORIES));
    for (int i = 0; i < count; ++i) {
        directories[i] = argv[i + 2];
        std::snprintf(probe_names[i], sizeof probe_names[i], "%s/TRELD1.EXE", argv[i + 2]);
    }
    double stats[MAX_ROUNDS], listings[MAX_ROUNDS], searches[MAX_ROUNDS];
    double to_stats[MAX_ROUNDS], to_listings[MAX_ROUNDS];
    // All three warm the same caches once before timing.
    time_search();
    time_stats(count);
    time_listings(count);
    for (int round = 0; round < rounds; ++round) {
        stats[round] = time_stats(count);
        listings[round] = time_listings(count);
        searches[round] = time_search();
        to_stats[round] = searches[round] / stats[round];
        to_listings[round] = searches[round] / listings[round];
    }
    std::printf("search of %d PATH entries: median %.0f us; %d failed stat calls: median %.0f us; "
                "listing of the %d directories: median %.0f us; %d rounds\n",
                count, median(searches, rounds), count, median(stats, rounds), count,
                median(listings, rounds), rounds);
    print_ratios("failed stat calls", to_stats, rounds);
    print_ratios("bare listing", to_listings, rounds);
    return 0;
}
