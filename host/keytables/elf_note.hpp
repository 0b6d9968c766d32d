// Reads a note of an ELF file, 32- or 64-bit, of either byte order: the device binary is the
// target's, read on the build host.
#pragma once

#include <string>
#include <vector>

// The description of the first note of owner and type, found through the section headers (which
// strip keeps) or, without them, the program headers. 0, or -1 with the reason in *error.
[[nodiscard]] int read_elf_note(const char* path, const char* owner, unsigned type,
                                std::vector<unsigned char>* description, std::string* error);
