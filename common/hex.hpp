// Hex text, as the key and IV are written in the tables, on the command lines and in fingerprints.
#pragma once

#include <cstddef>
#include <string>

// The lower-case digit of value 0-15.
inline char hex_digit(int value) {
    return "0123456789abcdef"[value];
}

// 0-15 for a lower-case hex digit, -1 for anything else.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Lower-case hex text of bytes, and back; parse_hex takes either case and returns 0 only for
// exactly 2*size hex digits.
std::string to_hex(const unsigned char* bytes, size_t size);
[[nodiscard]] int parse_hex(const char* text, unsigned char* bytes, size_t size);
