// Trees on disk: writing files into one, walking one, its names and modes, and snapshots of one
// as text.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// Writes relative below top with the given mode, making the directories it needs.
void write_tree_file(const std::string& top, const std::string& relative,
                     const std::string& contents, mode_t mode = 0644);

// The names in the directory at path, "." and ".." left out, in directory order; throws when it
// cannot be listed.
std::vector<std::string> directory_names(const std::string& path);

// The permission bits of path itself (a link's own), and a failure if it cannot be looked up.
mode_t mode_of(const std::string& path);

// Visits top (as "") and every entry below it by relative path, each directory before what it
// holds and completely before its next sibling, in directory order; links are not followed.
void walk_tree(const std::string& top,
               const std::function<void(const std::string& relative, const struct stat&)>& visit);

// Every entry below top (top itself as ""), by relative path: its type and mode, a file's bytes
// (of a file over 16 MiB, its size and allocated blocks), a link's text, a device's numbers, and
// with_times its modification time. Equal snapshots mean equal trees.
using tree_snapshot = std::map<std::string, std::string>;
tree_snapshot snapshot_tree(const std::string& top, bool with_times = false);

// What snapshot_tree says of a regular file of that mode holding contents (up to 16 MiB).
std::string file_description(mode_t mode, const std::string& contents);

// Every regular file below top, by relative path: its bytes.
std::map<std::string, std::string> regular_files(const std::string& top);

// Equal snapshots, or the paths where they differ, without dumping megabytes of contents.
::testing::AssertionResult same_tree(const tree_snapshot& actual, const tree_snapshot& expected);

} // namespace test_support
