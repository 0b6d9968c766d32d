// The key and IV, as bytes, that the device assembles from position tables.
#pragma once

#include "package/key_tables.hpp"

struct key_and_iv {
    unsigned char key[key_tables::key_bytes];
    unsigned char iv[key_tables::iv_bytes];
};

// The key and IV the device will assemble from the tables. 0, or -1 out of memory.
[[nodiscard]] int assemble_key_and_iv(const position_tables& tables, key_and_iv* out);

// Tables for a given key and IV, each row's positions in random order. 0 or -1.
[[nodiscard]] int tables_for_key(const key_and_iv& material, position_tables* tables);

// A fresh key and IV from the OS's random source. 0 or -1.
[[nodiscard]] int random_key_and_iv(key_and_iv* out);
