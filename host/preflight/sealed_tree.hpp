// The sealed tree on the build host as the judge needs it: the walk model's tree of it (every
// entry, nothing followed, each file's names one node) and, by path, each entry's type, size,
// a regular file's digest and a link's text. Sizes are whole bytes in 64 bits, so a package of 2
// GiB and more is counted as it is.
#pragma once

#include "host/walk/walk_tree.hpp"

#include <cstdint>
#include <string>
#include <vector>

struct sealed_entry {
    std::string path; // relative to the tree: "flash.bin", "setup/app/lib"
    walk::kind type = walk::kind::regular;
    uint64_t size = 0;
    std::string sha256;    // a regular file's, lower-case hex
    std::string link_text; // a symbolic link's
};

struct sealed_tree {
    walk::tree staged;                 // as it would be staged at /mnt/ramdisk, names by name
    std::vector<sealed_entry> entries; // each directory before what it holds
    uint64_t regular_bytes = 0;        // every regular file's size, once per file
};

// Reads the tree below root, each regular file's digest too when with_digests; reported and -1
// on a failure.
[[nodiscard]] int read_sealed_tree(const std::string& root, bool with_digests, sealed_tree* tree);

// The SHA-256 of a file's contents (following links), or reported and -1.
[[nodiscard]] int file_sha256(const std::string& path, std::string* digest);
