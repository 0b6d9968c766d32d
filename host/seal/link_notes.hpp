// The links seal keeps that unseal will report: a note for each on standard output, so that
// nobody meets the device's lines for the first time on the device.
#pragma once

#include "host/walk/walk_tree.hpp"
#include "scan.hpp"

#include <string>
#include <vector>

// The scanned tree as the walk model takes it: at /mnt/ramdisk on a device whose own files
// are unknown.
walk::tree walk_tree_of_entries(const std::vector<tree_entry>& entries);

// "TOP/setup/lib -> usr/lib: unseal will report ..." for each link unseal reports, up to 20,
// then a count for each report of the rest.
void print_link_notes(const std::string& top, const std::vector<tree_entry>& entries);
