/*
 * Assembles minimal ELF images in memory for the note reader. The image holds an identification
 * block padded to 64 bytes, the notes at offset 64, and an 8-aligned table of section or program
 * headers. The table is written field by field through put, which grows the string as needed.
 * elf_build_bytes wraps a 32-byte fingerprint in one such image.
 */
#include "elf_files.hpp"

#include <stdexcept>

namespace test_support {

namespace {
// Writes the low size bytes of value at offset, in the chosen byte order, zero-filling any gap.
// For example, 0x0102 over 2 bytes becomes 02 01 in little-endian order and 01 02 in big-endian
// order.
void put(std::string* bytes, size_t offset, uint64_t value, int size, bool little) {
    if (bytes->size() < offset + size)
        bytes->resize(offset + size, '\0');
    for (int i = 0; i < size; ++i)
        (*bytes)[offset + (little ? i : size - 1 - i)] = static_cast<char>(value >> (8 * i));
}
} // namespace

std::string elf_note_bytes(const std::string& owner, unsigned type, const std::string& description,
                           bool little, uint32_t claimed_description_size) {
    std::string bytes;
    put(&bytes, 0, owner.size() + 1, 4, little);
    put(&bytes, 4, claimed_description_size != 0 ? claimed_description_size : description.size(), 4,
        little);
    put(&bytes, 8, type, 4, little);
    // The name size counts the NUL, and the name is padded to a multiple of 4. "unseal" (6 bytes)
    // becomes 8 bytes, and a 4-byte owner gets 4 NULs.
    bytes += owner + std::string(4 - owner.size() % 4, '\0'); // the NUL and the padding
    bytes += description + std::string((4 - description.size() % 4) % 4, '\0');
    return bytes;
}

std::string elf_file_bytes(bool is_64, bool little, bool sections, const std::string& notes) {
    std::string bytes = "\x7f"
                        "ELF";
    // The class byte is 1 for 32-bit and 2 for 64-bit, and the data byte is 1 for little-endian
    // and 2 for big-endian. Padding to 64 covers both header sizes.
    bytes += static_cast<char>(is_64 ? 2 : 1);
    bytes += static_cast<char>(little ? 1 : 2);
    bytes += '\x01';
    bytes.resize(64, '\0');
    bytes += notes;
    // Rounds the table up to 8 bytes. For example, 36 bytes of notes end at 100, so the table
    // starts at 104.
    const size_t table = (bytes.size() + 7) / 8 * 8;
    const int word = is_64 ? 8 : 4;
    if (sections) {
        const size_t entry = is_64 ? 64 : 40;
        // Growing to two entries leaves the first all zeros, as the null section. The writes after
        // this fill the second entry's type, offset and size, then the header's table offset,
        // entry size and count.
        put(&bytes, table + 2 * entry - 1, 0, 1, little); // the table's room
        put(&bytes, table + entry + 4, 7, 4, little);     // SHT_NOTE
        put(&bytes, table + entry + (is_64 ? 0x18 : 0x10), 64, word, little);
        put(&bytes, table + entry + (is_64 ? 0x20 : 0x14), notes.size(), word, little);
        put(&bytes, is_64 ? 0x28 : 0x20, table, word, little);
        put(&bytes, is_64 ? 0x3a : 0x2e, entry, 2, little);
        put(&bytes, is_64 ? 0x3c : 0x30, 2, 2, little);
    } else {
        const size_t entry = is_64 ? 56 : 32;
        // One program header is enough: its offset (64) and file size point at the notes.
        put(&bytes, table + entry - 1, 0, 1, little);
        put(&bytes, table, 4, 4, little); // PT_NOTE
        put(&bytes, table + (is_64 ? 0x08 : 0x04), 64, word, little);
        put(&bytes, table + (is_64 ? 0x20 : 0x10), notes.size(), word, little);
        put(&bytes, is_64 ? 0x20 : 0x1c, table, word, little);
        put(&bytes, is_64 ? 0x36 : 0x2a, entry, 2, little);
        put(&bytes, is_64 ? 0x38 : 0x2c, 1, 2, little);
    }
    return bytes;
}

std::string elf_build_bytes(const std::string& fingerprint_hex) {
    if (fingerprint_hex.size() != 64)
        throw std::runtime_error("not a fingerprint: " + fingerprint_hex);
    std::string fingerprint;
    // Each pair of hex digits becomes one byte, so 64 digits give 32 bytes.
    for (size_t i = 0; i < fingerprint_hex.size(); i += 2)
        fingerprint += static_cast<char>(std::stoi(fingerprint_hex.substr(i, 2), nullptr, 16));
    return elf_file_bytes(true, true, true, elf_note_bytes("unseal", 1, fingerprint, true));
}

} // namespace test_support
