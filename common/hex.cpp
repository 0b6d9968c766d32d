// Hex text of bytes and back, for the host tools and the tests.
#include "hex.hpp"

#include <cctype>
#include <cstring>

// Two characters per byte, high nibble first: the byte 0x3c becomes "3c".
std::string to_hex(const unsigned char* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += hex_digit(bytes[i] >> 4);
        text += hex_digit(bytes[i] & 0x0f);
    }
    return text;
}

int parse_hex(const char* text, unsigned char* bytes, size_t size) {
    // The length check comes first, so the loop below never reads past the text's terminating NUL.
    if (std::strlen(text) != 2 * size)
        return -1;
    for (size_t i = 0; i < size; ++i) {
        // tolower lets upper-case digits through, since hex_digit_value accepts lower case only.
        const int high = hex_digit_value(static_cast<char>(std::tolower(text[2 * i])));
        const int low = hex_digit_value(static_cast<char>(std::tolower(text[2 * i + 1])));
        if (high < 0 || low < 0)
            return -1;
        bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return 0;
}
