#include "run_room.hpp"

#include "host/walk/tmpfs_pages.hpp"
#include "package/package.hpp"

#include <algorithm>
#include <set>

namespace {
constexpr uint64_t mib = 1048576;
constexpr uint64_t ramdisk_margin_mib = 64;
// Inodes beyond the package's own: an eighth more, and at least this many.
constexpr uint64_t least_spare_inodes = 1024;
// The guest's image and its cpio archive (BusyBox, the device build, the cipher's program).
constexpr uint64_t image_bytes = 64 * mib;
constexpr uint64_t block = 512; // tar's
// The default limit: the boot and the small cases' 300 s, and for a package's size and its
// number of entries more than twice what the guest took on a loaded host (0.8 s a MiB for 2040
// MiB; 150 s in all for 17,006 entries, 9 ms each, staged, walked, listed and digested).
constexpr uint64_t base_seconds = 300;
constexpr uint64_t seconds_per_mib = 2;
constexpr uint64_t entries_per_second = 40;
// The guest's memory: the package, which its RAM disk holds in memory, and the guest's own.
constexpr uint64_t guest_own_mib = 768;
constexpr uint64_t least_memory_mib = 1024;

uint64_t whole(uint64_t bytes, uint64_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

uint64_t in_mib(uint64_t bytes) {
    return (bytes + mib - 1) / mib;
}

// What the guest prints of an entry on its console: its path in hex in the listing of the RAM
// disk, 16 bytes a record, and a regular file's record of size and digest.
uint64_t console_bytes(const std::string& path, bool regular) {
    constexpr uint64_t record = 80, file_record = 130;
    const uint64_t listed = (path.size() + 3 + 15) / 16 * record;
    return listed + (regular ? file_record + 2 * path.size() : 0);
}
} // namespace

uint64_t tar_header_bytes(const std::string& name, const std::string& link_text) {
    uint64_t bytes = block;
    for (const std::string* text : {&name, &link_text})
        if (text->size() > 100)
            bytes += block + whole(text->size() + 1, block);
    return bytes;
}

run_room room_of(const sealed_tree& tree) {
    uint64_t inodes = 1, entries = 0, archive = tar_header_bytes("./", ""), console = 0;
    std::set<int> counted;
    for (const auto& [path, id] : walk::names_below(tree.staged, tree.staged.ramdisk)) {
        const walk::node& n = tree.staged.nodes[id];
        const bool first_name = counted.insert(id).second;
        const bool directory = n.type == walk::kind::directory;
        inodes += first_name ? 1 : 0;
        ++entries;
        archive += tar_header_bytes("./" + path + (directory ? "/" : ""), n.link_text);
        // A second name of a file is a link in the archive, without the file's bytes.
        if (n.type == walk::kind::regular && first_name)
            archive += whole(static_cast<uint64_t>(n.size), block);
        console += console_bytes(path, n.type == walk::kind::regular);
    }
    // Two zero blocks end the archive, written in records of 20 blocks.
    archive = whole(archive + 2 * block, 20 * block);
    run_room room;
    room.staged_bytes = walk::tmpfs_page_bytes(tree.staged, tree.staged.ramdisk);
    room.ramdisk_mib =
        std::min<uint64_t>(in_mib(room.staged_bytes) + ramdisk_margin_mib, staging::ramdisk_mib);
    room.ramdisk_inodes = inodes + std::max(least_spare_inodes, inodes / 8);
    room.work_mib = in_mib(archive + image_bytes + console);
    room.memory_mib = default_memory_mib(tree.regular_bytes);
    room.timeout_seconds = default_timeout_seconds(tree.regular_bytes, entries);
    return room;
}

uint64_t memory_needed_mib(uint64_t bytes_in_memory) {
    return in_mib(bytes_in_memory) + guest_own_mib;
}

uint64_t default_memory_mib(uint64_t package_bytes) {
    return std::clamp(memory_needed_mib(package_bytes), least_memory_mib, most_guest_memory_mib);
}

uint64_t default_timeout_seconds(uint64_t package_bytes, uint64_t entries) {
    return base_seconds + seconds_per_mib * in_mib(package_bytes) +
           (entries + entries_per_second - 1) / entries_per_second;
}
