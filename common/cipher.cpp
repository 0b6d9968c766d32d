// The cipher's set-up and the final-block check of a sealed file.
#include "cipher.hpp"
#include "package/package.hpp"

using sealed_file::cipher_block;

int start_decryption(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv) {
    if (EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return -1;
    // After the initialisation: before it, today's library has no cipher to apply it to and
    // reports failure.
    return EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 ? 0 : -1;
}

// In CBC the last block decrypts alone, with the block before it, or the IV, as chaining value.
int check_final_block(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                      const unsigned char* ciphertext, int length) {
    const int tail = length % cipher_block != 0 ? length % cipher_block : cipher_block;
    const int tail_start = length - tail;
    const unsigned char* chaining =
        tail_start >= cipher_block ? ciphertext + tail_start - cipher_block : iv;
    unsigned char plaintext[2 * cipher_block];
    int produced = 0;
    if (start_decryption(ctx, key, chaining) != 0 ||
        EVP_DecryptUpdate(ctx, plaintext, &produced, ciphertext + tail_start, tail) != 1 ||
        EVP_DecryptFinal_ex(ctx, plaintext, &produced) != 1)
        return -1;
    return 0;
}
