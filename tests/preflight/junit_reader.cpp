/*
 * Runs the independent Python reader on a report file and turns its output, one line per suite or
 * case, into a read_report. Each line opens with its kind and a hex-encoded suite name. A "suite"
 * line then holds the test, failure, skipped and error counts, and any other line is read as a
 * case: name, classname, seconds, status, message and text.
 */
#include "junit_reader.hpp"

#include "tests/support/test_support.hpp"

#include <sstream>

namespace preflight_test {
namespace {
const std::string reader = PROJECT_SOURCE_DIR "/tests/preflight/junit_read.py";

std::string unhexed(const std::string& field) {
    // A lone dash stands for an empty field. Every other field is hex, so no byte of a name or
    // text can split the whitespace-separated words.
    return field == "-" ? "" : test_support::bytes_of_hex(field);
}
} // namespace

read_report read_back(const std::string& path) {
    read_report report;
    report.run = test_support::run_captured(test_support::shell_quote(reader) + " " +
                                            test_support::shell_quote(path));
    std::istringstream lines(report.run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, name;
        words >> kind >> name;
        if (kind == "suite") {
            read_suite suite;
            suite.name = unhexed(name);
            words >> suite.tests >> suite.failures >> suite.skipped >> suite.errors;
            report.suites.push_back(suite);
            continue;
        }
        read_case one;
        std::string case_name, classname, message, text;
        one.suite = unhexed(name);
        words >> case_name >> classname >> one.seconds >> one.status >> message >> text;
        one.name = unhexed(case_name);
        one.classname = unhexed(classname);
        one.message = unhexed(message);
        one.text = unhexed(text);
        report.cases.push_back(one);
    }
    return report;
}

} // namespace preflight_test
