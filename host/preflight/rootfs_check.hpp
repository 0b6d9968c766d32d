// unseal-preflight-judge rootfs-check: whether the device's own root file system can carry the
// run, before anything boots: its /bin/sh a program of the device build's architecture, the
// userland and the package within the guest's memory. Prints KEY=VALUE lines as check does.
#pragma once

#include "rootfs_tree.hpp"

#include <cstdint>
#include <string>

struct rootfs_request {
    std::string image;
    std::string arch;           // the device build's or --arch: armhf, aarch64; auto: /bin/sh's
    uint64_t package_bytes = 0; // the package's files' own bytes, as check prints them
    uint64_t memory_mib = 0;    // the guest's memory as given with --memory; 0: not given
    bool own_unseal = false;    // no build given: the userland's own /usr/sbin/unseal runs
};

// Where path leads inside the tree, each symbolic link followed inside it (an absolute text
// from its root): the path of what is there, or "" with *why saying what stops it.
std::string rootfs_resolve(const rootfs_tree& tree, const std::string& path, std::string* why);

// The guest's memory for the run ("" in *why), or why none fits: the figures and the option.
uint64_t rootfs_memory_mib(uint64_t page_bytes, uint64_t package_bytes, uint64_t given_mib,
                           std::string* why);

// Reads and checks the image, the KEY=VALUE lines on standard output: 0, or 1 once reported.
[[nodiscard]] int check_rootfs(const rootfs_request& request);

// The form word of the image, the disk file the guest gets and the room it takes in the work
// directory, as rootfs_disk makes it: 0, or 1 once reported.
[[nodiscard]] int print_rootfs_form(const std::string& image);
