/*
 * Parses the guest's serial console into a guest_report. parse_guest_console strips trailing CRs,
 * keeps lines without the "TOKEN " prefix as other_lines, and hands the rest to take_record, which
 * dispatches on the first word and fills the matching fields. A record that follows no rule is
 * kept in malformed. The small parsers (hex bytes, whole numbers, digests, name=value fields)
 * serve take_record and the exported readers number_field and decimal_field.
 */
#include "guest_protocol.hpp"

#include "common/hex.hpp"

#include <cstdlib>
#include <sstream>

// operator>> skips any whitespace, so tabs split words too; a blank text gives no words.
std::vector<std::string> record_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

namespace {

// "a=1 b=2" -> {a: 1, b: 2}; a word without "=" makes the record malformed.
bool fields_of(const std::vector<std::string>& words, size_t first,
               std::map<std::string, std::string>* fields) {
    // "=x" is rejected, but "a=" gives a an empty value; a repeated name overwrites the earlier
    // one, and fields written before a bad word stay in *fields.
    for (size_t i = first; i < words.size(); ++i) {
        const size_t equals = words[i].find('=');
        if (equals == std::string::npos || equals == 0)
            return false;
        (*fields)[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return true;
}

bool bytes_of_hex(const std::string& hex, std::string* bytes) {
    // Two digits per byte, high first: "4a" appends the byte 0x4a. An empty hex succeeds and
    // appends nothing, while a bad digit can leave the bytes decoded so far appended.
    if (hex.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_digit_value(hex[i]);
        const int low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes->push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

bool whole_number(const std::string& text, uint64_t* value) {
    // Capping the text at 19 digits keeps n below 10^19, which fits in uint64_t, so the loop
    // cannot overflow; *value is written only on success.
    if (text.empty() || text.size() > 19)
        return false;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *value = n;
    return true;
}

bool is_digest(const std::string& text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (hex_digit_value(c) < 0)
            return false;
    return true;
}

// The rest of a line after its first count words.
std::string rest_after(const std::string& line, size_t count) {
    // Each round skips the spaces, then the word; with count or fewer words the result is empty.
    // For example, rest_after("CIPHER aes bytes=1", 2) stops at index 10 and returns "bytes=1".
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        at = line.find_first_not_of(' ', at);
        at = line.find(' ', at);
        if (at == std::string::npos)
            return "";
    }
    const size_t start = line.find_first_not_of(' ', at);
    return start == std::string::npos ? "" : line.substr(start);
}

// One record (the line without its token); false when it follows no rule.
bool take_record(const std::string& record, guest_report* report) {
    const std::vector<std::string> words = record_words(record);
    if (words.empty())
        return false;
    const std::string& tag = words[0];
    // booted is set even when the fields are malformed, so a bad BOOT line both sets the flag and
    // lands in malformed.
    if (tag == "BOOT") {
        report->booted = true;
        return fields_of(words, 1, &report->boot);
    }
    if (tag == "STAGED" && words.size() == 2) {
        report->staged.push_back(words[1]);
        return true;
    }
    if (tag == "HEX" && (words.size() == 2 || words.size() == 3))
        return bytes_of_hex(words.size() == 3 ? words[2] : "", &report->streams[words[1]]);
    if (tag == "RUN") {
        report->ran = true;
        return fields_of(words, 1, &report->run);
    }
    // The path travels as hex, so spaces or any other bytes can be in it; the file is pushed only
    // after all three checks pass.
    if (tag == "FILE" && words.size() == 5) {
        guest_file file;
        file.group = words[1];
        file.sha256 = words[3];
        if (!whole_number(words[2], &file.size) || !is_digest(file.sha256) ||
            !bytes_of_hex(words[4], &file.path))
            return false;
        report->files.push_back(file);
        return true;
    }
    if (tag == "SCRIPT" && words.size() == 3) {
        report->scripts[words[1]] = words[2];
        return true;
    }
    if ((tag == "CIPHER" || tag == "LIMIT" || tag == "MEASURE") && words.size() >= 2) {
        auto& of_tag = tag == "CIPHER"  ? report->cipher
                       : tag == "LIMIT" ? report->limit
                                        : report->measure;
        guest_figures figures;
        figures.text = rest_after(record, 2);
        // The words of a failed program's message are no fields: the record stands, empty.
        if (!fields_of(words, 2, &figures.fields))
            figures.fields.clear();
        of_tag[words[1]] = figures;
        return true;
    }
    if (tag == "RAN" && words.size() >= 2) {
        // Taken whole or not at all: a case is never judged on the fields before a bad word.
        std::map<std::string, std::string> fields;
        if (!fields_of(words, 2, &fields))
            return false;
        report->case_runs.emplace_back(words[1], fields);
        return true;
    }
    // The index must be a whole number, but it is only checked; the whole field map is what gets
    // kept.
    if (tag == "PREP" || tag == "START") {
        std::map<std::string, std::string> fields;
        uint64_t index = 0;
        if (!fields_of(words, 1, &fields) || !number_field(fields, "index", &index))
            return false;
        (tag == "PREP" ? report->preparations : report->started).push_back(fields);
        return true;
    }
    if (tag == "PREPARED") {
        report->prepared = true;
        return fields_of(words, 1, &report->prepared_fields);
    }
    if (tag == "LISTED" && words.size() == 1) {
        report->listed = true;
        return true;
    }
    // LISTED and DONE take no words after the tag; with extra words they fall through to false and
    // count as malformed.
    if (tag == "DONE" && words.size() == 1) {
        report->done = true;
        return true;
    }
    return false;
}
} // namespace

bool is_guest_token(const std::string& token) {
    if (token.size() != 32)
        return false;
    for (char c : token)
        if (hex_digit_value(c) < 0)
            return false;
    return true;
}

guest_report parse_guest_console(const std::string& console, const std::string& token) {
    guest_report report;
    const std::string marker = token + " ";
    for (std::string line : stream_lines(console)) {
        // The serial console ends its lines in CR LF; a record holds no CR of its own.
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, marker.size(), marker) != 0) {
            report.other_lines.push_back(line);
            continue;
        }
        if (!take_record(line.substr(marker.size()), &report))
            report.malformed.push_back(line.substr(marker.size()));
    }
    return report;
}

bool number_field(const std::map<std::string, std::string>& fields, const std::string& name,
                  uint64_t* value) {
    const auto found = fields.find(name);
    return found != fields.end() && whole_number(found->second, value);
}

bool decimal_field(const std::map<std::string, std::string>& fields, const std::string& name,
                   double* value) {
    const auto found = fields.find(name);
    if (found == fields.end())
        return false;
    const std::string& text = found->second;
    const size_t point = text.find('.');
    // Only digits with at most one point pass, so no sign, exponent or space reaches strtod; "7."
    // and ".5" pass, while "" and "." do not.
    const bool digits =
        !text.empty() && text != "." &&
        text.find_first_not_of("0123456789.") == std::string::npos &&
        (point == std::string::npos || text.find('.', point + 1) == std::string::npos);
    if (!digits)
        return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

const std::map<std::string, std::string>&
figure_fields(const std::map<std::string, guest_figures>& figures, const std::string& name) {
    // A missing name yields a reference to a static empty map, so the returned reference stays
    // valid after the call.
    static const std::map<std::string, std::string> none;
    const auto found = figures.find(name);
    return found == figures.end() ? none : found->second.fields;
}

bool guest_timed_out(int qemu_status) {
    return qemu_status == 124 || qemu_status == 137;
}
