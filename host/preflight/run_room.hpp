// The room one run takes: of the guest's RAM disk, which must hold the package as the device's
// 2 GiB RAM disk would, of the build host's work directory (TMPDIR), and of time. unseal-preflight
// passes these figures on as they are.
#pragma once

#include "sealed_tree.hpp"

#include <cstdint>

struct run_room {
    uint64_t staged_bytes = 0;    // what the package takes of a tmpfs, in whole pages
    uint64_t ramdisk_mib = 0;     // the tmpfs's size=: every entry's pages and a margin
    uint64_t ramdisk_inodes = 0;  // its nr_inodes=: every file, directory and link, and a margin
    uint64_t work_mib = 0;        // the package's archive, the guest's image and its console
    uint64_t timeout_seconds = 0; // the default limit on the whole boot
};

run_room room_of(const sealed_tree& tree);
