// AES-256-CBC as a sealed file uses it, for the device's decryptor and the host's verifier.
#pragma once

#include <openssl/evp.h>

// Sets ctx up to decrypt under key and iv with PKCS#7 padding. 0 or -1.
[[nodiscard]] int start_decryption(EVP_CIPHER_CTX* ctx, const unsigned char* key,
                                   const unsigned char* iv);

// 0 when decrypting length (> 0) bytes of ciphertext under key and iv would end in a successful
// final call: a whole number of blocks whose last block's padding verifies. Only the last two
// blocks are read; the library's errors stay queued for the caller.
[[nodiscard]] int check_final_block(EVP_CIPHER_CTX* ctx, const unsigned char* key,
                                    const unsigned char* iv, const unsigned char* ciphertext,
                                    int length);
