/*
 * Splits path strings at '/' characters without any file system calls, and makes text fit for a
 * terminal. terminal_text first escapes the text through printable_path and then scans the result
 * byte by byte. ASCII passes through, a well-formed UTF-8 sequence outside the C1 range is copied
 * whole, and any other byte becomes a three-digit octal escape.
 */
#include "path_text.hpp"

#include "common/printable_path.hpp"

#include <cstdio>

std::string parent_directory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string last_component(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string without_trailing_slashes(const std::string& path) {
    size_t end = path.size();
    // Stops at one character, so "//" becomes "/" rather than empty.
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop also runs with start equal to the size, so the last name is taken. Doubled or
    // trailing slashes give slash == start and add nothing.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

namespace {
std::string octal(unsigned char c) {
    char escape[8];
    snprintf(escape, sizeof escape, "\\%03o", c);
    return escape;
}

// The length of the UTF-8 sequence at text[at], or 0 when none starts there.
size_t utf8_length(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    unsigned least = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2, least = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        length = 3, least = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        length = 4, least = 0x10000;
    else
        return 0;
    if (at + length > text.size())
        return 0;
    // Keeps the lead byte's payload bits: 0x1f for length 2, 0x0f for 3 and 0x07 for 4.
    unsigned code = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3f);
    }
    // Rejects overlong encodings (below least), values past U+10FFFF and UTF-16 surrogates.
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return code <= 0x9f ? 0 : length; // U+0080-U+009F are the C1 controls
}

} // namespace

std::string terminal_text(const std::string& text) {
    const std::string printable = printable_path(text.c_str());
    std::string out;
    for (size_t at = 0; at < printable.size();) {
        const unsigned char c = static_cast<unsigned char>(printable[at]);
        if (c < 0x80) {
            out += printable[at++];
            continue;
        }
        const size_t length = utf8_length(printable, at);
        if (length == 0) {
            // After an escape the scan resumes at the next byte, so each stray continuation byte
            // is escaped on its own.
            out += octal(c);
            ++at;
        } else {
            out += printable.substr(at, length);
            at += length;
        }
    }
    return out;
}
