/* The least that a safe replacement of a file needs, to measure the rewrite
 * against: the file is read and written in 64 KiB blocks to a copy beside
 * it, the copy is synced and renamed over the file, and the directory is
 * synced so that the rename is durable. No text conversion, no lock, no
 * look at names.
 *
 * With --read-back it is also the least that proving the copy costs: a sum
 * of the bytes is kept while they are written, and after the sync the copy
 * is read back through its descriptor and summed again, its name must still
 * name it and its size must be the bytes written; only then is it renamed.
 * The sum is of 8-byte words in four lanes, as cheap as a sum that sees
 * every word can be.
 *
 * Usage: least_replace [--read-back] FILE   (FILE is replaced by a copy of itself) */
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { BLOCK = 65536 };

static unsigned char buffer[BLOCK];

struct sum {
    uint64_t lane[4];
    uint64_t bytes;
};

/* Adds `count` bytes at `bytes` (a multiple of 32 but for the last block) to
 * `sum`. */
static void sum_add(struct sum *sum, const unsigned char *bytes, size_t count)
{
    size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        uint64_t word[4];
        memcpy(word, bytes + i, sizeof word);
        sum->lane[0] += word[0];
        sum->lane[1] += word[1];
        sum->lane[2] += word[2];
        sum->lane[3] += word[3];
    }
    for (; i < count; ++i)
        sum->lane[i % 4] += bytes[i];
    sum->bytes += count;
}

static int same_sum(const struct sum *a, const struct sum *b)
{
    return memcmp(a, b, sizeof *a) == 0;
}

/* Copies `in` to `out`, adding what is written to `written` unless it is
 * null. */
static int copy_all(int in, int out, struct sum *written)
{
    ssize_t got;
    while ((got = read(in, buffer, sizeof buffer)) > 0) {
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, buffer + done, (size_t)(got - done));
            if (put <= 0)
                return -1;
            if (written != NULL)
                sum_add(written, buffer + done, (size_t)put);
            done += put;
        }
    }
    return got == 0 ? 0 : -1;
}

/* Whether the copy open on `out`, still named `name`, holds what was
 * written. */
static int proven(int out, const char *name, const struct sum *written)
{
    struct stat opened, named;
    if (fstat(out, &opened) != 0 || stat(name, &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || (uint64_t)opened.st_size != written->bytes)
        return 0;
    struct sum read_back = {{0}, 0};
    off_t at = 0;
    ssize_t got;
    while ((got = pread(out, buffer, sizeof buffer, at)) > 0) {
        sum_add(&read_back, buffer, (size_t)got);
        at += got;
    }
    return got == 0 && same_sum(&read_back, written);
}

int main(int argc, char **argv)
{
    int read_back = argc == 3 && strcmp(argv[1], "--read-back") == 0;
    const char *file = argv[argc - 1];
    char copy[4096], directory[4096];
    if ((argc != 2 && !read_back) || strlen(file) + 5 > sizeof copy) {
        fprintf(stderr, "usage: least_replace [--read-back] FILE\n");
        return 2;
    }
    snprintf(copy, sizeof copy, "%s.new", file);
    snprintf(directory, sizeof directory, "%s", file);
    struct sum written = {{0}, 0};
    int in = open(file, O_RDONLY);
    int out = open(copy, read_back ? O_RDWR | O_CREAT | O_TRUNC : O_WRONLY | O_CREAT | O_TRUNC,
                   0666);
    if (in < 0 || out < 0 || copy_all(in, out, read_back ? &written : NULL) != 0 || fsync(out) != 0)
        return 1;
    if (read_back && !proven(out, copy, &written))
        return 1;
    if (close(out) != 0)
        return 1;
    close(in);
    int dir = open(dirname(directory), O_RDONLY | O_DIRECTORY);
    if (rename(copy, file) != 0 || dir < 0 || fsync(dir) != 0)
        return 1;
    close(dir);
    return 0;
}
