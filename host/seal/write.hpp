// Writing a scanned staging area, sealed, into its destination: all of it or nothing.
#pragma once

#include "host/tables/key_and_iv.hpp"
#include "seal_types.hpp"

#include <string>
#include <vector>

// DEST may be missing (its parent must exist) or an empty directory, and must lie outside SRC.
// 0, or -1 once reported.
[[nodiscard]] int check_destination(const std::string& source, const std::string& destination,
                                    bool* exists);

// Writes the scanned entries of source, sealed, into a temporary directory, and moves the whole
// into destination at the end. On a failure, or when SIGINT, SIGTERM or SIGHUP comes (the
// handlers are the caller's), what was written is removed again and destination is as it was.
[[nodiscard]] int write_sealed_tree(const std::string& source, const std::string& destination,
                                    bool destination_exists, const std::vector<tree_entry>& entries,
                                    const key_and_iv& material, const seal_options& options);
