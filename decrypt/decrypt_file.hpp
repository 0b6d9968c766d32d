// In-place decryption of one file: the pieces below decrypt_file_in_place.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstddef>

namespace in_place {
constexpr int chunk_size = 1 << 20; // ciphertext handed to one update call
constexpr int cipher_block = 16;
constexpr int flash_trailer = 8; // not decrypted, not kept, when the verifier is absent
constexpr long long largest_file = 0x7fffffffLL; // sizes are signed 32-bit counts
} // namespace in_place

// Opens path read-write and maps it whole. On 0 the caller owns the descriptor and the mapping
// (unmap st->st_size bytes, close the descriptor); on -1 it is reported and nothing is left open.
[[nodiscard]] int open_and_map_file(const char* path, int* fd_out, void** map_out,
                                    struct stat* st_out);

// 0 when decrypting length (> 0) bytes of ciphertext under key and iv would end in a successful
// final call: a whole number of blocks whose last block's padding verifies. Only the last two
// blocks are read; the library's errors stay queued for the caller.
[[nodiscard]] int check_final_block(EVP_CIPHER_CTX* ctx, const unsigned char* key,
                                    const unsigned char* iv, const unsigned char* ciphertext,
                                    int length);

// A file already taken on in this run is refused by identity, whatever path leads to it.
bool was_decrypted(const struct stat& st);
void record_decrypted(const struct stat& st);
void forget_decrypted_files(); // for tests: a new run
