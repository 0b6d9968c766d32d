// A run as JUnit XML, the report CI's test reporters read: one suite per run, one case per file
// and per check, a failure holding the problems' text. Names and texts are written as the
// console shows them (terminal_text: control bytes, C1 controls and bytes that are no UTF-8 as
// escapes), so the file is well-formed XML 1.0 whatever bytes a package's names hold.
#pragma once

#include <string>
#include <vector>

struct junit_case {
    std::string name;
    std::string classname;
    std::string failure; // "" when it passed; else its problems, one a line
    std::string skipped; // why it was not checked, when it was not and did not fail
    double seconds = 0;
};

struct junit_suite {
    std::string name;
    double seconds = 0;
    std::vector<junit_case> cases;
};

// text as XML 1.0 holds it in an attribute or an element: terminal_text (a NUL as \000 too),
// U+FFFE and U+FFFF, which XML refuses, as the octal escapes of their bytes, and & < > " ' as
// entities.
std::string junit_text(const std::string& text);

std::string junit_xml(const std::vector<junit_suite>& suites);

// Written whole or not at all: 0, or -1 once "PATH: what: cause" is reported.
[[nodiscard]] int write_junit_report(const std::string& path,
                                     const std::vector<junit_suite>& suites);
