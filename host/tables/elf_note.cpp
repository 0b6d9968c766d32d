/*
 * Reads an ELF file whole into memory and answers two questions: what the description of a note of
 * a given owner and type is, and what class and machine the file is for and whether it has a
 * PT_INTERP segment. load_file fills an elf_image, whose number and word decode fields in the
 * file's byte order and class once is_64 and little are set from the identification bytes.
 * read_elf_note collects note areas from the section headers, or from the program headers when
 * none are found, and walks each one. read_elf_target reads e_machine and scans the program
 * headers.
 */
#include "elf_note.hpp"

#include "common/owned_resources.hpp"
#include "host/common/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {
// The fields this reader needs, at their offsets in the two classes.
constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};
constexpr int class_32 = 1;
constexpr int class_64 = 2;
// Any value at byte 5 other than this one is decoded as big-endian.
constexpr int little_endian = 1;
constexpr uint32_t section_note = 7; // SHT_NOTE
constexpr uint32_t segment_note = 4; // PT_NOTE

struct elf_image {
    std::vector<unsigned char> bytes;
    bool is_64 = false;
    bool little = true;

    // Comparing size with the bytes left after offset, instead of adding offset and size, cannot
    // wrap for offsets near 2^64.
    bool has(uint64_t offset, uint64_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    // Bytes are gathered most significant first: for little-endian 0x34 0x12, the loop reads index
    // 1 and then index 0, giving 0x1234. Nothing is bounds-checked here, so callers keep the
    // offset and size inside bytes.
    uint64_t number(uint64_t offset, int size) const {
        uint64_t value = 0;
        for (int i = 0; i < size; ++i) {
            const unsigned char byte = bytes[offset + (little ? size - 1 - i : i)];
            value = value << 8 | byte;
        }
        return value;
    }
    // An address-sized field: 4 bytes in a 32-bit file, 8 in a 64-bit one.
    uint64_t word(uint64_t offset) const { return number(offset, is_64 ? 8 : 4); }
};

struct area {
    // As the header states it, and not yet checked against the file's size.
    uint64_t offset;
    uint64_t size;
};

// Names and descriptions are padded to 4 bytes, so 5 becomes 8 and 8 stays 8.
uint64_t aligned4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

// Walks the notes of one area; true with the description of the one sought.
bool find_in_notes(const elf_image& elf, const area& notes, const char* owner, unsigned type,
                   std::vector<unsigned char>* description) {
    // An area lying outside the file is skipped as holding no match, not reported.
    if (!elf.has(notes.offset, notes.size))
        return false;
    const uint64_t owner_size = std::strlen(owner) + 1;
    uint64_t at = notes.offset;
    const uint64_t end = notes.offset + notes.size;
    // Each note begins with three 4-byte fields: name size, description size and type. Fewer than
    // 12 bytes left ends the walk.
    while (end - at >= 12) {
        const uint64_t name_size = elf.number(at, 4);
        const uint64_t description_size = elf.number(at + 4, 4);
        const uint64_t note_type = elf.number(at + 8, 4);
        const uint64_t name_at = at + 12;
        const uint64_t description_at = name_at + aligned4(name_size);
        // Testing description_at > end first keeps end - description_at from wrapping. A note that
        // runs past the area ends the search in that area.
        if (description_at > end || aligned4(description_size) > end - description_at)
            return false;
        // owner_size counts the terminating NUL, and memcmp compares it too, so owner "abc"
        // matches only a name size of 4 whose bytes are "abc" and NUL.
        if (name_size == owner_size && note_type == type &&
            std::memcmp(&elf.bytes[name_at], owner, owner_size) == 0) {
            // Only description_size bytes are copied, without the padding.
            description->assign(elf.bytes.begin() + static_cast<long>(description_at),
                                elf.bytes.begin() +
                                    static_cast<long>(description_at + description_size));
            return true;
        }
        // Example: at 0 with name size 4 and description size 5, the name is at 12, the
        // description at 16, and the next note at 16 + 8 = 24.
        at = description_at + aligned4(description_size);
    }
    return false;
}

// Where the ELF header describes one table of headers, and where its entries hold the type,
// the file offset and the size of what they describe.
struct header_table_layout {
    uint64_t table_field, entry_size_field, count_field; // in the ELF header
    uint64_t entry_length;                               // what one entry must hold
    uint64_t type_field, offset_field, size_field;       // in an entry
    uint32_t note_type;
};

// Index 0 for a 32-bit file, 1 for a 64-bit one.
constexpr header_table_layout section_headers[2] = {
    {0x20, 0x2e, 0x30, 0x28, 4, 0x10, 0x14, section_note},
    {0x28, 0x3a, 0x3c, 0x40, 4, 0x18, 0x20, section_note}};
constexpr header_table_layout program_headers[2] = {
    {0x1c, 0x2a, 0x2c, 0x20, 0, 0x04, 0x10, segment_note},
    {0x20, 0x36, 0x38, 0x38, 0, 0x08, 0x20, segment_note}};

// The stride is the entry size from the ELF header, and entry_length is only the minimum that must
// fit. A table offset of 0 means no table. The walk stops at the first entry outside the file and
// keeps the areas found before it.
std::vector<area> note_areas_of(const elf_image& elf, const header_table_layout& layout) {
    std::vector<area> areas;
    const uint64_t table = elf.word(layout.table_field);
    const uint64_t entry_size = elf.number(layout.entry_size_field, 2);
    const uint64_t count = elf.number(layout.count_field, 2);
    for (uint64_t i = 0; table != 0 && i < count; ++i) {
        const uint64_t header = table + i * entry_size;
        if (!elf.has(header, layout.entry_length))
            break;
        if (elf.number(header + layout.type_field, 4) == layout.note_type)
            areas.push_back(
                {elf.word(header + layout.offset_field), elf.word(header + layout.size_field)});
    }
    return areas;
}

// The note areas: SHT_NOTE sections, or PT_NOTE segments when there are no section headers.
std::vector<area> note_areas(const elf_image& elf) {
    // The fallback also runs when section headers exist but none of them is SHT_NOTE.
    std::vector<area> areas = note_areas_of(elf, section_headers[elf.is_64]);
    return areas.empty() ? note_areas_of(elf, program_headers[elf.is_64]) : areas;
}
} // namespace

namespace {
// The whole of a regular file, for an ELF reader; reported and -1 when it cannot be read.
int load_file(const char* path, elf_image* elf) {
    // The file is held in memory whole, appended in 64 KiB reads. EINTR is retried, and a short
    // read just continues the loop.
    owned_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    struct stat status;
    if (fstat(fd.get(), &status) != 0)
        return report_errno(path, "cannot read", errno);
    if (!S_ISREG(status.st_mode))
        return report_failure(path, "not a regular file");
    unsigned char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return report_errno(path, "cannot read", errno);
        if (got == 0)
            return 0;
        elf->bytes.insert(elf->bytes.end(), buffer, buffer + got);
    }
}

bool has_elf_magic(const elf_image& elf) {
    return elf.bytes.size() >= 5 && std::memcmp(elf.bytes.data(), elf_magic, 4) == 0 &&
           (elf.bytes[4] == class_32 || elf.bytes[4] == class_64);
}
} // namespace

note_lookup read_elf_note(const char* path, const char* owner, unsigned type,
                          std::vector<unsigned char>* description) {
    elf_image elf;
    if (load_file(path, &elf) != 0)
        return note_lookup::failed;
    // One bound of 0x40 bytes covers the ELF header fields that note_areas_of reads for either
    // class.
    if (elf.bytes.size() < 0x40 || !has_elf_magic(elf)) {
        (void)report_failure(path, "not an ELF file");
        return note_lookup::failed;
    }
    elf.is_64 = elf.bytes[4] == class_64;
    elf.little = elf.bytes[5] == little_endian;
    // Areas are searched in table order, and the first matching note wins.
    for (const area& notes : note_areas(elf))
        if (find_in_notes(elf, notes, owner, type, description))
            return note_lookup::found;
    return note_lookup::absent;
}

elf_target_lookup read_elf_target(const char* path, elf_target* target) {
    // The ELF header length of each class: 52 bytes for a 32-bit file, 64 for a 64-bit one.
    constexpr uint64_t header_size[2] = {0x34, 0x40};
    constexpr uint32_t segment_interpreter = 3; // PT_INTERP
    elf_image elf;
    if (load_file(path, &elf) != 0)
        return elf_target_lookup::failed;
    if (!has_elf_magic(elf))
        return elf_target_lookup::not_elf;
    elf.is_64 = elf.bytes[4] == class_64;
    elf.little = elf.bytes[5] == little_endian;
    if (elf.bytes.size() < header_size[elf.is_64])
        return elf_target_lookup::truncated;
    target->is_64 = elf.is_64;
    target->machine = static_cast<unsigned>(elf.number(0x12, 2));
    target->has_interpreter = false;
    const header_table_layout& layout = program_headers[elf.is_64];
    const uint64_t table = elf.word(layout.table_field);
    const uint64_t entry_size = elf.number(layout.entry_size_field, 2);
    const uint64_t count = elf.number(layout.count_field, 2);
    // With no entries, the table's offset and entry size are never used.
    if (count != 0 && entry_size < layout.entry_length)
        return elf_target_lookup::truncated;
    // The scan goes on after a PT_INTERP entry, so a later entry lying outside the file still
    // gives truncated.
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t header = table + i * entry_size;
        if (!elf.has(header, layout.entry_length))
            return elf_target_lookup::truncated;
        if (elf.number(header + layout.type_field, 4) == segment_interpreter)
            target->has_interpreter = true;
    }
    return elf_target_lookup::read;
}
