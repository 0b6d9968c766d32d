// The verdict on one preflight run: what the guest reported against what the sealed tree and the
// walk rules say unseal -d must do. Only what differs is a problem; the lines unseal must print
// for this tree (a second name of a file, a link out of the tree) are notes.
#pragma once

#include "guest_protocol.hpp"
#include "sealed_tree.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// A line unseal must print, or instead one of or_else ("" for no line at all), where the
// device's own files decide (a link that leaves the package).
struct expected_line {
    std::string line;
    std::vector<std::string> or_else;
};

// What the walk rules say of the sealed tree.
struct expected_run {
    std::vector<expected_line> lines; // unseal's standard output, in any order
    // Regular files unseal leaves as they are, each with the rule's line that says why ("" when
    // its walk never reaches the file and no line names it).
    std::map<std::string, std::string> kept;
};

struct judge_options {
    bool trailer = true;        // the device has no /usr/bin/verify_pkg
    uint64_t limit_seconds = 0; // --timeout
    int qemu_status = 0;        // 124 or 137: killed at the limit
    std::string plain_root;     // --plain, or empty
    // With --plain: each sealed regular file's plaintext digest; a path absent here is not in it.
    std::map<std::string, std::string> plain_digests;
};

struct verdict {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    std::vector<std::string> hints;
    uint64_t files_checked = 0;
};

bool guest_timed_out(int qemu_status);

verdict judge_run(const guest_report& guest, const sealed_tree& sealed,
                  const expected_run& predicted, const judge_options& options);
