/*
 * Produces the hand-worked position tables and their text form. The same tables feed the text, so
 * a test can compare parsing the text with hand_worked_tables() and replace or drop single rows to
 * make malformed files.
 */
#include "hand_worked_tables.hpp"

#include "common/hex.hpp"

using namespace key_tables;

namespace test_support {

namespace {
template <int Positions>
std::string row_text(const char* table, int digit, const unsigned char (&row)[Positions]) {
    std::string text = std::string(table) + " " + hex_digit(digit) + ":";
    // Stops at the first 0 entry, so a table's unused positions, zeroed by tables{}, end the row.
    // For example, key row 1 is "key 1: 1 17 33 49" and IV row 1 is "iv 1: 1 17".
    for (int c = 0; c < Positions && row[c] != 0; ++c)
        text += " " + std::to_string(row[c]);
    return text;
}
} // namespace

position_tables hand_worked_tables() {
    position_tables tables{};
    for (int d = 0; d < digit_rows; ++d) {
        // Digit 0 takes position_zero rather than 0, because a literal 0 would end its row before
        // it starts.
        const int first = d == 0 ? position_zero : d;
        const int key_row[] = {first, d + 16, d + 32, d + 48};
        for (int c = 0; c < 4; ++c)
            tables.key_rows[d][c] = static_cast<unsigned char>(key_row[c]);
        tables.iv_rows[d][0] = static_cast<unsigned char>(first);
        tables.iv_rows[d][1] = static_cast<unsigned char>(d + 16);
    }
    return tables;
}

std::string hand_worked_tables_text(const std::map<std::string, std::string>& rows_replaced) {
    const position_tables tables = hand_worked_tables();
    std::string text = "# worked out by hand\n";
    for (const char* table : {"key", "iv"})
        for (int d = 0; d < digit_rows; ++d) {
            const auto replaced = rows_replaced.find(std::string(table) + " " + hex_digit(d));
            // A replacement found under the row's name wins. An empty replacement writes nothing,
            // which drops that line.
            const std::string line = replaced != rows_replaced.end() ? replaced->second
                                     : table[0] == 'k' ? row_text(table, d, tables.key_rows[d])
                                                       : row_text(table, d, tables.iv_rows[d]);
            text += line.empty() ? "" : line + "\n";
        }
    return text;
}

} // namespace test_support
