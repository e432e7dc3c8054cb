/* The least that a safe replacement of a file needs, to measure the rewrite
 * against: the file is read and written in 64 KiB blocks to a copy beside
 * it, the copy is synced and renamed over the file, and the directory is
 * synced so that the rename is durable. No text conversion, no lock, no
 * look at names.
 *
 * Usage: least_replace FILE   (FILE is replaced by a copy of itself) */
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char buffer[65536];

static int copy_all(int in, int out)
{
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0) {
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer + done, (size_t)(got - done));
            if (put <= 0)
                return -1;
            done += put;
        }
    }
    return got == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    char copy[4096], directory[4096];
    if (argc != 2 || strlen(argv[1]) + 5 > sizeof copy) {
        fprintf(stderr, "usage: least_replace FILE\n");
        return 2;
    }
    snprintf(copy, sizeof copy, "%s.new", argv[1]);
    snprintf(directory, sizeof directory, "%s", argv[1]);
    int in = open(argv[1], O_RDONLY);
    int out = open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0 || copy_all(in, out) != 0 || fsync(out) != 0 || close(out) != 0)
        return 1;
    close(in);
    int dir = open(dirname(directory), O_RDONLY | O_DIRECTORY);
    if (rename(copy, argv[1]) != 0 || dir < 0 || fsync(dir) != 0)
        return 1;
    close(dir);
    return 0;
}
