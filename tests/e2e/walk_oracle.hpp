// What a run of unseal -d must do to a tree, worked out from the rules the README gives
// ("Where unseal is stricter than a plain in-place decryptor") and nothing else: which files it
// decrypts, each once, and which entries it refuses, with which line.
#pragma once

#include "random_tree.hpp"

#include <map>
#include <string>
#include <vector>

namespace property {

struct expected_run {
    std::vector<std::string> lines;           // standard output, in the order of the walk
    std::vector<std::string> library_reasons; // standard error, a line for each
    std::map<int, std::string> decrypted;     // node: its contents after the run
};

// Puts every directory's entries of the staging area in the order the run met them: order is
// the sandbox's listing (relative paths, each ended by a NUL byte). Returns what does not match
// the tree, or "".
std::string take_directory_order(tree& t, const std::string& order);

expected_run expected_outcome(const tree& t);

} // namespace property
