// Compiled-in paths of the staging area on the RAM disk.
#pragma once

namespace staging {
constexpr const char ramdisk[] = "/mnt/ramdisk";
constexpr const char package_archive[] = "/mnt/ramdisk/flash.pkg";
constexpr const char flash_image[] = "/mnt/ramdisk/flash.bin";
constexpr const char setup_tree[] = "/mnt/ramdisk/setup";
constexpr const char package_verifier[] = "/usr/bin/verify_pkg";

// Bookkeeping files that ship in clear, in the order they are compared.
constexpr const char* const excluded_files[] = {
    "/mnt/ramdisk/setup/install",
    "/mnt/ramdisk/setup/release-list",
    "/mnt/ramdisk/setup/sign.sf",
    "/mnt/ramdisk/setup/manifest.mf",
};
} // namespace staging
