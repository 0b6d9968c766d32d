/*
 * Reads a device build's ELF header and decides whether the ARM guest can run it. guest_arch_of
 * maps a 32-bit ARM file to "armhf" and a 64-bit AArch64 file to "aarch64". check_device_binary
 * takes that mapping, holds it against the wanted architecture, and refuses a dynamically linked
 * program outside the device's userland. elf_arch_name and machine_name put any other header into
 * words for a message.
 */
#include "device_binary.hpp"

#include "host/common/report.hpp"
#include "host/tables/elf_file.hpp"

namespace {
// The standard ELF e_machine values for ARM and AArch64.
constexpr unsigned machine_arm = 40;
constexpr unsigned machine_aarch64 = 183;

// Also takes 3 and 62, the ELF values for x86 and x86-64. ARM and AArch64 only reach this function
// with the word size that does not match them, because guest_arch_of takes the matching pairs
// first.
std::string machine_name(unsigned machine) {
    switch (machine) {
    case 3:
        return "x86 (32-bit)";
    case 62:
        return "x86-64";
    case machine_arm:
    case machine_aarch64:
        return "ARM of the other word size";
    }
    return "machine " + std::to_string(machine);
}
} // namespace

std::string guest_arch_of(const elf_target& target) {
    if (!target.is_64 && target.machine == machine_arm)
        return "armhf";
    if (target.is_64 && target.machine == machine_aarch64)
        return "aarch64";
    return "";
}

std::string elf_arch_name(const elf_target& target) {
    const std::string arch = guest_arch_of(target);
    if (!arch.empty())
        return arch;
    // A mismatched ARM pair, such as machine 40 in a 64-bit file, reads "64-bit code of machine
    // 40".
    if (target.machine == machine_arm || target.machine == machine_aarch64)
        return std::string(target.is_64 ? "64" : "32") + "-bit code of machine " +
               std::to_string(target.machine);
    return machine_name(target.machine);
}

int check_device_binary(const std::string& path, const std::string& wanted, bool in_userland,
                        std::string* arch) {
    elf_target target;
    switch (read_elf_target(path.c_str(), &target)) {
    case elf_target_lookup::read:
        break;
    case elf_target_lookup::not_elf:
        return report_failure(path, "not an ELF program: give the device build of unseal (cmake "
                                    "--preset armhf-static)");
    case elf_target_lookup::truncated:
        return report_failure(path, "a truncated ELF file: give the whole device build of unseal");
    // A failed read returns -1 with no report of its own here.
    case elf_target_lookup::failed:
        return -1;
    }
    *arch = guest_arch_of(target);
    if (arch->empty())
        return report_failure(path, "it is " + machine_name(target.machine) +
                                        " code, which the ARM guest cannot run: build unseal "
                                        "for the device with the static preset (cmake --preset "
                                        "armhf-static, or aarch64-static)");
    // Example: with wanted "armhf" and an aarch64 build, the message is "it is aarch64 code, not
    // armhf: give --arch aarch64 or the armhf build".
    if (wanted != "auto" && wanted != *arch)
        return report_failure(path, "it is " + *arch + " code, not " + wanted + ": give --arch " +
                                        *arch + " or the " + wanted + " build");
    // Linking is checked last, so an architecture mismatch is reported before a dynamic build.
    if (target.has_interpreter && !in_userland)
        return report_failure(path, "it is dynamically linked, and the guest has no C library or "
                                    "dynamic loader: build the static preset (cmake --preset " +
                                        *arch + "-static)");
    return 0;
}
