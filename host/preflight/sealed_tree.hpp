// The sealed tree on the build host as the judge needs it: the walk model's tree of it (every
// entry, nothing followed, each file's names one node, each directory's names by name) and
// beside it what the model does not hold, each regular file's digest. Sizes are whole bytes in
// 64 bits, so a package of 2 GiB and more is counted as it is.
#pragma once

#include "host/walk/walk_tree.hpp"

#include <cstdint>
#include <map>
#include <string>

struct sealed_tree {
    walk::tree staged; // as it would be staged at /mnt/ramdisk, names by name
    // A regular file's path below the tree ("setup/app/lib"): its SHA-256, lower-case hex.
    std::map<std::string, std::string> sha256;
    uint64_t regular_bytes = 0; // every regular file's size, once per file
};

// Reads the tree below root, each regular file's digest too when with_digests; reported and -1
// on a failure.
[[nodiscard]] int read_sealed_tree(const std::string& root, bool with_digests, sealed_tree* tree);

// The SHA-256 of a file's contents (following links), or reported and -1.
[[nodiscard]] int file_sha256(const std::string& path, std::string* digest);
