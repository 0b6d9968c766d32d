// ELF files made by the tests, for the note reader: both classes, both byte orders, the notes
// found through section headers or program headers.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// One note: its owner (NUL and padding added), type and description; claimed_description_size,
// when not 0, is the size the note says its description has.
std::string elf_note_bytes(const std::string& owner, unsigned type, const std::string& description,
                           bool little, uint32_t claimed_description_size = 0);

// An ELF header, the notes at offset 64, then a table: two section headers (null and the notes)
// or, without sections, one program header.
std::string elf_file_bytes(bool is_64, bool little, bool sections, const std::string& notes);

// A 64-bit little-endian file that carries the fingerprint (64 hex digits) as unseal's tables
// note, as a device build does.
std::string elf_build_bytes(const std::string& fingerprint_hex);

} // namespace test_support
