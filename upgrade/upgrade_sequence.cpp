// The fixed order of one run: prepare, remount, key, decrypt everything, hand over.
#include "upgrade.hpp"

#include "decrypt/decrypt.hpp"
#include "package/package.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char decrypt_only_option[] = "-d";
constexpr const char handover_shell[] = "/bin/sh";
constexpr const char handover_command[] = "/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch";
} // namespace

int run_upgrade(int argc, char** argv) {
    prepare_device();
    (void)system(staging::remount_command.chars);
    const bool decrypt_only = argc > 1 && std::strcmp(argv[1], decrypt_only_option) == 0;

    if (build_key_material(&run_key, &run_iv) != 0)
        return -1;
    crypto_setup();
    (void)decrypt_tree(staging::setup_tree);
    (void)decrypt_file_in_place(staging::flash_image);
    crypto_teardown();

    // Everything printed so far goes out before the process image can be replaced.
    (void)fflush(stdout);
    if (decrypt_only)
        return 0;
    (void)execl(handover_shell, "sh", "-c", handover_command, static_cast<char*>(nullptr));
    return 0;
}
