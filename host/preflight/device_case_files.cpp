/*
 * Reads the expectation files of device cases. read_case_order lists the case names, and
 * read_case_expectations fills one case_expectations from the case's settings, its digest list and
 * whichever stream files exist. Each reader stops at the first failure and returns -1, whether the
 * read itself failed or a malformed line was reported against its path.
 */
#include "device_case_files.hpp"

#include "guest_protocol.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"

#include <sstream>

namespace {
// Strips one pair of enclosing single quotes, so "'2G'" becomes "2G". A lone "'" is shorter than
// two characters and is kept as it is.
std::string unquoted(const std::string& value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return value.substr(1, value.size() - 2);
    return value;
}

int read_settings(const std::string& path, case_expectations* expected) {
    std::string text;
    if (read_whole_file(path, &text) != 0)
        return -1;
    for (const std::string& line : stream_lines(text)) {
        const size_t equals = line.find('=');
        // A line with no '=', or one that begins with '=', is refused. Keys other than the five
        // read here are skipped.
        if (equals == std::string::npos || equals == 0)
            return report_failure(path, "a line that is no KEY=VALUE: " + line);
        const std::string key = line.substr(0, equals);
        const std::string value = unquoted(line.substr(equals + 1));
        if (key == "want_status")
            expected->want_status = value;
        else if (key == "want_kib")
            expected->want_kib = value;
        else if (key == "ramdisk_size")
            expected->ramdisk_size = value;
        else if (key == "disk_bytes")
            expected->from_disk = !value.empty();
        else if (key == "gone") {
            // The list is cleared first, so a later gone line replaces an earlier one instead of
            // adding to it.
            expected->gone.clear();
            std::istringstream words(value);
            for (std::string word; words >> word;)
                expected->gone.push_back(word);
        }
    }
    return 0;
}

// "SHA256  PATH" lines, as sha256sum writes them.
int read_digests(const std::string& path, case_expectations* expected) {
    std::string text;
    if (read_whole_file(path, &text) != 0)
        return -1;
    for (const std::string& line : stream_lines(text)) {
        // A line needs 64 digest characters, two blanks and at least one path character, which is
        // 67 at the least. If a path is repeated, the digest of its last line wins.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0)
            return report_failure(path, "a line that is no \"SHA256  PATH\": " + line);
        expected->digests[line.substr(66)] = line.substr(0, 64);
    }
    return 0;
}
} // namespace

int read_case_order(const std::string& dir, std::vector<std::string>* names) {
    std::string text;
    if (read_whole_file(dir + "/order", &text) != 0)
        return -1;
    // Blank lines are skipped, and the names keep their file order.
    for (const std::string& line : stream_lines(text))
        if (!line.empty())
            names->push_back(line);
    return 0;
}

int read_case_expectations(const std::string& dir, const std::string& name,
                           case_expectations* expected) {
    const std::string base = dir + "/" + name;
    if (read_settings(base + ".conf", expected) != 0 ||
        read_digests(base + ".sha256", expected) != 0)
        return -1;
    // Each stream is looked for in four forms. An absent file is no failure; it is simply left out
    // of outputs, so the judge runs only the checks whose files exist.
    for (const char* stream : case_streams)
        for (const char* kind : {"", ".sorted", ".has", ".lacks"}) {
            const std::string file = std::string(stream) + kind;
            std::string text;
            bool present = false;
            if (read_whole_file(base + "/" + file, &text, &present) != 0)
                return -1;
            if (present)
                expected->outputs[file] = text;
        }
    return 0;
}
