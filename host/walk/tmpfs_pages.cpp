/*
 * Counts the tmpfs pages taken by a tree's entries below a directory, and words the refusal when
 * that total exceeds the device's RAM disk.
 */
#include "tmpfs_pages.hpp"

#include "package/package.hpp"

#include <set>

namespace walk {

namespace {
// tmpfs keeps a link's text, with its terminator, in the inode up to this length.
constexpr uint64_t inline_link_bytes = 128;

// Rounds up to a whole page: 5000 bytes take 8192, and 0 bytes take 0.
uint64_t whole_pages(uint64_t bytes) {
    return (bytes + tmpfs_page - 1) / tmpfs_page * tmpfs_page;
}
} // namespace

uint64_t tmpfs_page_bytes(const tree& t, int dir) {
    uint64_t bytes = 0;
    std::set<int> counted;
    for (const auto& [path, id] : names_below(t, dir)) {
        // A file with several names is counted at its first name only.
        if (!counted.insert(id).second)
            continue;
        const node& n = t.nodes[id];
        if (n.type == kind::regular)
            bytes += whole_pages(static_cast<uint64_t>(n.size));
        else if (n.type == kind::symlink && n.link_text.size() + 1 > inline_link_bytes)
            bytes += tmpfs_page;
    }
    return bytes;
}

std::string ramdisk_overflow(uint64_t file_bytes, uint64_t page_bytes) {
    // tmpfs_page / 1024 gives the 4 of "4 KiB", and ramdisk_bytes >> 30 gives the count of GiB.
    return "its files (" + std::to_string(file_bytes) + " bytes) take " +
           std::to_string(page_bytes) + " bytes of the device's RAM disk in whole " +
           std::to_string(tmpfs_page / 1024) + " KiB pages, more than its " +
           std::to_string(staging::ramdisk_bytes) + " bytes (" +
           std::to_string(staging::ramdisk_bytes >> 30) + " GiB)";
}

} // namespace walk
