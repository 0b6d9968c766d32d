// The line on standard output after a tree is sealed.
#pragma once

#include "seal_types.hpp"

#include <string>
#include <vector>

// Files sealed, files copied clear, bytes written, and the key's fingerprint.
void print_seal_summary(const std::string& destination, const std::vector<tree_entry>& entries,
                        bool trailer, const std::string& fingerprint);
