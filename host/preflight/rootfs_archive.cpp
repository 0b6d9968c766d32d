/*
 * Reads a tar or newc cpio archive front to back from a descriptor into a rootfs_tree, one header
 * at a time and without seeking, so a pipe from a decompressor serves as well as a file. Both
 * readers share the stream record, which counts the bytes consumed; that count names offsets in
 * messages and becomes archive_bytes. Each regular file's first rootfs_head_bytes go into
 * tree->heads, and the rest of its data is read and dropped. A failing read is reported at once
 * through report_errno, while a malformed archive only sets *damage before -1 is returned. Hard
 * links get the size and head of the name that carries the data, the trailing bytes are drained,
 * and then rootfs_settle finishes the tree.
 */
#include "rootfs_archive.hpp"

#include "host/common/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

namespace {
// ustar's unit: every header is one block, and every member's data is padded to a whole number of
// blocks.
constexpr size_t tar_block = 512;

// Reads a stream in order, counting its bytes.
struct stream {
    int fd;
    // A reference, so the caller's path string must outlive the stream.
    const std::string& path;
    std::string* damage; // what is wrong with the archive, for the caller to say
    // Bytes consumed so far, padding included; header positions and the final archive_bytes come
    // from it.
    uint64_t offset = 0;
};

// Exactly length bytes, or fewer when the stream ends (*got says how many). 0, or -1 once
// reported.
int read_some(stream& in, void* bytes, size_t length, size_t* got) {
    *got = 0;
    // Loops because read may return fewer bytes than asked, as a pipe does; EINTR retries, and the
    // end of the stream stops early.
    while (*got < length) {
        const ssize_t n = read(in.fd, static_cast<char*>(bytes) + *got, length - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return report_errno(in.path, "cannot read", errno);
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    // Counts what was read even when it is short, so a truncation message names the true end.
    in.offset += *got;
    return 0;
}

int damaged_archive(const stream& in, const std::string& what) {
    *in.damage = what;
    return -1;
}

int truncated(const stream& in) {
    return damaged_archive(in, "the archive ends inside an entry, at byte " +
                                   std::to_string(in.offset));
}

int read_exact(stream& in, void* bytes, size_t length) {
    size_t got = 0;
    if (read_some(in, bytes, length, &got) != 0)
        return -1;
    // A short read here is always damage: callers use this only where the entry must go on.
    return got == length ? 0 : truncated(in);
}

// length bytes of data, the first rootfs_head_bytes of them into *head when head is given.
int pass_data(stream& in, uint64_t length, std::string* head) {
    char buffer[65536];
    while (length > 0) {
        // Reads in pieces of at most 64 KiB, so data of any size passes through the fixed buffer.
        const size_t piece = length < sizeof buffer ? static_cast<size_t>(length) : sizeof buffer;
        if (read_exact(in, buffer, piece) != 0)
            return -1;
        // Keeps bytes only until the head holds rootfs_head_bytes: with 64, a 100-byte first piece
        // adds 64 and later pieces add none.
        if (head != nullptr && head->size() < rootfs_head_bytes)
            head->append(buffer, std::min(piece, rootfs_head_bytes - head->size()));
        length -= piece;
    }
    return 0;
}

// What follows the archive's end (a tar's record padding), counted as the archive's.
int read_rest(stream& in) {
    char buffer[65536];
    size_t got = 0;
    // Drains to the end of the stream, and every byte read counts toward archive_bytes.
    do {
        if (read_some(in, buffer, sizeof buffer, &got) != 0)
            return -1;
    } while (got > 0);
    return 0;
}

// Maps st_mode's type bits to a walk kind; when the bits match none, *known is false and the
// regular kind returned means nothing.
walk::kind kind_of_mode(uint32_t mode, bool* known) {
    *known = true;
    switch (mode & S_IFMT) {
    case S_IFREG:
        return walk::kind::regular;
    case S_IFDIR:
        return walk::kind::directory;
    case S_IFLNK:
        return walk::kind::symlink;
    case S_IFCHR:
        return walk::kind::character_device;
    case S_IFBLK:
        return walk::kind::block_device;
    case S_IFIFO:
        return walk::kind::fifo;
    case S_IFSOCK:
        return walk::kind::socket;
    }
    *known = false;
    return walk::kind::regular;
}

// ---- tar: ustar headers, with GNU's long names and pax's extended records.

// An octal field, or GNU's base-256 when its first byte has the high bit.
bool tar_number(const unsigned char* field, size_t length, uint64_t* out) {
    uint64_t n = 0;
    // Base-256: the low six bits of the first byte, then every later byte, form a big-endian
    // number; a first byte of 0x80 with only the last two bytes 0x01 0x00 gives 256.
    if (field[0] & 0x80) {
        n = field[0] & 0x3f;
        for (size_t i = 1; i < length; ++i)
            n = (n << 8) | field[i];
        *out = n;
        return true;
    }
    // Octal: leading spaces are skipped and digits read, and after them only a NUL, a space or the
    // field's end may come; "0000644\0" gives 420.
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i)
        n = n * 8 + (field[i] - '0');
    if (i < length && field[i] != '\0' && field[i] != ' ')
        return false;
    *out = n;
    return true;
}

std::string tar_text(const unsigned char* field, size_t length) {
    const void* end = std::memchr(field, '\0', length);
    return std::string(reinterpret_cast<const char*>(field),
                       end ? static_cast<const unsigned char*>(end) - field : length);
}

bool tar_checksum_holds(const unsigned char* header) {
    uint64_t recorded = 0;
    if (!tar_number(header + 148, 8, &recorded))
        return false;
    uint64_t sum = 0;
    // The sum covers every header byte, with the checksum field's own eight bytes counted as
    // spaces, as tar defines it.
    for (size_t i = 0; i < tar_block; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : header[i];
    return sum == recorded;
}

// pax's "LENGTH KEY=VALUE\n" records into *values.
bool take_pax_records(const std::string& text, std::map<std::string, std::string>* values) {
    size_t at = 0;
    // Each record states its own length, counting the digits, the space and the newline: "12
    // uid=1000\n" is 12 bytes, so the next record starts 12 bytes on.
    while (at < text.size()) {
        size_t length = 0, i = at;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            length = length * 10 + static_cast<size_t>(text[i++] - '0');
        // A missing space, a zero length, a record running past the text, or one not ending in a
        // newline rejects the whole set.
        if (i >= text.size() || text[i] != ' ' || length == 0 || at + length > text.size() ||
            text[at + length - 1] != '\n')
            return false;
        // The key=value text between the space and the newline; a later key replaces an earlier
        // one.
        const std::string record = text.substr(i + 1, at + length - 1 - (i + 1));
        const size_t equals = record.find('=');
        if (equals == std::string::npos)
            return false;
        (*values)[record.substr(0, equals)] = record.substr(equals + 1);
        at += length;
    }
    return true;
}

struct tar_state {
    // global holds 'g' records for every later member; next holds 'x' records for the next member
    // only and is cleared once used.
    std::map<std::string, std::string> global, next; // pax's records
    // GNU 'L' and 'K' names for the next member, cleared once used.
    std::string long_name, long_link;                // GNU's
};

// A missing key leaves *out as it was and succeeds; a key that is present must hold only decimal
// digits.
bool pax_number(const std::map<std::string, std::string>& records, const char* key, uint64_t* out) {
    const auto at = records.find(key);
    if (at == records.end())
        return true;
    if (at->second.empty() || at->second.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::stoull(at->second);
    return true;
}

int damaged(const stream& in, uint64_t at, const std::string& what) {
    return damaged_archive(in, "a damaged tar archive: the header at byte " + std::to_string(at) +
                                   " " + what);
}

// An extension header's data (a pax record set or a GNU long name) into *text.
int read_extension(stream& in, uint64_t size, std::string* text) {
    // Caps the extension at 1 MiB, so a damaged size cannot make the reader allocate without
    // bound.
    constexpr uint64_t most = 1 << 20;
    if (size > most)
        return damaged_archive(in, "a tar extension header of " + std::to_string(size) +
                                       " bytes: more than an entry's names take");
    text->resize(static_cast<size_t>(size));
    // After the data comes the padding to the next block: 30 bytes of data take 482 more.
    if (read_exact(in, text->data(), text->size()) != 0 ||
        pass_data(in, (tar_block - size % tar_block) % tar_block, nullptr) != 0)
        return -1;
    // A GNU long name ends in a NUL, so the text is cut at its first one.
    if (!text->empty() && text->back() == '\0')
        text->resize(std::strlen(text->c_str()));
    return 0;
}

// One member's header (and its extensions' values) into the tree.
int take_tar_member(stream& in, uint64_t at, const unsigned char* header, tar_state& state,
                    rootfs_tree* tree) {
    uint64_t mode = 0, uid = 0, gid = 0, size = 0, major = 0, minor = 0;
    // The ustar field offsets: mode at 100, uid at 108, gid at 116, size at 124, devmajor at 329,
    // devminor at 337.
    if (!tar_number(header + 100, 8, &mode) || !tar_number(header + 108, 8, &uid) ||
        !tar_number(header + 116, 8, &gid) || !tar_number(header + 124, 12, &size) ||
        !tar_number(header + 329, 8, &major) || !tar_number(header + 337, 8, &minor))
        return damaged(in, at, "has a number that is not one");
    // The member's pax values are the global ones with this member's own laid over them; next is
    // emptied so those apply to one member only.
    std::map<std::string, std::string> records = state.global;
    for (const auto& [key, value] : state.next)
        records[key] = value;
    state.next.clear();
    // pax uid, gid and size replace the header's numbers.
    if (!pax_number(records, "uid", &uid) || !pax_number(records, "gid", &gid) ||
        !pax_number(records, "size", &size))
        return damaged(in, at, "has a pax number that is not one");
    std::string name = tar_text(header, 100), link = tar_text(header + 157, 100);
    const std::string prefix = tar_text(header + 345, 155);
    // The prefix is joined only when the magic is POSIX ustar's, since other tar headers use those
    // bytes differently.
    if (std::memcmp(header + 257, "ustar\0", 6) == 0 && !prefix.empty())
        name = prefix + "/" + name;
    // Name precedence, from lowest to highest: the header with its prefix, then a GNU long name,
    // then a pax path.
    if (!state.long_name.empty())
        name = state.long_name;
    if (!state.long_link.empty())
        link = state.long_link;
    state.long_name.clear();
    state.long_link.clear();
    if (records.count("path"))
        name = records["path"];
    if (records.count("linkpath"))
        link = records["linkpath"];

    rootfs_entry e;
    e.path = rootfs_member_path(name);
    e.mode = static_cast<uint32_t>(mode & 07777);
    e.uid = static_cast<uint32_t>(uid);
    e.gid = static_cast<uint32_t>(gid);
    // The type byte at 156 sets the kind, and only regular files ('0', NUL or '7') keep data as
    // nonzero here.
    const char type = static_cast<char>(header[156]);
    uint64_t data = size;
    std::string* head = nullptr;
    switch (type) {
    case '0':
    case '\0':
    case '7':
        e.type = walk::kind::regular;
        e.size = size;
        // The head is cleared, so a name archived twice keeps the later copy's bytes.
        head = &tree->heads[e.path];
        head->clear();
        break;
    case '1': { // a second name of a file archived before: its size and its first bytes
        e.type = walk::kind::regular;
        const std::string target = rootfs_member_path(link);
        // Takes the size of the last earlier entry with the target's path, if there is one.
        for (const rootfs_entry& earlier : tree->entries)
            if (earlier.path == target)
                e.size = earlier.size;
        tree->heads[e.path] = tree->heads[target];
        // For every kind but a regular file, data is 0, so pass_data reads nothing after the
        // header.
        data = 0;
        break;
    }
    case '2':
        e.type = walk::kind::symlink;
        e.link_text = link;
        e.size = link.size();
        data = 0;
        break;
    case '3':
    case '4':
        e.type = type == '3' ? walk::kind::character_device : walk::kind::block_device;
        e.major = static_cast<uint32_t>(major);
        e.minor = static_cast<uint32_t>(minor);
        data = 0;
        break;
    case '5':
        e.type = walk::kind::directory;
        data = 0;
        break;
    case '6':
        e.type = walk::kind::fifo;
        data = 0;
        break;
    default:
        return damaged(in, at,
                       std::string("is of a type the preflight does not read ('") +
                           (type >= 32 && type < 127 ? std::string(1, type) : "?") + "')");
    }
    // Rounds data up to whole blocks, so 1000 bytes pass 1024 and the next header starts on a
    // block boundary.
    if (pass_data(in, (data + tar_block - 1) / tar_block * tar_block, head) != 0)
        return -1;
    // A member naming the root (path "") has its data consumed but adds no entry.
    if (!e.path.empty())
        tree->entries.push_back(e);
    return 0;
}
} // namespace

// Splits on '/' and drops empty and "." parts: "./etc//init.d/" gives "etc/init.d" and "/" gives
// ""; ".." parts are kept as they are.
std::string rootfs_member_path(const std::string& name) {
    std::string path;
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(at, end - at);
        if (!part.empty() && part != ".")
            path += (path.empty() ? "" : "/") + part;
        at = end + 1;
    }
    return path;
}

int read_tar_stream(int fd, const std::string& path, rootfs_tree* tree, std::string* damage) {
    stream in{fd, path, damage};
    tar_state state;
    unsigned char header[tar_block];
    for (;;) {
        const uint64_t at = in.offset;
        size_t got = 0;
        if (read_some(in, header, tar_block, &got) != 0)
            return -1;
        // A stream that ends cleanly after at least one header lacks the end blocks; an empty
        // stream or a partial block counts as truncation.
        if (got < tar_block)
            return got == 0 && at > 0 ? damaged_archive(in, "the tar archive has no end blocks")
                                      : truncated(in);
        // The first all-zero block ends the archive; the second end block and any padding are
        // taken by read_rest.
        if (std::all_of(header, header + tar_block, [](unsigned char c) { return c == 0; }))
            break;
        if (!tar_checksum_holds(header))
            return damaged(in, at, "fails its checksum");
        const char type = static_cast<char>(header[156]);
        uint64_t size = 0;
        // pax 'x' and 'g' headers and GNU 'L' and 'K' names change the next member rather than
        // being members, so their data goes into state and the loop goes on.
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            std::string text;
            if (!tar_number(header + 124, 12, &size))
                return damaged(in, at, "has a size that is not a number");
            if (read_extension(in, size, &text) != 0)
                return -1;
            if (type == 'L' || type == 'K')
                (type == 'L' ? state.long_name : state.long_link) = text;
            else if (!take_pax_records(text, type == 'x' ? &state.next : &state.global))
                return damaged(in, at, "has pax records that are not well formed");
            continue;
        }
        if (take_tar_member(in, at, header, state, tree) != 0)
            return -1;
    }
    if (read_rest(in) != 0)
        return -1;
    tree->archive_bytes = in.offset;
    rootfs_settle(tree);
    return 0;
}

// ---- cpio: the newc format ("070701", or "070702" with checksums), fields in hex.

namespace {
// The newc header is six magic bytes followed by thirteen fields of eight hex digits.
constexpr size_t newc_header = 110;

// Index counts from after the magic, so index 0 is at byte 6 and index 6 at byte 54; digits may be
// either case, and "000001A4" gives 420.
bool hex_field(const char* header, int index, uint32_t* out) {
    uint32_t n = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = header[6 + index * 8 + i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        n = n * 16 + static_cast<uint32_t>(digit);
    }
    *out = n;
    return true;
}

// The bytes up to the next multiple of four: 113 gives 3, 112 gives 0.
uint64_t padding4(uint64_t length) {
    return (4 - length % 4) % 4;
}

int cpio_damaged(const stream& in, uint64_t at, const char* what) {
    return damaged_archive(in, std::string("a damaged cpio archive: the header at byte ") +
                                   std::to_string(at) + " " + what);
}
} // namespace

int read_cpio_stream(int fd, const std::string& path, rootfs_tree* tree, std::string* damage) {
    stream in{fd, path, damage};
    // A file of several names has its data with one of them (GNU cpio: the last): each name
    // takes the size and first bytes of the one that has them.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<size_t>> names_of_inode;
    // The keys are devmajor, devminor and inode, so the same inode number on another device is
    // another file.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, size_t> data_of_inode;
    for (;;) {
        const uint64_t at = in.offset;
        char header[newc_header];
        if (read_exact(in, header, newc_header) != 0)
            return -1;
        if (std::memcmp(header, "070701", 6) != 0 && std::memcmp(header, "070702", 6) != 0)
            return cpio_damaged(in, at, "has no newc magic");
        // f follows newc's order: ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor,
        // rdevmajor, rdevminor, namesize, check.
        uint32_t f[13] = {};
        for (int i = 0; i < 13; ++i)
            if (!hex_field(header, i, &f[i]))
                return cpio_damaged(in, at, "has a field that is not hex digits");
        const uint32_t ino = f[0], mode = f[1], nlink = f[4], size = f[6], name_size = f[11];
        // The name size counts its NUL, so zero cannot be valid; the cap bounds the allocation.
        if (name_size == 0 || name_size > 65536)
            return cpio_damaged(in, at, "has a name size out of range");
        std::string name(name_size, '\0');
        // The header and name are padded together to four bytes: a 10-byte name ends at byte 120
        // and needs none, while an 11-byte one takes 3.
        if (read_exact(in, name.data(), name_size) != 0 ||
            pass_data(in, padding4(newc_header + name_size), nullptr) != 0)
            return -1;
        // Cut at the first NUL, which drops the terminator the size counts.
        name.resize(std::strlen(name.c_str()));
        // The trailer ends the archive, and whatever follows it goes to read_rest.
        if (name == "TRAILER!!!")
            break;
        bool known = false;
        rootfs_entry e;
        e.path = rootfs_member_path(name);
        e.type = kind_of_mode(mode, &known);
        if (!known)
            return cpio_damaged(in, at, "has a mode of no file type");
        e.mode = mode & 07777;
        e.uid = f[2];
        e.gid = f[3];
        std::string* head = nullptr;
        if (e.type == walk::kind::regular) {
            e.size = size;
            head = &tree->heads[e.path];
            head->clear();
        } else if (e.type == walk::kind::symlink) {
            // A symlink's data is its text, read here with a cap, so no data is left to pass for
            // it below.
            if (size > 65536)
                return cpio_damaged(in, at, "has a link text too long for one");
            e.link_text.resize(size);
            if (read_exact(in, e.link_text.data(), size) != 0)
                return -1;
            e.size = size;
        } else if (e.type == walk::kind::character_device || e.type == walk::kind::block_device) {
            e.major = f[9];
            e.minor = f[10];
        }
        const uint64_t data_left = e.type == walk::kind::symlink ? 0 : size;
        // The remaining data is passed with the head kept only for regular files, then padded to
        // four bytes.
        if (pass_data(in, data_left, head) != 0 || pass_data(in, padding4(size), nullptr) != 0)
            return -1;
        // The root's entry is dropped only after its data is consumed, which keeps the stream
        // aligned.
        if (e.path.empty())
            continue;
        // Only regular files with more than one link are tracked; an entry with a nonzero size
        // counts as the one carrying the data, the last such one when there are several.
        if (e.type == walk::kind::regular && nlink > 1) {
            const auto inode = std::make_tuple(f[7], f[8], ino);
            names_of_inode[inode].push_back(tree->entries.size());
            if (size > 0)
                data_of_inode[inode] = tree->entries.size();
        }
        tree->entries.push_back(e);
    }
    // After the whole archive, every name of a linked inode gets the size and head of its
    // data-carrying name; an inode whose names all have size zero is left alone.
    for (const auto& [inode, names] : names_of_inode) {
        const auto with_data = data_of_inode.find(inode);
        if (with_data == data_of_inode.end())
            continue;
        const rootfs_entry& source = tree->entries[with_data->second];
        // Copied once, then assigned to every name, the source's own included.
        const std::string head = tree->heads[source.path];
        const uint64_t size = source.size;
        for (size_t index : names) {
            tree->entries[index].size = size;
            tree->heads[tree->entries[index].path] = head;
        }
    }
    // Drains what follows the trailer, so archive_bytes covers the whole stream before
    // rootfs_settle finishes the tree.
    if (read_rest(in) != 0)
        return -1;
    tree->archive_bytes = in.offset;
    rootfs_settle(tree);
    return 0;
}
