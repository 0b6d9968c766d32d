// Text as lines: the tools' splitter (stream_lines), and whether a text holds a line.
#pragma once

#include "host/common/text_lines.hpp"

#include <string>

namespace test_support {

bool has_line(const std::string& text, const std::string& line);

} // namespace test_support
