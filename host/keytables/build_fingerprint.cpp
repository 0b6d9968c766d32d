#include "build_fingerprint.hpp"

#include "elf_note.hpp"
#include "key_tables_file.hpp"

int read_build_fingerprint(const char* path, std::string* fingerprint, std::string* error) {
    std::vector<unsigned char> description;
    if (read_elf_note(path, tables_note_owner, tables_note_type, &description, error) != 0) {
        if (error->find(" note in it") != std::string::npos)
            *error = std::string(path) +
                     ": carries no tables fingerprint: not an unseal build, or one made before "
                     "builds carried it";
        return -1;
    }
    if (description.size() != key_fingerprint_bytes) {
        *error = std::string(path) + ": its tables note is not a fingerprint";
        return -1;
    }
    *fingerprint = to_hex(description.data(), description.size());
    return 0;
}
