// The device's root file system from a tar or a newc cpio archive, read from a descriptor as it
// comes (a file, or a decompressor's output): each header into the tree record, a regular file's
// first bytes kept, the rest of its data passed over. Nothing is written to the host.
#pragma once

#include "rootfs_tree.hpp"

#include <string>

// How many of a regular file's first bytes the reading keeps: an ELF header's.
inline constexpr size_t rootfs_head_bytes = 64;

// Reads fd to its end into *tree (its entries, heads and archive_bytes). path names the archive
// in the messages. 0; -1 once a read's failure is reported, or with *damage saying, unreported,
// what is wrong with the archive (a decompressor's own failure, when there is one, says it
// better: the caller chooses).
[[nodiscard]] int read_tar_stream(int fd, const std::string& path, rootfs_tree* tree,
                                  std::string* damage);
[[nodiscard]] int read_cpio_stream(int fd, const std::string& path, rootfs_tree* tree,
                                   std::string* damage);

// An archive's member name as the tree's path: no leading "/" or "./", no trailing "/", no empty
// or "." component; "" for the root.
std::string rootfs_member_path(const std::string& name);
