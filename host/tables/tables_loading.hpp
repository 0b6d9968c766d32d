// The tables file a host tool works from: read, checked, and turned into the device's key.
#pragma once

#include "key_and_iv.hpp"
#include "package/key_tables.hpp"

struct tables_policy {
    bool allow_irregular; // irregular tables pass with a warning per problem
    const char* way_out;  // how the user allows them, named when they are refused
};

// 0 with the tables and the key and IV the device assembles from them; -1 for a file that cannot
// be read, is malformed, gives no position, or is irregular and not allowed. Each problem is a
// line of its own on standard error.
[[nodiscard]] int load_tables(const char* path, const tables_policy& policy,
                              position_tables* tables, key_and_iv* material);
