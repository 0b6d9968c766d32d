// What the sealer writes and the device's unseal reads: the staging paths on the RAM disk, the
// files that ship in clear, and the sizes of a sealed file. Both sides include this one header.
#pragma once

#include "common/constant_text.hpp"

#include <cstddef>
#include <cstring>

#include <unistd.h>

namespace staging {
inline constexpr const char ramdisk[] = "/mnt/ramdisk";
inline constexpr const char package_archive[] = "/mnt/ramdisk/flash.pkg";
inline constexpr const char flash_image[] = "/mnt/ramdisk/flash.bin";
inline constexpr const char setup_tree[] = "/mnt/ramdisk/setup";
inline constexpr const char package_verifier[] = "/usr/bin/verify_pkg";

// The size unseal remounts the RAM disk to before it decrypts: the staged package must fit in
// it, as its tmpfs counts it.
inline constexpr unsigned long long ramdisk_gib = 2;
inline constexpr unsigned long long ramdisk_bytes = ramdisk_gib << 30;
inline constexpr unsigned long long ramdisk_kib = ramdisk_bytes >> 10; // as df shows it
inline constexpr unsigned long long ramdisk_mib = ramdisk_bytes >> 20;
inline constexpr auto remount_command = joined(
    text("mount "), text(ramdisk), text(" -o remount,size="), decimal<ramdisk_gib>(), text("G"));

// The walk joins paths in a buffer of this size: at most 1023 characters and the terminator.
inline constexpr size_t joined_path_size = 1024;

// Bookkeeping files that ship in clear, in the order they are compared.
inline constexpr const char* const excluded_files[] = {
    "/mnt/ramdisk/setup/install",
    "/mnt/ramdisk/setup/release-list",
    "/mnt/ramdisk/setup/sign.sf",
    "/mnt/ramdisk/setup/manifest.mf",
};

// A whole-path comparison: only the names directly below the setup tree are excluded.
inline bool is_excluded(const char* path) {
    for (const char* excluded : excluded_files)
        if (std::strcmp(path, excluded) == 0)
            return true;
    return false;
}
} // namespace staging

namespace sealed_file {
inline constexpr int chunk_size = 1 << 20; // ciphertext the device hands to one update call
inline constexpr int cipher_block = 16;
inline constexpr int flash_trailer = 8; // not decrypted, not kept, when the verifier is absent
// The device's sizes are signed 32-bit counts.
inline constexpr long long largest_file = 0x7fffffffLL;

// The size of a file once sealed: PKCS#7 always adds 1 to 16 bytes, the trailer 8.
inline long long sealed_size(long long plaintext_size, bool trailer) {
    return (plaintext_size / cipher_block + 1) * cipher_block + (trailer ? flash_trailer : 0);
}

// The trailer rule: on a device without the package verifier the flash image ends in the
// trailer, which is no ciphertext.
inline bool ends_in_trailer(const char* path) {
    return std::strcmp(path, staging::flash_image) == 0 &&
           access(staging::package_verifier, F_OK) != 0;
}
} // namespace sealed_file
