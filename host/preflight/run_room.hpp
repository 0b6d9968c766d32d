// The room one run takes: of the guest's RAM disk, which must hold the package as the device's
// RAM disk would, of the build host's work directory (TMPDIR), of memory and of time.
// unseal-preflight passes these figures on as they are, the last two unless it is given others.
#pragma once

#include "sealed_tree.hpp"

#include <cstdint>
#include <string>

struct run_room {
    uint64_t staged_bytes = 0;    // what the package takes of a tmpfs, in whole pages
    uint64_t ramdisk_mib = 0;     // the tmpfs's size=: every entry's pages and a margin
    uint64_t ramdisk_inodes = 0;  // its nr_inodes=: every file, directory and link, and a margin
    uint64_t work_mib = 0;        // the package's archive, the guest's image and its console
    uint64_t memory_mib = 0;      // the guest's default memory
    uint64_t timeout_seconds = 0; // the default limit on the whole boot
};

run_room room_of(const sealed_tree& tree);

// The guest's memory for a package of these bytes (its files' own): the package and 768 MiB for
// the guest, within 1024-3072 MiB.
uint64_t default_memory_mib(uint64_t package_bytes);
// What an entry of this name (and link text) takes of a GNU tar archive besides its data: its
// header, and the extra header and blocks of a name or link text past 100 bytes.
uint64_t tar_header_bytes(const std::string& name, const std::string& link_text);
// The guest's memory that holds this many bytes in memory (a package, and a userland in its
// tmpfs) beside the guest's own, unbounded: what a run needs at least.
uint64_t memory_needed_mib(uint64_t bytes_in_memory);
// The most guest memory unseal-preflight's --memory takes.
inline constexpr uint64_t most_guest_memory_mib = 3072;
// The limit on the whole boot for a package of these bytes and this many entries.
uint64_t default_timeout_seconds(uint64_t package_bytes, uint64_t entries);
