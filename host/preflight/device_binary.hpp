// The device build given to the preflight, from its ELF header: a static ARM program the guest
// can run, and which of the two targets.
#pragma once

#include <string>

// "armhf" or "aarch64" into arch; wanted is "auto" or one of them. Reported and -1 otherwise.
[[nodiscard]] int check_device_binary(const std::string& path, const std::string& wanted,
                                      std::string* arch);
