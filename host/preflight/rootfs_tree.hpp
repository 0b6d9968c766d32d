// The device's own root file system as one record, whatever form it came in: every entry below
// its root by path, and the first bytes of the regular files whose contents the check needs.
#pragma once

#include "host/walk/walk_tree.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct rootfs_entry {
    std::string path; // below the root, no leading or trailing slash: "bin/sh"
    walk::kind type = walk::kind::regular;
    uint32_t mode = 0; // the permission bits with set-user, set-group and sticky: 07777
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;     // a regular file's bytes, a link's text's; 0 for the others
    std::string link_text; // a symbolic link's
    uint32_t major = 0;    // a device node's numbers
    uint32_t minor = 0;
};

bool operator==(const rootfs_entry& a, const rootfs_entry& b);

// The forms an image comes in, found from its contents.
enum class rootfs_source {
    directory,
    tar,
    tar_gzip,
    tar_bzip2,
    tar_xz,
    tar_zstd,
    cpio,
    cpio_gzip,
    squashfs,
    ext,
};

struct rootfs_tree {
    rootfs_source source = rootfs_source::directory;
    std::vector<rootfs_entry> entries; // sorted by path; the root itself is not one
    // A regular file's first bytes, by path, where the reading had them on the way (an
    // archive's); the others are read when asked for.
    std::map<std::string, std::string> heads;
    std::map<std::string, uint64_t> inodes; // an ext image's, by path: debugfs reads by them
    uint64_t archive_bytes = 0;             // a tar's or cpio's plain bytes, as read
};

// The sum of the regular files' sizes.
uint64_t rootfs_file_bytes(const rootfs_tree& tree);
// What the tree takes of a tmpfs, in whole pages (the walk model's count).
uint64_t rootfs_page_bytes(const rootfs_tree& tree);
// The entry of path, or nullptr.
const rootfs_entry* rootfs_find(const rootfs_tree& tree, const std::string& path);
// Sorts the entries by path; a later entry of a path already seen replaces the earlier one, as
// extracting an archive would leave it.
void rootfs_settle(rootfs_tree* tree);
