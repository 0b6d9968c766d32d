// What an ELF file, 32- or 64-bit, of either byte order, says of itself: a note it carries and
// the machine it is for. The device binary is the target's, read on the build host.
#pragma once

#include <cstddef>
#include <vector>

enum class note_lookup {
    found,
    absent, // an ELF file without the note: the caller says what that means
    failed, // not read, not a regular file, too large for a build, or not an ELF file: reported
};

// No build of unseal comes near this, even static and with its debugging sections; a larger file
// is not one.
constexpr long long largest_build = 256LL << 20;

// The description of the first note of owner and type, found through the section headers (which
// strip keeps) or, without them, the program headers. Only a regular file of at most
// largest_build bytes is read, and of it only the headers and the note areas, each at its
// offset: memory stays small whatever the file's size.
[[nodiscard]] note_lookup read_elf_note(const char* path, const char* owner, unsigned type,
                                        std::vector<unsigned char>* description);

// What the ELF header and program headers say of the machine a program is for.
struct elf_target {
    bool is_64 = false;
    unsigned machine = 0;         // e_machine: 40 ARM, 183 AArch64, 62 x86-64, 3 x86
    bool has_interpreter = false; // a PT_INTERP segment: a dynamic loader is needed
};

enum class elf_target_lookup {
    read,
    not_elf,   // no ELF magic and class: the caller says what that means
    truncated, // the header or the program headers go past the end of the file
    failed,    // not opened, not read, not a regular file: reported
};

[[nodiscard]] elf_target_lookup read_elf_target(const char* path, elf_target* target);

// The class and machine from an ELF header's first length bytes (a file's head read some other
// way: from an archive, or through a tool); the program headers are not looked at, so
// has_interpreter stays false. Says nothing.
[[nodiscard]] elf_target_lookup elf_header_target(const unsigned char* bytes, size_t length,
                                                  elf_target* target);
