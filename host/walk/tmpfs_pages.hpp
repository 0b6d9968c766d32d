// What a tree takes of a tmpfs, as the kernel counts it against the mount's size=: whole pages.
// seal and unseal-preflight both ask whether a package fits the device's RAM disk this way.
#pragma once

#include "walk_tree.hpp"

#include <cstdint>
#include <string>

namespace walk {

inline constexpr uint64_t tmpfs_page = 4096;

// The bytes of whole pages that the entries below dir take: each regular file its size rounded
// up to a page, once however many names it has; a link whose text is too long to be kept in its
// inode a page. A directory takes none: tmpfs keeps its names in memory, beside the size=.
uint64_t tmpfs_page_bytes(const tree& t, int dir);

// Why a package of file_bytes that takes page_bytes does not fit the device's RAM disk: "its
// files (N bytes) take M bytes of the device's RAM disk in whole 4 KiB pages, more than its
// 2147483648 bytes (2 GiB)".
std::string ramdisk_overflow(uint64_t file_bytes, uint64_t page_bytes);

} // namespace walk
