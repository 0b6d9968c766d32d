// Text as lines.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// The lines of text, without their newlines; a last line needs none.
std::vector<std::string> lines(const std::string& text);
bool has_line(const std::string& text, const std::string& line);

} // namespace test_support
