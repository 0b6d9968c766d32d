// In-place decryption of one file: the pieces below decrypt_file_in_place.
#pragma once

#include <sys/stat.h>

// Opens path read-write and maps it whole. On 0 the caller owns the descriptor and the mapping
// (unmap st->st_size bytes, close the descriptor); on -1 it is reported and nothing is left open.
[[nodiscard]] int open_and_map_file(const char* path, int* fd_out, void** map_out,
                                    struct stat* st_out);

// A file already taken on in this run is refused by identity, whatever path leads to it.
bool was_decrypted(const struct stat& st);
void record_decrypted(const struct stat& st);
// So is a clear file: a hard link, a symbolic link or the flash image may be another name for it.
bool is_clear_file(const struct stat& st);
void record_clear_file(const struct stat& st);
void forget_file_identities(); // for tests: a new run
