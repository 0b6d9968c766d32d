/*
 * Splits a string at each newline; empty lines between newlines are kept, but a final newline adds
 * no empty line after it.
 */
#include "text_lines.hpp"

std::vector<std::string> stream_lines(const std::string& stream) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        if (end == std::string::npos)
            end = stream.size();
        lines.push_back(stream.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
