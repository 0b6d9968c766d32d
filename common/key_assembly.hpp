// Key assembly from position tables: the same on the device and on the build host.
#pragma once

#include "package/key_tables.hpp"

// Assembles the AES-256 key and the CBC IV from tables into two 1025-byte heap blocks, which the
// caller owns. Both outputs are null until both blocks are complete. 0 or -1.
[[nodiscard]] int build_key_material_from(const position_tables& tables, unsigned char** key_out,
                                          unsigned char** iv_out);
