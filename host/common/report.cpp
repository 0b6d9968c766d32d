/*
 * Writes failure reports to standard error under a program name, "unseal" until set_report_program
 * changes it. Each report function returns -1, so a caller can return its result directly.
 */
#include "report.hpp"

#include "common/printable_path.hpp"

#include <cstdio>
#include <cstring>

namespace {
const char* report_program = "unseal";
} // namespace

void set_report_program(const char* program) {
    // Only the pointer is kept, so the string must outlive every later report.
    report_program = program;
}

int report_failure(const std::string& path, const char* reason) {
    fprintf(stderr, "%s: %s: %s\n", report_program, printable_path(path.c_str()).c_str(),
            printable_path(reason).c_str());
    return -1;
}

int report_failure(const std::string& path, const std::string& reason) {
    return report_failure(path, reason.c_str());
}

int report_errno(const std::string& path, const char* what, int error) {
    return report_failure(path, std::string(what) + ": " + strerror(error));
}

int report_message(const std::string& text) {
    fprintf(stderr, "%s: %s\n", report_program, printable_path(text.c_str()).c_str());
    return -1;
}
