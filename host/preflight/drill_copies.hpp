// The fault drill's copies of a sealed package: for each fault a release can carry, the files
// that replace the package's in one run of the device build, and the line of drills.conf that
// says how the guest runs it. The plan is made from the sealed tree alone, so the judge makes
// the same plan again to know what each drill's copy carries.
#pragma once

#include "sealed_tree.hpp"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// How one file of a drill's copy is made from the package's file at the same path.
enum class copy_kind {
    encrypted, // its first length bytes encrypted once more under the drill's key, the rest kept
    cut,       // its first length bytes
    damaged,   // as it is, but the block at damaged_offset changed
    appended,  // as it is, and an 8-byte trailer of zeros after it
    unchanged, // as it is (only its mode differs)
};

struct drill_copy {
    std::string path; // below the package: "flash.bin", "setup/app/lib.so"
    copy_kind kind = copy_kind::unchanged;
    uint64_t length = 0;          // encrypted and cut: the bytes of the package's file taken
    uint64_t damaged_offset = 0;  // damaged: the first byte of the changed block
    bool without_execute = false; // its mode with no execute bit
};

struct drill_plan {
    std::string name;  // the folder's name and drills.conf's
    std::string fault; // one line, for the report
    std::vector<drill_copy> copies;
    uint64_t ramdisk_kib = 0; // 0: the RAM disk as for the main run
    bool remount = true;      // false: unseal's remount is made to fail
    bool handover = false;    // true: unseal runs without -d and hands over to check && patch
    std::string left_out;     // why the package cannot carry this drill, or ""
};

// The block a damaged copy's block is XORed with: every bit of a byte changes in a pattern.
inline constexpr unsigned char damage_pattern = 0x5a;

// Every drill, in the order they run, those the package cannot carry with left_out set. tree is
// read with its digests; trailer as the device expects flash.bin. "" or why no plan (the walk
// rules give no run of the tree).
std::string plan_drills(const sealed_tree& tree, bool trailer, std::vector<drill_plan>* plans);

// The key and IV the another-key drill encrypts under: SHA-256 of a fixed text and every
// regular file's path and digest, so a package's drill is the same every time.
struct drill_key {
    unsigned char key[32];
    unsigned char iv[16];
};
drill_key drill_key_of(const sealed_tree& tree);

// drills.conf's line of a drill that runs: "NAME ramdisk_kib=KIB|- remount=yes|no handover=yes|no".
std::string drills_conf_line(const drill_plan& plan);

// Writes each drill's copies below out/NAME/ (out exists and is empty), each directory with its
// package's mode, and out/drills.conf. 0, or -1 once reported.
[[nodiscard]] int write_drill_copies(const std::string& sealed, const sealed_tree& tree,
                                     const std::vector<drill_plan>& plans, const std::string& out);
