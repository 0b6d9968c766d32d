/*
 * Copies a path byte by byte into one line of text, keeping bytes from 0x20 up except 0x7f, and
 * escaping the rest.
 */
#include "printable_path.hpp"

#include <cstdio>

std::string printable_path(const char* path) {
    std::string text;
    for (const char* p = path; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) {
            text += static_cast<char>(c);
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\r') {
            text += "\\r";
        } else {
            char escape[8];
            // Three octal digits: byte 1 becomes \001, and 0x7f becomes \177.
            snprintf(escape, sizeof escape, "\\%03o", c);
            text += escape;
        }
    }
    return text;
}
