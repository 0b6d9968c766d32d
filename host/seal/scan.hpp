// The scan of a staging area before anything is written: the entries seal writes, and every
// problem unseal would refuse or mishandle.
#pragma once

#include "seal_types.hpp"

#include <string>
#include <vector>

struct scan_options {
    bool sealed;  // a sealed tree (--verify): sizes are taken as they stand
    bool trailer; // flash.bin carries the 8-byte trailer
    // Every link below setup/ must lead to an encrypted regular file of the setup tree, the same
    // way on the device as here; otherwise any link is kept, whatever it leads to.
    bool strict_links;
};

// Every entry below top (flash.bin, setup/ and all of setup/ in name order, a directory before
// its contents); or -1 once every problem is reported, each on a line of its own, and their
// count after several.
[[nodiscard]] int scan_staging_area(const std::string& top, const scan_options& options,
                                    std::vector<tree_entry>* entries);
