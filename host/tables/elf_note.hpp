// Reads a note of an ELF file, 32- or 64-bit, of either byte order: the device binary is the
// target's, read on the build host.
#pragma once

#include <vector>

enum class note_lookup {
    found,
    absent, // an ELF file without the note: the caller says what that means
    failed, // not read, or not an ELF file: reported
};

// The description of the first note of owner and type, found through the section headers (which
// strip keeps) or, without them, the program headers.
[[nodiscard]] note_lookup read_elf_note(const char* path, const char* owner, unsigned type,
                                        std::vector<unsigned char>* description);
