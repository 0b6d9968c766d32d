// The device build given to the preflight, from its ELF header: a static ARM program the guest
// can run, and which of the two targets.
#pragma once

#include "host/tables/elf_file.hpp"

#include <string>

// "armhf" or "aarch64" into arch; wanted is "auto" or one of them. Reported and -1 otherwise.
// A dynamically linked build is refused unless it runs in the device's own userland (in_userland),
// which has its C library.
[[nodiscard]] int check_device_binary(const std::string& path, const std::string& wanted,
                                      bool in_userland, std::string* arch);

// "armhf" or "aarch64" for the targets the guest runs, "" for any other.
std::string guest_arch_of(const elf_target& target);
// The architecture a program is for, as a message names it: "armhf", "aarch64", "x86-64", ...
std::string elf_arch_name(const elf_target& target);
