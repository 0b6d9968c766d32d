// The SHA-256 of key and IV: tells two deployments' keys apart without showing either. A device
// build carries it in an ELF note, so which key a build has can be read, never the key.
#pragma once

#include "key_and_iv.hpp"

#include <cstddef>
#include <string>

constexpr size_t key_fingerprint_bytes = 32;
struct key_fingerprint_digest {
    unsigned char bytes[key_fingerprint_bytes];
};

// 0, or -1 once reported: the crypto library cannot compute it. Computed before anything is
// written, a fingerprint that cannot be had leaves nothing behind.
[[nodiscard]] int compute_key_fingerprint(const key_and_iv& material,
                                          key_fingerprint_digest* fingerprint);
// The same, in hex.
[[nodiscard]] int key_fingerprint_hex(const key_and_iv& material, std::string* hex);

// The ELF note of a device build that carries the fingerprint of its key: owner and type.
constexpr char tables_note_owner[] = "unseal";
constexpr unsigned tables_note_type = 1;

// The hex fingerprint of the key the unseal binary at path was built with. 0, or -1 once
// "BINARY: reason" is reported.
[[nodiscard]] int read_build_fingerprint(const char* path, std::string* fingerprint);
