// The form of the device's root file system, found from its first bytes, not its name; a
// compressed archive's from its decompressed first bytes.
#pragma once

#include "rootfs_tree.hpp"

#include <string>

// Into *source. 0, or -1 once reported (unreadable, or of no form the preflight reads).
[[nodiscard]] int find_rootfs_source(const std::string& path, rootfs_source* source);

// "tar.gz", "cpio", "squashfs", ...: the form as the KEY=VALUE lines name it.
const char* rootfs_source_word(rootfs_source source);
// The one word the guest is given with the disk file: tar, cpio, squashfs or ext.
const char* rootfs_disk_form(rootfs_source source);
// The decompressor of a compressed archive ("gzip"), or nullptr.
const char* rootfs_decompressor(rootfs_source source);
