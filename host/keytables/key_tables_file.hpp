// The deployment's tables file: reading, checking and writing it, on the build host.
//
// Format: "#" starts a comment, blank lines are ignored, every other line is
//   key D: V V ...   (at most 63 values)   or   iv D: V V ...   (at most 31 values)
// where D is one lower-case hex digit (the row) and each V a cell value 0-255: a text position,
// 255 standing for position 0 and 0 ending the row's list. A row not given is empty.
#pragma once

#include "common/hex.hpp"
#include "package/key_tables.hpp"

#include <cstdio>
#include <string>

struct key_and_iv {
    unsigned char key[key_tables::key_bytes];
    unsigned char iv[key_tables::iv_bytes];
};

// The line of the tables file that gave each row; 0 for a row not given.
struct row_lines {
    int key[key_tables::digit_rows];
    int iv[key_tables::digit_rows];
};

// 0, or -1 once "FILE:LINE: reason" (or "FILE: reason") is reported. Rows are taken as written,
// values after a row's ending 0 included; lines, when given, gets each row's line.
[[nodiscard]] int read_tables_file(const char* path, position_tables* tables,
                                   row_lines* lines = nullptr);

// The key and IV the device will assemble from the tables.
[[nodiscard]] int assemble_key_and_iv(const position_tables& tables, key_and_iv* out);

// SHA-256 of key and IV: tells two deployments' keys apart without showing either.
constexpr size_t key_fingerprint_bytes = 32;
struct key_fingerprint_digest {
    unsigned char bytes[key_fingerprint_bytes];
};
// 0, or -1 when the crypto library cannot compute it.
[[nodiscard]] int compute_key_fingerprint(const key_and_iv& material,
                                          key_fingerprint_digest* fingerprint);
// In hex; "" when it cannot be computed.
std::string key_fingerprint(const key_and_iv& material);

// Tables for a given key and IV, each row's positions in random order. 0 or -1.
[[nodiscard]] int tables_for_key(const key_and_iv& material, position_tables* tables);

// A fresh key and IV from the OS's random source. 0 or -1.
[[nodiscard]] int random_key_and_iv(key_and_iv* out);

void write_tables_file(FILE* out, const position_tables& tables);

// The ELF note of a device build that carries the fingerprint of its key: owner and type.
constexpr char tables_note_owner[] = "unseal";
constexpr unsigned tables_note_type = 1;

// The C++ definition of deployment_tables, compiled into unseal, and the note of the key's
// fingerprint (of the key and IV the tables give).
void write_tables_source(FILE* out, const position_tables& tables,
                         const key_fingerprint_digest& fingerprint, const char* origin);
