/*
 * Sets an OpenSSL cipher context to encrypt with AES-256-CBC and padding, returning 0 or -1.
 */
#include "encryption.hpp"

int start_encryption(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv) {
    if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) != 1)
        return -1;
    return EVP_CIPHER_CTX_set_padding(ctx, 1) == 1 ? 0 : -1;
}
