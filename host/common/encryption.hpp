// AES-256-CBC's set-up for encrypting, which only the build host does: seal's files and the
// preflight's drill copies. The device's side, decrypting, is in common/cipher.hpp.
#pragma once

#include <openssl/evp.h>

// Sets ctx up to encrypt under key and iv with PKCS#7 padding: each file a CBC stream of its own
// that starts from the IV, as unseal decrypts it. 0 or -1.
[[nodiscard]] int start_encryption(EVP_CIPHER_CTX* ctx, const unsigned char* key,
                                   const unsigned char* iv);
