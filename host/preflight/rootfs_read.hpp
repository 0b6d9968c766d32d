// The device's root file system read into one tree record, whatever its form, and a regular
// file's first bytes from it. Nothing is mounted, extracted or followed on the host.
#pragma once

#include "rootfs_tree.hpp"

#include <string>

// Finds the form of path and reads it into *tree. 0, or -1 once reported.
[[nodiscard]] int read_rootfs(const std::string& path, rootfs_tree* tree);

// The first length bytes of the regular file entry (a path of the tree). 0, or -1 once
// reported.
[[nodiscard]] int read_rootfs_head(const std::string& path, const rootfs_tree& tree,
                                   const std::string& entry, size_t length, std::string* head);
