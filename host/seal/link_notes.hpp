// The links seal keeps that unseal will report: a note for each on standard output, so that
// nobody meets the device's lines for the first time on the device.
#pragma once

#include "seal_types.hpp"

#include <string>
#include <vector>

// "TOP/setup/lib -> usr/lib: unseal will report ..." for each link unseal reports, up to 20,
// then a count for each report of the rest; then "TOP/setup/a/.../file: unseal leaves it
// encrypted where it meets TOP/setup/l first: ..." for each file that a directory order leaves
// encrypted through a link, up to 20, then their count.
void print_link_notes(const std::string& top, const std::vector<tree_entry>& entries);
