// A JUnit report read back by tests/preflight/junit_read.py (expat, then junitparser), a reader
// that shares no code with the writer.
#pragma once

#include "tests/support/run_result.hpp"

#include <string>
#include <vector>

namespace preflight_test {

struct read_suite {
    std::string name;
    size_t tests = 0, failures = 0, skipped = 0, errors = 0;
};

struct read_case {
    std::string suite, name, classname;
    std::string status; // passed, failure or skipped
    std::string message, text;
    double seconds = 0;
};

struct read_report {
    test_support::run_result run; // the reader's: status 1 and its words when it refused the file
    std::vector<read_suite> suites;
    std::vector<read_case> cases;
};

// The report at path, each name and text as its bytes.
read_report read_back(const std::string& path);

} // namespace preflight_test
