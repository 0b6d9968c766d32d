// The verdict on one preflight run: what the guest reported against what the sealed tree and the
// walk rules (host/walk/walk_model.hpp) say unseal -d must do. Only what differs is a problem; the
// lines unseal must print for this tree (a second name of a file, a link out of the tree) are
// notes.
#pragma once

#include "guest_protocol.hpp"
#include "sealed_tree.hpp"

#include "host/walk/walk_model.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct judge_options {
    bool trailer = true;        // the device has no /usr/bin/verify_pkg
    uint64_t limit_seconds = 0; // --timeout
    int qemu_status = 0;        // 124 or 137: killed at the limit
    std::string plain_root;     // --plain, or empty
    // With --plain: each sealed regular file's plaintext digest; a path absent here is not in it.
    std::map<std::string, std::string> plain_digests;
    // A fault drill's run (drill_judging.hpp): a file the walk rules leave as it is is the
    // fault's, left byte for byte with the library's line on standard error; no SCRIPT or DONE.
    bool drill = false;
    uint64_t expected_status = 0; // unseal's, or the hand-over's
    bool remount = true;          // false: the RAM disk keeps its size, the remount made to fail
    uint64_t ramdisk_kib = 0;     // without the remount: the RAM disk the guest made, 0 unknown
    std::string handover_line;    // what one line of standard error names: the refused script
    std::set<std::string> not_plaintext; // decrypted into other than the plaintext: shrunk only
    std::string rewritten_why;           // why the device may rewrite a file it cannot decrypt
};

struct verdict {
    std::vector<std::string> problems;
    std::vector<std::string> notes;
    std::vector<std::string> hints;
    uint64_t files_checked = 0;
    std::vector<std::string> failed_files; // every file a problem names, by name
    // What each problem is about, for a report by file and by check: the file of the package
    // (its path below the RAM disk) problems[i] names, by i; and each check as it begins, with
    // the index its problems start at (a problem of no file is the last check's begun before
    // it). A check never begun was not reached.
    std::map<size_t, std::string> problem_file;
    std::vector<std::pair<size_t, std::string>> checks_begun;
    std::set<std::string> files_judged; // every file of the package the judge checked
};

// The checks of a run, as checks_begun names them, in the order the judge makes them.
namespace run_check {
inline const char guest[] = "the guest's run to its end";
inline const char staging[] = "the package staged on the RAM disk";
inline const char exit_status[] = "unseal's exit status";
inline const char ramdisk[] = "the RAM disk remounted";
inline const char listing[] = "the files listed after the run";
inline const char check_script[] = "setup/check in the device's BusyBox sh";
inline const char patch_script[] = "setup/patch in the device's BusyBox sh";
inline const char output[] = "unseal's standard output";
inline const char errors[] = "unseal's standard error";
inline const char walk_rules[] = "the walk rules' lines for this tree";
} // namespace run_check

// Whether a file of size bytes is after bytes once decrypted: less a padding of 1-16 bytes, and
// less the trailer's 8 when it has one.
bool shrunk_by_a_padding(uint64_t size, uint64_t after, bool trailer);

// predicted is the walk rules' run on sealed.staged's nodes, staged in any order: its lines are
// unseal's standard output, taken in any order, and a regular file it does not decrypt is one
// unseal leaves as it is.
verdict judge_run(const guest_report& guest, const sealed_tree& sealed,
                  const walk::predicted_run& predicted, const judge_options& options);
