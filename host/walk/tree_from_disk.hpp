// A walk tree (walk_tree.hpp) read from a real directory tree: lstat of every entry, readlink of
// every symbolic link, nothing followed, each file's names sharing one node.
#pragma once

#include "walk_tree.hpp"

#include <string>

namespace walk {

// The order the walk is taken to meet a directory's names in: the one this host's readdir
// gives, or by name (byte order). Neither need be the device's, whose file system and unpacking
// decide it; take_directory_order sets a known one.
enum class directory_order { as_read, by_name };

// Adds everything below dir as the entries of directory node into, each node's source its path
// on disk. 0, or -1 once the failure is reported.
[[nodiscard]] int read_tree_from_disk(const std::string& dir, tree& t, int into,
                                      directory_order order);

} // namespace walk
