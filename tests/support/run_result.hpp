// A command's exit status and what it wrote on standard output and standard error.
#pragma once

#include <string>

namespace test_support {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line (already quoted), standard output and error captured.
run_result run_captured(const std::string& command_line);

} // namespace test_support
