/*
 * Turns one drill outcome into a JUnit suite: a verdict case that fails with the problems when the
 * drill is unsafe, then one failing case per file the outcome names. Each file case carries the
 * problems whose text contains that file's terminal_text form.
 */
#include "drill_suite.hpp"

#include "host/common/path_text.hpp"

namespace {
// An empty naming keeps every problem; otherwise only problems containing naming as a substring
// are kept, each ended by a newline.
std::string lines_of(const std::vector<std::string>& problems, const std::string& naming) {
    std::string text;
    for (const std::string& problem : problems)
        if (naming.empty() || problem.find(naming) != std::string::npos)
            text += problem + "\n";
    return text;
}
} // namespace

junit_suite drill_suite(const std::string& name, const drill_outcome& outcome) {
    junit_suite suite;
    suite.name = name + " drill " + outcome.name;
    const std::string classname = name + ".drill." + outcome.name;
    junit_case verdict_case;
    verdict_case.name = "fails safe: " + outcome.fault;
    verdict_case.classname = classname;
    if (!outcome.safe) {
        verdict_case.failure = lines_of(outcome.problems, "");
        // An unsafe drill always fails, even one whose problems were lost on the way.
        if (verdict_case.failure.empty())
            verdict_case.failure = "unsafe: " + outcome.device_did + "\n";
    }
    suite.cases.push_back(verdict_case);
    for (const std::string& file : outcome.files) {
        junit_case one;
        one.name = terminal_text(file);
        one.classname = classname + ".files";
        one.failure = lines_of(outcome.problems, terminal_text(file));
        // A file that no problem mentions falls back to every problem, then to what the device
        // did, so each file case always fails.
        if (one.failure.empty())
            one.failure = lines_of(outcome.problems, "");
        if (one.failure.empty())
            one.failure = "unsafe: " + outcome.device_did + "\n";
        suite.cases.push_back(one);
    }
    return suite;
}
