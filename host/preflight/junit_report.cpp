/*
 * Turns test suites into one JUnit XML document and writes it through atomic_file. Every name,
 * message and failure text goes through junit_text, which escapes in three passes: terminal_text
 * on each NUL-free piece, then U+FFFE and U+FFFF as octal text, then the five XML special
 * characters as entities. Each suite's counts come from its own cases, and the testsuites root
 * carries their sums over all suites. A case shows its failure if it has one, otherwise its skip,
 * otherwise nothing.
 */
#include "junit_report.hpp"

#include "host/common/atomic_file.hpp"
#include "host/common/path_text.hpp"

#include <cstdio>

namespace {
// terminal_text reads a C string: the text is taken a NUL at a time.
std::string shown_text(const std::string& text) {
    std::string shown;
    size_t start = 0;
    // The text is split at each NUL. For "a", NUL, "b" the result is terminal_text("a"), the four
    // characters \000, then terminal_text("b"). A trailing NUL leaves an empty last piece.
    for (size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
        shown += terminal_text(text.substr(start, nul - start)) + "\\000";
    return shown + terminal_text(text.substr(start));
}

// U+FFFE and U+FFFF are UTF-8 a terminal shows, but no characters of XML 1.0.
std::string without_xml_nonchars(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        // The at + 2 < size test makes sure the third byte exists before it is read. Both nonchars
        // are then replaced whole by the octal text of their three bytes, and at skips past them.
        if (text.compare(at, 2, "\xef\xbf") == 0 && at + 2 < text.size() &&
            (text[at + 2] == '\xbe' || text[at + 2] == '\xbf')) {
            out += text[at + 2] == '\xbe' ? "\\357\\277\\276" : "\\357\\277\\277";
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// The result fits both a double-quoted attribute and element text, because every one of the five
// characters XML reserves becomes an entity.
std::string markup_escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Gives three decimals and writes negative seconds as 0. For example, 1.23456 gives "1.235" and -2
// gives "0.000".
std::string seconds_text(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return text;
}

// A failure's lines, each escaped, kept a line each.
std::string failure_body(const std::string& failure) {
    std::string body;
    size_t start = 0;
    for (size_t end; (end = failure.find('\n', start)) != std::string::npos; start = end + 1)
        body += junit_text(failure.substr(start, end - start)) + "\n";
    return body + junit_text(failure.substr(start));
}

// With no newline, find gives npos and the whole text is kept.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

struct counts {
    size_t tests = 0, failures = 0, skipped = 0;
    double seconds = 0;
};

counts counts_of(const junit_suite& suite) {
    counts c;
    c.tests = suite.cases.size();
    c.seconds = suite.seconds;
    for (const junit_case& one : suite.cases) {
        c.failures += one.failure.empty() ? 0 : 1;
        // A case that has both failure and skipped counts only as a failure. This matches
        // case_xml, which then writes no skipped element.
        c.skipped += one.failure.empty() && !one.skipped.empty() ? 1 : 0;
    }
    return c;
}

// errors is always 0, because a case here can only pass, fail or be skipped.
std::string counts_attributes(const counts& c) {
    return " tests=\"" + std::to_string(c.tests) + "\" failures=\"" + std::to_string(c.failures) +
           "\" errors=\"0\" skipped=\"" + std::to_string(c.skipped) + "\" time=\"" +
           seconds_text(c.seconds) + "\"";
}

std::string case_xml(const junit_case& one) {
    std::string xml = "    <testcase name=\"" + junit_text(one.name) + "\" classname=\"" +
                      junit_text(one.classname) + "\" time=\"" + seconds_text(one.seconds) + "\"";
    // The failure's first line becomes the message attribute, and all of its lines become the
    // element's text.
    if (!one.failure.empty())
        return xml + ">\n      <failure type=\"problem\" message=\"" +
               junit_text(first_line(one.failure)) + "\">" + failure_body(one.failure) +
               "</failure>\n    </testcase>\n";
    if (!one.skipped.empty())
        return xml + ">\n      <skipped message=\"" + junit_text(one.skipped) +
               "\"/>\n    </testcase>\n";
    return xml + "/>\n";
}
} // namespace

// markup_escaped runs last, over the escapes that the two passes before it add.
std::string junit_text(const std::string& text) {
    return markup_escaped(without_xml_nonchars(shown_text(text)));
}

std::string junit_xml(const std::vector<junit_suite>& suites) {
    counts all;
    std::string body;
    for (const junit_suite& suite : suites) {
        const counts c = counts_of(suite);
        all.tests += c.tests;
        all.failures += c.failures;
        all.skipped += c.skipped;
        all.seconds += c.seconds;
        // Each suite's own counts go on its element and are also summed into all, which the root
        // element carries.
        body +=
            "  <testsuite name=\"" + junit_text(suite.name) + "\"" + counts_attributes(c) + ">\n";
        for (const junit_case& one : suite.cases)
            body += case_xml(one);
        body += "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + counts_attributes(all) +
           ">\n" + body + "</testsuites>\n";
}

// Returns -1 when the file cannot be opened; otherwise it returns commit's result. The XML is
// built whole before anything is written.
int write_junit_report(const std::string& path, const std::vector<junit_suite>& suites) {
    atomic_file file;
    if (file.open(path, 0644, true) != 0)
        return -1;
    const std::string xml = junit_xml(suites);
    // A short write shows in commit's check of the stream.
    (void)fwrite(xml.data(), 1, xml.size(), file.stream());
    return file.commit();
}
