// Shared set-up of the fuzz targets: one scratch drive tree per process and
// whole-file helpers on it.
#pragma once

#include <cstddef>
#include <string>

// Makes, once per process, a scratch tree mapped as drive C: (under /dev/shm
// when it exists, so that file targets run in memory), with the directories
// WORK (the current directory) and TRELD, drive D: mapped to a directory
// that does not exist (a drive that is not ready), and begins the platform on
// the in-memory console with the launcher's critical-error handler. Returns
// the host path of the tree's root.
const std::string& fuzz_tree();

// Host path of `relative` below the tree's root.
std::string fuzz_host(const char* relative);

// Writes `size` bytes as the whole file. (read_file and file_exists of
// tests/test_support.h read them back.)
void fuzz_write_file(const std::string& path, const unsigned char* bytes, size_t size);
// Removes every file (not the directories) directly in host directory `dir`.
void fuzz_clear_files(const std::string& dir);

// Puts `text` into `buffer` of `size` bytes: zero-filled first, then at most
// size - 1 bytes of it.
void fuzz_set_string(char* buffer, size_t size, const std::string& text);

// Length of the string in `buffer`, aborting when no terminator lies within
// `size` bytes.
size_t fuzz_bounded_length(const char* buffer, size_t size, const char* what);

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* what);
