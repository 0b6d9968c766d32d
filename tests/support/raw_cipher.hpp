// AES-256-CBC with the build's key through the library directly: for tests that seal thousands
// of small files, where a run of the openssl command line each would take minutes. A test that
// uses it checks a sample against openssl_seal, so that the sealing stays the command line's.
#pragma once

#include <string>

namespace test_support {

// What the openssl command line gives: PKCS#7 padding, a stream of its own from the IV.
std::string raw_seal(const std::string& plaintext);
// Whole blocks encrypted without padding, chained from iv (hex text; the build's IV if empty).
std::string raw_encrypt_blocks(const std::string& blocks, const std::string& iv_hex = "");

// A sealed file's plaintext, or why the library refuses its last block.
struct raw_unsealed {
    bool ok = false;
    std::string plaintext;
    std::string reason; // "wrong final block length" or "bad decrypt"
};
raw_unsealed raw_unseal(const std::string& ciphertext);

} // namespace test_support
