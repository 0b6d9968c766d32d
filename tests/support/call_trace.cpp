/*
 * Reads back the trace that the preload library writes, and builds the variables that start it for
 * one program. Each trace line is split into a call name, a use number and the rest of the line as
 * its detail. use_concerning picks one use out of that trace. A test can then pass that number,
 * inside the failing string given to fail_call_variables, to a second run that fails that exact
 * use.
 */
#include "call_trace.hpp"

#include "test_support.hpp"
#include "text_lines.hpp"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::vector<call_use> read_call_trace(const std::string& path) {
    std::vector<call_use> uses;
    for (const std::string& line : stream_lines(read_file(path))) {
        std::istringstream fields(line);
        call_use u;
        fields >> u.call >> u.number;
        // Skips the single separator after the number, so the detail keeps any spaces of its own,
        // such as those in a path.
        fields.get();
        std::getline(fields, u.detail);
        uses.push_back(u);
    }
    return uses;
}

long use_concerning(const std::vector<call_use>& trace, const std::string& call,
                    const std::string& detail) {
    for (const call_use& u : trace)
        if (u.call == call && u.detail == detail)
            return u.number;
    // 0 is the answer when no line matches both call and detail.
    return 0;
}

std::string fail_call_variables(const std::string& library, const std::string& program,
                                const std::string& trace, const std::string& failing) {
    // The library compares the program's /proc/self/exe, a path without links, with this one.
    char resolved[PATH_MAX];
    // realpath needs the program to exist, so a program not yet built fails here with its name
    // rather than as a silent mismatch in the library.
    if (realpath(program.c_str(), resolved) == nullptr)
        throw std::runtime_error("cannot resolve " + program);
    return "LD_PRELOAD=" + shell_quote(library) +
           " UNSEAL_FAIL_CALL_PROGRAM=" + shell_quote(resolved) +
           " UNSEAL_FAIL_CALL_TRACE=" + shell_quote(trace) +
           (failing.empty() ? "" : " UNSEAL_FAIL_CALL=" + shell_quote(failing));
}

} // namespace test_support
