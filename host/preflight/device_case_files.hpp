// What tests/device/cases.sh writes of each case for the judge, under its expectations
// directory DIR:
//   DIR/order             the cases' names, one a line, in the order the guest runs them
//   DIR/NAME.conf         the case's settings, KEY=VALUE a line (the assignments of the guest's
//                         case.conf, a value in single quotes or not): want_status, want_kib,
//                         ramdisk_size, gone (paths, by blanks) and disk_bytes are read
//   DIR/NAME.sha256       "SHA256  PATH" for every regular file after the run
//   DIR/NAME/STREAM[.sorted|.has|.lacks]   what the run must print or record (device_cases.hpp)
#pragma once

#include "device_cases.hpp"

#include <string>
#include <vector>

// Each failure is reported; -1.
[[nodiscard]] int read_case_order(const std::string& dir, std::vector<std::string>* names);
[[nodiscard]] int read_case_expectations(const std::string& dir, const std::string& name,
                                         case_expectations* expected);
