// Text cut into lines: a tool's output, a guest's stream, a document.
#pragma once

#include <string>
#include <vector>

// The lines of stream, each without its newline; a last line without one is kept, and an empty
// stream has none.
std::vector<std::string> stream_lines(const std::string& stream);
