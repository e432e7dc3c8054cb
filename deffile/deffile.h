// The package files: path strings and key comparison, the search for the main
// program, and reading and rewriting the definition file.
#pragma once

#include <cstdint>

// The most characters a path or name built by append_bounded may hold.
enum { NAME_LIMIT = 66 };

void append_bounded(char* destination, const char* piece);
int16_t key_matches(const char* key, const char* reference, int16_t last_index);

void locate_main_program();

void read_def_defaults(int16_t pass);

int16_t update_def_file(int16_t target);
void create_def_file(const char* file_name, const char* temp_name);
void wait_for_return();
