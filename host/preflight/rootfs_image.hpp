// The device's root file system from a squashfs or an ext2/3/4 image, read through Debian's
// tools without mounting it: unsquashfs's long listing and its -cat, debugfs's parseable
// listing, stat and cat, each file by its inode number.
#pragma once

#include "rootfs_tree.hpp"

#include <string>

// The image's entries into *tree. 0, or -1 once reported (the tool's own message shown).
[[nodiscard]] int read_squashfs_tree(const std::string& image, rootfs_tree* tree);
[[nodiscard]] int read_ext_tree(const std::string& image, rootfs_tree* tree);

// The first length bytes of the regular file at path (a tree path) of the image.
[[nodiscard]] int read_squashfs_head(const std::string& image, const std::string& path,
                                     size_t length, std::string* head);
[[nodiscard]] int read_ext_head(const std::string& image, const rootfs_tree& tree,
                                const std::string& path, size_t length, std::string* head);
