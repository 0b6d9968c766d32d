/*
 * Reads the tables note from a device binary and turns its bytes into hex, reporting each way this
 * can fail.
 */
#include "build_fingerprint.hpp"

#include "elf_note.hpp"
#include "host/common/report.hpp"
#include "key_tables_file.hpp"

int read_build_fingerprint(const char* path, std::string* fingerprint) {
    std::vector<unsigned char> description;
    switch (read_elf_note(path, tables_note_owner, tables_note_type, &description)) {
    case note_lookup::failed:
        return -1;
    case note_lookup::absent:
        return report_failure(path, "carries no tables fingerprint: not an unseal build, or one "
                                    "made before builds carried it");
    case note_lookup::found:
        break;
    }
    // A note of any length other than 32 bytes, the SHA-256 size, is refused rather than shown.
    if (description.size() != key_fingerprint_bytes)
        return report_failure(path, "its tables note is not a fingerprint");
    *fingerprint = to_hex(description.data(), description.size());
    return 0;
}
