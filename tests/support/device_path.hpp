// Paths of a given length, for the limit of the paths the walk joins.
#pragma once

#include "package/package.hpp"

#include <string>

namespace test_support {

// The longest path the walk joins: the buffer less its terminator.
constexpr size_t longest_joined_path = staging::joined_path_size - 1;

// A path below top such that top + "/" + it has exactly length characters: directories whose
// names have step characters, then a file name of the 1 to step + 1 characters left.
std::string path_below(const std::string& top, size_t length, size_t step = 200);

// A staged path ("setup/...") of exactly length characters on the device, once "/mnt/ramdisk/"
// is put before it.
std::string device_path(size_t length, size_t step = 200);

} // namespace test_support
