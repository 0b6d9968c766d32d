// The scanned tree as the device will hold it, in the walk model's terms: for the notes of what
// unseal will report and for the room the package takes of the device's RAM disk.
#pragma once

#include "host/walk/walk_tree.hpp"
#include "seal_types.hpp"

#include <vector>

// At /mnt/ramdisk on a device whose own files are unknown; each file its own node (seal writes
// a hard link as a copy), of the size it has on the device.
walk::tree walk_tree_of_entries(const std::vector<tree_entry>& entries);
