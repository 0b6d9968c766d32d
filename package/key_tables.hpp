// The deployment's position tables, from which the key material is assembled.
#pragma once

namespace key_tables {
inline constexpr int digit_rows = 16;      // one row per hexadecimal digit value
inline constexpr int key_text_length = 64; // the AES-256 key as hex text
inline constexpr int iv_text_length = 32;  // the CBC IV as hex text
inline constexpr int key_row_positions = key_text_length - 1;
inline constexpr int iv_row_positions = iv_text_length - 1;
// 0 ends a row's list, so position 0 is written 255.
inline constexpr unsigned char position_zero = 255;
inline constexpr int key_bytes = key_text_length / 2;
inline constexpr int iv_bytes = iv_text_length / 2;
} // namespace key_tables

// Each row lists the text positions at which its digit stands, ended by the first 0.
struct position_tables {
    unsigned char key_rows[key_tables::digit_rows][key_tables::key_row_positions];
    unsigned char iv_rows[key_tables::digit_rows][key_tables::iv_row_positions];
};

// Compiled in from the deployment's tables file.
extern const position_tables deployment_tables;
