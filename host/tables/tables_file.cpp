// Reading and writing the deployment's tables file.
#include "tables_file.hpp"

#include "common/hex.hpp"
#include "common/owned_resources.hpp"
#include "host/common/report.hpp"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace key_tables;

namespace {
struct line_parser {
    const char* cursor;
    void skip_blanks() {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r')
            ++cursor;
    }
    // A '#' also ends the line, so a comment may follow the values.
    bool at_end() {
        skip_blanks();
        return *cursor == '\0' || *cursor == '\n' || *cursor == '#';
    }
};

int report_at_line(const char* path, int line, const std::string& reason) {
    return report_failure(std::string(path) + ":" + std::to_string(line), reason);
}

// One "key D: V V ..." or "iv D: V V ..." line into its row; "" or the reason it is malformed.
std::string parse_row_line(const char* text, int line, position_tables* tables, row_lines* lines) {
    line_parser p{text};
    p.skip_blanks();
    bool is_key;
    // The name must be followed by a blank, so "keys 1:" or "ivy 1:" is malformed.
    if (std::strncmp(p.cursor, "key", 3) == 0) {
        is_key = true;
        p.cursor += 3;
    } else if (std::strncmp(p.cursor, "iv", 2) == 0) {
        is_key = false;
        p.cursor += 2;
    } else {
        return "expected \"key D:\" or \"iv D:\"";
    }
    if (*p.cursor != ' ' && *p.cursor != '\t')
        return "expected a blank after the table name";
    p.skip_blanks();
    const int row = hex_digit_value(*p.cursor);
    // The row must be exactly one digit followed at once by ':', so "key 10:" and "key a :" are
    // both refused.
    if (row < 0 || p.cursor[1] != ':')
        return "expected one lower-case hex digit and \":\"";
    p.cursor += 2;

    // Lines count from 1, so 0 means a row not yet given. A second line giving the same row is
    // refused and names the first.
    int& seen_on = is_key ? lines->key[row] : lines->iv[row];
    if (seen_on != 0)
        return std::string(is_key ? "key" : "iv") + " row " + p.cursor[-2] +
               " given twice, first on line " + std::to_string(seen_on);
    seen_on = line;

    unsigned char* cells = is_key ? tables->key_rows[row] : tables->iv_rows[row];
    const int capacity = is_key ? key_row_positions : iv_row_positions;
    int count = 0;
    while (!p.at_end()) {
        // strtol would accept a sign; this check refuses "-1" and "+5".
        if (!std::isdigit(static_cast<unsigned char>(*p.cursor)))
            return "expected a decimal value";
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(p.cursor, &end, 10);
        if (errno != 0 || value > 255)
            return "value out of range 0-255";
        // The value must end at a blank, the line's end or '#': "12," is refused and "12#" is
        // taken.
        if (*end != '\0' && *end != '\n' && *end != ' ' && *end != '\t' && *end != '\r' &&
            *end != '#')
            return "expected a decimal value";
        // Checked before storing, so the value past capacity is the one reported and cells is
        // never overrun.
        if (count == capacity)
            return "more than " + std::to_string(capacity) + " values in one row";
        cells[count++] = static_cast<unsigned char>(value);
        p.cursor = end;
    }
    return "";
}

template <int Positions>
void write_rows(FILE* out, const char* name, const unsigned char (&rows)[digit_rows][Positions]) {
    for (int d = 0; d < digit_rows; ++d) {
        fprintf(out, "%s %x:", name, d);
        // Writes up to the first 0, so values after a row's ending 0 are dropped. Every row is
        // written, an empty one as "key 3:", and %x gives the lower-case digit the reader expects.
        for (int c = 0; c < Positions && rows[d][c] != 0; ++c)
            fprintf(out, " %d", rows[d][c]);
        fputc('\n', out);
    }
}
} // namespace

int read_tables_file(const char* path, position_tables* tables, row_lines* lines) {
    // Both outputs are zeroed first, so a row the file does not give is empty and its line is 0.
    // own_lines keeps duplicate rows detectable when the caller passes no lines.
    std::memset(tables, 0, sizeof *tables);
    row_lines own_lines;
    if (lines == nullptr)
        lines = &own_lines;
    std::memset(lines, 0, sizeof *lines);
    owned_file file(fopen(path, "r"));
    if (!file)
        return report_errno(path, "cannot open", errno);
    char text[4096];
    for (int line = 1; fgets(text, sizeof text, file.get()) != nullptr; ++line) {
        // A line that fills the buffer without a newline before the end of the file is too long; a
        // last line without a newline is accepted.
        if (std::strchr(text, '\n') == nullptr && !feof(file.get()))
            return report_at_line(path, line, "line too long");
        line_parser p{text};
        if (p.at_end())
            continue;
        std::string reason = parse_row_line(text, line, tables, lines);
        if (!reason.empty())
            return report_at_line(path, line, reason);
    }
    // fgets returns null both at the end of the file and on an error; ferror tells them apart.
    if (ferror(file.get()))
        return report_errno(path, "cannot read", errno);
    return 0;
}

void write_tables_file(FILE* out, const position_tables& tables) {
    fputs("# unseal position tables: the deployment's key material. Keep this file secret.\n", out);
    write_rows(out, "key", tables.key_rows);
    write_rows(out, "iv", tables.iv_rows);
}
