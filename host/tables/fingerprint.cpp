// The key's fingerprint, and the note of it a device build carries.
#include "fingerprint.hpp"

#include "common/hex.hpp"
#include "elf_file.hpp"
#include "host/common/report.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

// Hashes the whole key_and_iv, the key's bytes and then the IV's, in one EVP_Digest call. SHA-256
// gives 32 bytes, so the length check only confirms that the digest matches key_fingerprint_bytes
// before the copy.
int compute_key_fingerprint(const key_and_iv& material, key_fingerprint_digest* fingerprint) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(&material, sizeof material, digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != key_fingerprint_bytes)
        return report_message("cannot compute the SHA-256 fingerprint of the key");
    std::memcpy(fingerprint->bytes, digest, key_fingerprint_bytes);
    return 0;
}

// Fails only when the fingerprint cannot be computed, and compute_key_fingerprint has already
// reported that.
int key_fingerprint_hex(const key_and_iv& material, std::string* hex) {
    key_fingerprint_digest fingerprint;
    if (compute_key_fingerprint(material, &fingerprint) != 0)
        return -1;
    *hex = to_hex(fingerprint.bytes, key_fingerprint_bytes);
    return 0;
}

int read_build_fingerprint(const char* path, std::string* fingerprint) {
    std::vector<unsigned char> description;
    // read_elf_note has already reported a failure itself, while an absent note is this caller's
    // to report.
    switch (read_elf_note(path, tables_note_owner, tables_note_type, &description)) {
    case note_lookup::failed:
        return -1;
    case note_lookup::absent:
        return report_failure(path, "carries no tables fingerprint: not an unseal build, or one "
                                    "made before builds carried it");
    case note_lookup::found:
        break;
    }
    // A note of any other length is refused rather than shown; a 32-byte one becomes 64 hex
    // characters.
    if (description.size() != key_fingerprint_bytes)
        return report_failure(path, "its tables note is not a fingerprint");
    *fingerprint = to_hex(description.data(), description.size());
    return 0;
}
