// Writing a scanned staging area, sealed, into its destination: all of it or nothing.
#pragma once

#include "host/tables/key_and_iv.hpp"
#include "package/package.hpp"
#include "scan.hpp"

#include <ctime>
#include <string>
#include <vector>

struct seal_options {
    bool trailer;
    unsigned char trailer_bytes[sealed_file::flash_trailer];
    bool fixed_time; // every entry's time is time (SOURCE_DATE_EPOCH), not the source's
    timespec time;
};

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
