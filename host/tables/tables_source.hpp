// The source file the device build compiles its tables from.
#pragma once

#include "fingerprint.hpp"
#include "package/key_tables.hpp"

#include <cstdio>

// The C++ definition of deployment_tables, compiled into unseal, and the note of the key's
// fingerprint (of the key and IV the tables give).
void write_tables_source(FILE* out, const position_tables& tables,
                         const key_fingerprint_digest& fingerprint, const char* origin);
