// The preload library that fails one call (tests/faults/fail_call.cpp): its settings for one
// program run from a shell, and the trace it leaves of every use of every call it knows.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// One line of the trace: the call, which use of it this was, what it concerned (a path, the
// path of a descriptor, a size).
struct call_use {
    std::string call;
    long number;
    std::string detail;
};

std::vector<call_use> read_call_trace(const std::string& path);

// The number of the first use of call whose detail is detail, or 0.
long use_concerning(const std::vector<call_use>& trace, const std::string& call,
                    const std::string& detail);

// A shell command line's prefix of variables: library preloaded, taking effect in program
// alone, tracing to trace, and failing failing ("fsync:2:5") unless that is "".
std::string fail_call_variables(const std::string& library, const std::string& program,
                                const std::string& trace, const std::string& failing = "");

} // namespace test_support
