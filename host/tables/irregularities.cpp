// Lists every irregularity of a pair of position tables instead of stopping at the first.
#include "irregularities.hpp"

#include "common/hex.hpp"

#include <algorithm>

using namespace key_tables;

namespace {
const char empty_tables_text[] =
    "empty: it gives no key or IV position, so the key and IV would be all zeros";

// One table seen the same way whatever its row length.
struct table_view {
    // text_length is the number of digits in the text and positions the number of cells in a row.
    // cell() reads the rows as one block, row after row, and line() gives 0, an unknown line, when
    // no lines were given.
    const char* name;
    int text_length;
    int positions;
    const unsigned char* cells; // digit_rows rows of positions cells
    const int* lines;           // per row, or null
    int cell(int row, int c) const { return cells[row * positions + c]; }
    int line(int row) const { return lines != nullptr ? lines[row] : 0; }
};

// Joins numbers with ", " and puts last_separator before the last one: {4, 9, 12} with " and "
// gives "4, 9 and 12".
std::string listed(const std::vector<int>& items, const char* last_separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += i + 1 == items.size() ? last_separator : ", ";
        text += std::to_string(items[i]);
    }
    return text;
}

// "3, 7, 40-63": positions in ascending order, runs written as ranges.
std::string ranges(const std::vector<int>& positions) {
    std::string text;
    // end walks to the last of a run of consecutive positions: {3, 7, 40, 41, 42} gives "3", then
    // "7", then "40-42".
    for (size_t i = 0; i < positions.size();) {
        size_t end = i;
        while (end + 1 < positions.size() && positions[end + 1] == positions[end] + 1)
            ++end;
        text += (text.empty() ? "" : ", ") + std::to_string(positions[i]);
        if (end > i)
            text += "-" + std::to_string(positions[end]);
        i = end + 1;
    }
    return text;
}

// Drops 0, a row of unknown line, then sorts and removes duplicates: {12, 0, 5, 12} gives {5, 12}.
// The argument is a copy, so the caller's vector still holds the count of times.
std::vector<int> known_lines(std::vector<int> lines) {
    lines.erase(std::remove(lines.begin(), lines.end(), 0), lines.end());
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

std::string on_lines(const std::vector<int>& lines) {
    if (lines.empty())
        return "";
    return (lines.size() == 1 ? ", on line " : ", on lines ") + listed(lines, " and ");
}

// given_on is indexed by position, with position_zero filed under 0. A row's values count up to
// its first 0. The first value after that 0 makes one problem for the row and ends it, so values
// past a row's end are never counted as positions.
void check_table(const table_view& t, std::vector<tables_problem>* problems) {
    std::vector<std::vector<int>> given_on(256); // one line per time the position is given
    for (int row = 0; row < digit_rows; ++row) {
        bool ended = false;
        for (int c = 0; c < t.positions; ++c) {
            const int value = t.cell(row, c);
            if (value == 0) {
                ended = true;
            } else if (ended) {
                problems->push_back({known_lines({t.line(row)}),
                                     std::string(t.name) + " row " + hex_digit(row) +
                                         " has values after its ending 0, which the device "
                                         "ignores"});
                break;
            } else {
                given_on[value == position_zero ? 0 : value].push_back(t.line(row));
            }
        }
    }
    const std::string position = std::string(t.name) + " position ";
    std::vector<int> missing;
    for (int p = 0; p < 256; ++p) {
        const std::vector<int>& on = given_on[p];
        const std::vector<int> lines = known_lines(on);
        if (p >= t.text_length && !on.empty())
            problems->push_back({lines, position + std::to_string(p) + " is beyond the " +
                                            std::to_string(t.text_length) + " digits of the " +
                                            t.name + on_lines(lines) + ": the device ignores it"});
        else if (p < t.text_length && on.size() > 1)
            problems->push_back({lines, position + std::to_string(p) + " is given " +
                                            std::to_string(on.size()) + " times" + on_lines(lines) +
                                            ": the device takes the higher digit"});
        else if (p < t.text_length && on.empty())
            missing.push_back(p);
    }
    // The missing positions form a single problem with no lines, so the sort in
    // find_irregularities puts it after every problem that has a line.
    if (!missing.empty())
        problems->push_back({{},
                             std::string(t.name) +
                                 (missing.size() == 1 ? " position " : " positions ") +
                                 ranges(missing) + (missing.size() == 1 ? " is" : " are") +
                                 " not given: the device takes the digit 0 there"});
}
} // namespace

// Only each row's first cell is read: a row that starts with 0 gives nothing, whatever values
// follow it.
bool gives_no_position(const position_tables& tables) {
    for (int row = 0; row < digit_rows; ++row)
        if (tables.key_rows[row][0] != 0 || tables.iv_rows[row][0] != 0)
            return false;
    return true;
}

// Empty tables always come with one problem, so they are refused even when allow_irregular is set;
// with no problems nothing is refused.
bool refuses_tables(const std::vector<tables_problem>& problems, const position_tables& tables,
                    bool allow_irregular) {
    return !problems.empty() && (!allow_irregular || gives_no_position(tables));
}

std::vector<tables_problem> find_irregularities(const position_tables& tables,
                                                const row_lines* lines) {
    if (gives_no_position(tables)) {
        // assign() copies the text out of line, so that it stays whole in the binary: the copy a
        // constructor inlines leaves a literal in pieces, which read as misspelt words.
        std::vector<tables_problem> empty(1);
        empty[0].text.assign(empty_tables_text);
        return empty;
    }
    std::vector<tables_problem> key_problems;
    std::vector<tables_problem> iv_problems;
    // Each table is checked into its own list, so the key's problems come before the IV's wherever
    // the sort finds them equal.
    check_table({"key", key_text_length, key_row_positions, &tables.key_rows[0][0],
                 lines != nullptr ? lines->key : nullptr},
                &key_problems);
    check_table({"iv", iv_text_length, iv_row_positions, &tables.iv_rows[0][0],
                 lines != nullptr ? lines->iv : nullptr},
                &iv_problems);
    // By line over both tables, the positions not given last.
    std::vector<tables_problem> all = key_problems;
    all.insert(all.end(), iv_problems.begin(), iv_problems.end());
    // Problems with lines are ordered by their first line and those without come after them.
    // stable_sort keeps key before IV for equal lines and for the two missing-position problems.
    std::stable_sort(all.begin(), all.end(), [](const tables_problem& a, const tables_problem& b) {
        return !a.lines.empty() && (b.lines.empty() || a.lines[0] < b.lines[0]);
    });
    return all;
}

std::string describe_problem(const std::string& path, const tables_problem& problem) {
    if (problem.lines.empty())
        return path + ": " + problem.text;
    return path + ":" + std::to_string(problem.lines[0]) + ": " + problem.text;
}
