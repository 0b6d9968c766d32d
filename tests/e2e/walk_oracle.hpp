// What a run of unseal -d must do to a generated tree: the walk model's prediction
// (host/walk/walk_model.hpp) for the tree as the sandbox stages it, each file decrypted with the
// build's key. Which files it decrypts, each once, and which entries it refuses, with which line.
#pragma once

#include "host/walk/walk_model.hpp"
#include "random_tree.hpp"

#include <string>

namespace property {

// The generated tree as the walk model takes it: /mnt/ramdisk, and the outside folder at its
// path; nothing else exists in the sandbox.
walk::tree walk_tree_of(const tree& t);

// Puts every directory's entries of the staging area in the order the run met them: order is
// the sandbox's listing (relative paths, each ended by a NUL byte). Returns what does not match
// the tree, or "".
std::string take_directory_order(tree& t, const std::string& order);

// Throws when the rules give no outcome for the tree.
walk::predicted_run expected_outcome(const tree& t);

} // namespace property
