/*
 * Checks whether a text holds a line exactly, splitting it as the tools do with stream_lines.
 */
#include "text_lines.hpp"

#include <algorithm>
#include <vector>

namespace test_support {

bool has_line(const std::string& text, const std::string& line) {
    const std::vector<std::string> all = stream_lines(text);
    return std::find(all.begin(), all.end(), line) != all.end();
}

} // namespace test_support
