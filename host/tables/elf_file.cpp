#include "elf_file.hpp"

#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {
// The fields this reader needs, at their offsets in the two classes.
constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};
constexpr int class_32 = 1;
constexpr int class_64 = 2;
constexpr int little_endian = 1;
constexpr uint32_t section_note = 7; // SHT_NOTE
constexpr uint32_t segment_note = 4; // PT_NOTE
constexpr size_t header_length = 0x40;
// A build's note areas hold a few notes of a few dozen bytes; a larger one is not looked into,
// so what is held in memory stays small whatever the file claims.
constexpr uint64_t largest_note_area = 64 * 1024;

// The file being read: only what is asked for is read, at its offset.
struct elf_file {
    const char* path;
    int fd;
    uint64_t size;
    bool is_64 = false;
    bool little = true;

    bool has(uint64_t offset, uint64_t length) const {
        return offset <= size && length <= size - offset;
    }
};

uint64_t number(const elf_file& elf, const unsigned char* bytes, int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | bytes[elf.little ? size - 1 - i : i];
    return value;
}

// An address-sized field: 4 bytes in a 32-bit file, 8 in a 64-bit one.
uint64_t word(const elf_file& elf, const unsigned char* bytes) {
    return number(elf, bytes, elf.is_64 ? 8 : 4);
}

// Reads length bytes at offset, which lie within the file; 0, or -1 once reported.
int read_at(const elf_file& elf, uint64_t offset, size_t length, unsigned char* bytes) {
    if (read_all_at(elf.fd, static_cast<off_t>(offset), bytes, length) != 0)
        return report_errno(elf.path, "cannot read", errno);
    return 0;
}

struct area {
    uint64_t offset;
    uint64_t size;
};

uint64_t aligned4(uint64_t n) {
    return (n + 3) & ~uint64_t{3};
}

// Walks the notes of one area, read whole; true with the description of the one sought.
bool find_in_notes(const elf_file& elf, const std::vector<unsigned char>& notes, const char* owner,
                   unsigned type, std::vector<unsigned char>* description) {
    const uint64_t owner_size = std::strlen(owner) + 1;
    uint64_t at = 0;
    const uint64_t end = notes.size();
    while (end - at >= 12) {
        const uint64_t name_size = number(elf, &notes[at], 4);
        const uint64_t description_size = number(elf, &notes[at + 4], 4);
        const uint64_t note_type = number(elf, &notes[at + 8], 4);
        const uint64_t name_at = at + 12;
        if (aligned4(name_size) > end - name_at)
            return false;
        const uint64_t description_at = name_at + aligned4(name_size);
        if (aligned4(description_size) > end - description_at)
            return false;
        if (name_size == owner_size && note_type == type &&
            std::memcmp(&notes[name_at], owner, owner_size) == 0) {
            description->assign(notes.begin() + static_cast<long>(description_at),
                                notes.begin() +
                                    static_cast<long>(description_at + description_size));
            return true;
        }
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

// The note areas one table describes, each entry read at its offset; 0, or -1 once reported.
int note_areas_of(const elf_file& elf, const unsigned char* header,
                  const header_table_layout& layout, std::vector<area>* areas) {
    const uint64_t table = word(elf, header + layout.table_field);
    const uint64_t entry_size = number(elf, header + layout.entry_size_field, 2);
    const uint64_t count = number(elf, header + layout.count_field, 2);
    unsigned char entry[0x40];
    for (uint64_t i = 0; table != 0 && table <= elf.size && i < count; ++i) {
        const uint64_t at = table + i * entry_size;
        if (!elf.has(at, layout.entry_length))
            break;
        if (read_at(elf, at, layout.entry_length, entry) != 0)
            return -1;
        if (number(elf, entry + layout.type_field, 4) == layout.note_type)
            areas->push_back(
                {word(elf, entry + layout.offset_field), word(elf, entry + layout.size_field)});
    }
    return 0;
}

// The note areas: SHT_NOTE sections, or PT_NOTE segments when there are no section headers.
int note_areas(const elf_file& elf, const unsigned char* header, std::vector<area>* areas) {
    if (note_areas_of(elf, header, section_headers[elf.is_64], areas) != 0)
        return -1;
    return areas->empty() ? note_areas_of(elf, header, program_headers[elf.is_64], areas) : 0;
}

// Only a regular file of a build's size is read. The open does not wait for a FIFO's writer, and
// a FIFO, a device (/dev/zero never ends) or a huge file is refused before anything is read.
int check_file(const char* path, int fd, uint64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return report_errno(path, "cannot stat", errno);
    if (!S_ISREG(st.st_mode))
        return report_failure(path, "not a regular file, so not a build of unseal");
    if (st.st_size > largest_build)
        return report_failure(path, std::to_string(st.st_size) +
                                        " bytes, larger than any build of unseal could be (" +
                                        std::to_string(largest_build >> 20) + " MiB)");
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// Reads and checks the ELF header, then the tables of headers it points to; 0, or -1 once
// reported.
int read_headers(elf_file* elf, std::vector<area>* areas) {
    unsigned char header[header_length];
    if (!elf->has(0, header_length))
        return report_failure(elf->path, "not an ELF file");
    if (read_at(*elf, 0, header_length, header) != 0)
        return -1;
    if (std::memcmp(header, elf_magic, 4) != 0 || (header[4] != class_32 && header[4] != class_64))
        return report_failure(elf->path, "not an ELF file");
    elf->is_64 = header[4] == class_64;
    elf->little = header[5] == little_endian;
    return note_areas(*elf, header, areas);
}
} // namespace

note_lookup read_elf_note(const char* path, const char* owner, unsigned type,
                          std::vector<unsigned char>* description) {
    owned_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        (void)report_errno(path, "cannot open", errno);
        return note_lookup::failed;
    }
    elf_file elf{path, fd.get(), 0};
    std::vector<area> areas;
    if (check_file(path, fd.get(), &elf.size) != 0 || read_headers(&elf, &areas) != 0)
        return note_lookup::failed;
    for (const area& notes : areas) {
        if (notes.size > largest_note_area || !elf.has(notes.offset, notes.size))
            continue;
        std::vector<unsigned char> bytes(notes.size);
        if (read_at(elf, notes.offset, bytes.size(), bytes.data()) != 0)
            return note_lookup::failed;
        if (find_in_notes(elf, bytes, owner, type, description))
            return note_lookup::found;
    }
    return note_lookup::absent;
}

elf_target_lookup elf_header_target(const unsigned char* bytes, size_t length, elf_target* target) {
    constexpr uint64_t header_size[2] = {0x34, 0x40};
    if (length < 5 || std::memcmp(bytes, elf_magic, 4) != 0 ||
        (bytes[4] != class_32 && bytes[4] != class_64))
        return elf_target_lookup::not_elf;
    const elf_file header{"", -1, length, bytes[4] == class_64, bytes[5] == little_endian};
    if (length < header_size[header.is_64])
        return elf_target_lookup::truncated;
    target->is_64 = header.is_64;
    target->machine = static_cast<unsigned>(number(header, bytes + 0x12, 2));
    target->has_interpreter = false;
    return elf_target_lookup::read;
}

elf_target_lookup read_elf_target(const char* path, elf_target* target) {
    constexpr uint32_t segment_interpreter = 3; // PT_INTERP
    owned_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        (void)report_errno(path, "cannot open", errno);
        return elf_target_lookup::failed;
    }
    elf_file elf{path, fd.get(), 0};
    if (check_file(path, fd.get(), &elf.size) != 0)
        return elf_target_lookup::failed;
    unsigned char header[header_length] = {};
    const size_t length = elf.size < header_length ? static_cast<size_t>(elf.size) : header_length;
    if (read_at(elf, 0, length, header) != 0)
        return elf_target_lookup::failed;
    const elf_target_lookup header_read = elf_header_target(header, length, target);
    if (header_read != elf_target_lookup::read)
        return header_read;
    elf.is_64 = target->is_64;
    elf.little = header[5] == little_endian;
    const header_table_layout& layout = program_headers[elf.is_64];
    const uint64_t table = word(elf, header + layout.table_field);
    const uint64_t entry_size = number(elf, header + layout.entry_size_field, 2);
    const uint64_t count = number(elf, header + layout.count_field, 2);
    if (count != 0 && (entry_size < layout.entry_length || table > elf.size))
        return elf_target_lookup::truncated;
    unsigned char entry[0x40];
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = table + i * entry_size;
        if (!elf.has(at, layout.entry_length))
            return elf_target_lookup::truncated;
        if (read_at(elf, at, layout.entry_length, entry) != 0)
            return elf_target_lookup::failed;
        if (number(elf, entry + layout.type_field, 4) == segment_interpreter)
            target->has_interpreter = true;
    }
    return elf_target_lookup::read;
}
