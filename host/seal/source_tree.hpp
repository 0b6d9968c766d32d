// The source tree as the write reads it, after the scan: every entry opened relative to its
// directory's open descriptor, never through a symbolic link, and taken only while it is what
// the scan saw. A tree changed in between (a directory swapped for a link out of the tree, a
// file for a FIFO) is refused; nothing from elsewhere gets into the package.
#pragma once

#include "common/owned_resources.hpp"
#include "seal_types.hpp"

#include <string>
#include <vector>

struct open_directory {
    std::string relative; // "" for the top
    owned_fd fd;
};

struct source_tree {
    std::string top;
    std::vector<open_directory> open; // the top, then the directories down to the last taken
};

// 0 with the top open (as given, as the scan took it), or -1 once reported.
[[nodiscard]] int open_source_tree(const std::string& top, source_tree* tree);

// What the write takes of one entry: a file open for reading, or a link's text.
struct source_entry {
    owned_fd file;
    std::string link_text;
};

// Takes the next entry in the scan's order (a directory before its contents). 0 when it is still
// what the scan saw, a directory then staying open for its contents; -1 once
// "PATH: changed since it was scanned: ..." or the call that failed is reported.
[[nodiscard]] int take_source_entry(source_tree* tree, const tree_entry& entry,
                                    source_entry* taken);
