// The tables file on the build host: reading it, checking it, and making tables for a key.
#include "common/hex.hpp"
#include "host/common/report.hpp"
#include "host/tables/irregularities.hpp"
#include "host/tables/key_and_iv.hpp"
#include "host/tables/tables_file.hpp"
#include "package/key_tables.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/hand_worked_tables.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
using namespace key_tables;

// Every hex digit occurs, so every row of both tables is used.
const char sample_key_hex[] = "0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Each of the 16 hex digits occurs twice in the IV text, as each occurs four times in the key
// text.
const char sample_iv_hex[] = "00112233445566778899aabbccddeeff";

// EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot be used in a
// function that returns a value. A parse failure is recorded and the test goes on with whatever
// was parsed.
key_and_iv sample_material() {
    key_and_iv material;
    EXPECT_EQ(parse_hex(sample_key_hex, material.key, sizeof material.key), 0);
    EXPECT_EQ(parse_hex(sample_iv_hex, material.iv, sizeof material.iv), 0);
    return material;
}

// Each value gets a leading blank, so the result can follow a "key D:" prefix directly. For
// example, values(1, 3) gives " 1 2 3", and values(1, 63) fills a key row to its limit.
std::string values(int first, int count) {
    std::string text;
    for (int v = first; v < first + count; ++v)
        text += " " + std::to_string(v);
    return text;
}

// Gives the fixture tests a file path in a fresh temporary directory, and the program name that
// prefixes every report.
class tables_file_fixture : public testing::Test {
  protected:
    // Every expected message begins "unseal-keytables: ", so the name has to be set before any
    // reader runs.
    void SetUp() override { set_report_program("unseal-keytables"); }
    // Reads contents as a tables file; 0 or -1 with the reader's report in error.
    int read(const std::string& contents, position_tables* tables, std::string* error) {
        // The file is rewritten on each call. The reader's status leaves the lambda by reference,
        // while its standard error is what the capture returns.
        test_support::write_file(path(), contents);
        int status = 0;
        *error = test_support::standard_error_of(
            [&] { status = read_tables_file(path().c_str(), tables); });
        return status;
    }
    std::string path() const { return dir_ / "deployment.tables"; }

    test_support::temp_dir dir_;
};

// A file a case puts at path (or leaves out), and the tables it must read as.
struct read_case {
    const char* name;
    // put writes the file for the case, or leaves it out, and sets the cells the reader must give.
    // expected arrives all zeros.
    void (*put)(const std::string& path, position_tables* expected);
    const char* error; // after the path; "": read
};

// Mixing the fixture with a parameter interface gives parameterised tests the fixture's path() and
// temporary directory.
class reading_tables_file : public tables_file_fixture,
                            public testing::WithParamInterface<read_case> {};

TEST_P(reading_tables_file, gives_the_tables_or_names_the_path) {
    // Value-initialised to zeros, so every row a case does not set must read back as zeros.
    position_tables expected{};
    GetParam().put(path(), &expected);
    position_tables tables;
    std::memset(&tables, 0xee, sizeof tables); // the reader must clear rows not given
    int status = 0;
    const std::string error = test_support::standard_error_of(
        [&] { status = read_tables_file(path().c_str(), &tables); });
    // An empty error string marks a file that must read. Any other string is the expected message
    // suffix.
    if (*GetParam().error == '\0') {
        ASSERT_EQ(status, 0) << error;
        EXPECT_EQ(std::memcmp(&tables, &expected, sizeof tables), 0);
    } else {
        EXPECT_EQ(status, -1);
        // The message is the program name, the path, and the case's suffix, on exactly one line.
        EXPECT_EQ(error, "unseal-keytables: " + path() + GetParam().error + "\n");
    }
}

// Comments, blank and whitespace-only lines, indentation, a trailing comment and "key 0:1" with no
// blank after the colon are all accepted. Rows come out of order, and key f and iv 2 are filled to
// their 63 and 31 cells.
void commented_rows_in_any_order(const std::string& path, position_tables* expected) {
    test_support::write_file(path, "# a comment line\n"
                                   "\n"
                                   "iv f: 31 255\n"
                                   "   \t\n"
                                   "key 3: 7 255 9   # trailing comment\n"
                                   "  key 0:1\n"
                                   "key f:" +
                                       values(1, 63) +
                                       "\n"
                                       "iv 2:" +
                                       values(1, 31) + "\n");
    // "iv f: 31 255" puts 31 and 255 in the first two cells of IV row f, and leaves the rest zero.
    expected->iv_rows[0xf][0] = 31;
    expected->iv_rows[0xf][1] = 255;
    expected->key_rows[3][0] = 7;
    expected->key_rows[3][1] = 255;
    expected->key_rows[3][2] = 9;
    expected->key_rows[0][0] = 1;
    // Key row f was given values 1 to 63, so cell c holds c + 1. The loop matches the file only
    // because a key row has 63 cells, the limit the malformed cases check.
    for (int c = 0; c < key_row_positions; ++c)
        expected->key_rows[0xf][c] = static_cast<unsigned char>(c + 1);
    for (int c = 0; c < iv_row_positions; ++c)
        expected->iv_rows[2][c] = static_cast<unsigned char>(c + 1);
}

// Round trip: the tables made for the sample key are written out, and reading that file must give
// the same bytes.
void written_for_a_key(const std::string& path, position_tables* expected) {
    ASSERT_EQ(tables_for_key(sample_material(), expected), 0);
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    write_tables_file(out, *expected);
    // The fclose result is checked, so the file is known to be flushed before the reader opens it.
    ASSERT_EQ(fclose(out), 0);
}

// Writes nothing, so the path does not exist, and the reader must fail naming it.
void left_out(const std::string&, position_tables*) {}

INSTANTIATE_TEST_SUITE_P(
    files, reading_tables_file,
    testing::Values(read_case{"comments_blank_lines_rows_in_any_order_and_missing_rows",
                              commented_rows_in_any_order, ""},
                    read_case{"written_tables_read_back_unchanged", written_for_a_key, ""},
                    read_case{"missing_file_names_the_path", left_out,
                              ": cannot open: No such file or directory"}),
    test_support::case_name());

struct malformed_case {
    const char* name;
    std::string bad_line;
    // Key rows 0, 1, … are written before the bad line, one per row, holding r + 1.
    int earlier_rows;   // well-formed row lines before the bad one
    std::string reason; // what the message says after "FILE:LINE: "
};

class malformed_tables_file : public tables_file_fixture,
                              public testing::WithParamInterface<malformed_case> {};

// Each bad line comes after a comment, a blank line and some good rows, so the line number
// reported has to be counted over all of them; a good line follows it.
TEST_P(malformed_tables_file, is_rejected_at_its_line_for_its_reason) {
    const malformed_case& c = GetParam();
    std::string contents = "# deployment tables\n\niv 0: 5\n";
    for (int r = 0; r < c.earlier_rows; ++r)
        contents +=
            "key " + std::string(1, "0123456789abcdef"[r]) + ": " + std::to_string(r + 1) + "\n";
    // "key e: 60" names a row that no case's earlier rows reach, so the bad line is the only fault
    // in the file.
    contents += c.bad_line + "\nkey e: 60\n";
    const int bad_line_number = 4 + c.earlier_rows;

    position_tables tables;
    std::string error;
    EXPECT_EQ(read(contents, &tables, &error), -1);
    EXPECT_EQ(error, "unseal-keytables: " + path() + ":" + std::to_string(bad_line_number) + ": " +
                         c.reason + "\n");
}

const char not_a_table[] = "expected \"key D:\" or \"iv D:\"";
const char not_a_row[] = "expected one lower-case hex digit and \":\"";
const char not_decimal[] = "expected a decimal value";
const char out_of_range[] = "value out of range 0-255";

// A run of digits too big for any integer is reported as out of range, not as non-decimal. A
// leading minus sign, a 0x prefix and a trailing letter are not decimal.
INSTANTIATE_TEST_SUITE_P(
    lines, malformed_tables_file,
    testing::Values(malformed_case{"unknown_table_name", "kex 1: 4", 1, not_a_table},
                    malformed_case{"table_name_run_on", "keys 1: 4", 0,
                                   "expected a blank after the table name"},
                    malformed_case{"upper_case_table_name", "KEY 1: 4", 2, not_a_table},
                    malformed_case{"upper_case_row", "key A: 4", 3, not_a_row},
                    malformed_case{"two_digit_row", "iv 10: 4", 1, not_a_row},
                    malformed_case{"row_without_colon", "iv 1 4", 1, not_a_row},
                    malformed_case{"value_above_255", "key 5: 3 256", 2, out_of_range},
                    malformed_case{"hex_value", "key 5: 0x1f", 2, not_decimal},
                    malformed_case{"negative_value", "iv 5: -1", 0, not_decimal},
                    malformed_case{"value_with_trailing_letter", "iv 5: 12a", 4, not_decimal},
                    malformed_case{"huge_value", "iv 5: 99999999999999999999", 1, out_of_range},
                    malformed_case{"sixty_four_key_values", "key 9:" + values(1, 64), 2,
                                   "more than 63 values in one row"},
                    malformed_case{"thirty_two_iv_values", "iv 9:" + values(1, 32), 2,
                                   "more than 31 values in one row"},
                    malformed_case{"key_row_given_twice", "key 1: 9", 3,
                                   "key row 1 given twice, first on line 5"},
                    malformed_case{"iv_row_given_twice", "iv 0: 6", 0,
                                   "iv row 0 given twice, first on line 3"},
                    malformed_case{"line_too_long", "key 5:" + std::string(5000, ' ') + "1", 1,
                                   "line too long"}),
    test_support::case_name());

// With no row lines passed, any problem found would carry no line number. Here none may be found
// at all.
TEST(well_formed_tables, tables_made_for_a_key_are_well_formed) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    EXPECT_TRUE(find_irregularities(tables, nullptr).empty());
}

// The hand-worked tables, regular: key row d on line 2 + d, IV row d on line 18 + d. Each case
// rewrites some rows.
std::string regular_text(const std::map<std::string, std::string>& rows_replaced) {
    // Each map key names a row ("key 1", "iv 3") and its value is the whole line written in its
    // place. An empty value leaves the row out, as in rows_left_out_as_ranges.
    return test_support::hand_worked_tables_text(rows_replaced);
}

struct irregular_case {
    const char* name;
    std::string text;
    std::vector<std::string> problems; // each after "FILE", in order
};

class irregular_tables : public tables_file_fixture,
                         public testing::WithParamInterface<irregular_case> {};

// The reader's row_lines let each problem cite where its rows were given. "FILE" stands in the
// path's place in each description.
TEST_P(irregular_tables, every_problem_once_with_its_lines) {
    position_tables tables;
    row_lines lines;
    test_support::write_file(path(), GetParam().text);
    ASSERT_EQ(read_tables_file(path().c_str(), &tables, &lines), 0);
    std::vector<std::string> described;
    for (const tables_problem& problem : find_irregularities(tables, &lines))
        described.push_back(describe_problem("FILE", problem));
    EXPECT_EQ(described, GetParam().problems);
}

const char higher[] = ": the device takes the higher digit";
const char zero[] = ": the device takes the digit 0 there";

// In the regular tables digit d sits at d, d + 16, d + 32 and d + 48, and 255 writes position 0.
// So in given_three_times, key rows 4 and 9 add position 0 to row 0's own. In several_…, the 0 in
// key 3 ends that row, leaving 35 and 51 not given.
INSTANTIATE_TEST_SUITE_P(
    cases, irregular_tables,
    testing::Values(
        irregular_case{"regular", regular_text({}), {}},
        irregular_case{
            "given_in_two_rows",
            regular_text({{"key 1", "key 1: 1 17 33 49 16"}}),
            {std::string("FILE:2: key position 16 is given 2 times, on lines 2 and 3") + higher}},
        irregular_case{
            "given_twice_in_one_row",
            regular_text({{"iv 3", "iv 3: 3 19 3"}}),
            {std::string("FILE:21: iv position 3 is given 2 times, on line 21") + higher}},
        irregular_case{
            "given_three_times",
            regular_text({{"key 4", "key 4: 4 20 36 52 255"}, {"key 9", "key 9: 9 25 41 57 255"}}),
            {std::string("FILE:2: key position 0 is given 3 times, on lines 2, 6 and "
                         "11") +
             higher}},
        irregular_case{"left_out",
                       regular_text({{"key 1", "key 1: 1 17 33"}, {"iv 5", "iv 5: 21"}}),
                       {std::string("FILE: key position 49 is not given") + zero,
                        std::string("FILE: iv position 5 is not given") + zero}},
        irregular_case{"rows_left_out_as_ranges",
                       regular_text({{"key e", ""}, {"key f", ""}}),
                       {std::string("FILE: key positions 14-15, 30-31, 46-47, 62-63 are not "
                                    "given") +
                        zero}},
        irregular_case{"values_after_the_ending_zero",
                       regular_text({{"key 2", "key 2: 2 18 34 50 0 7"}}),
                       {"FILE:4: key row 2 has values after its ending 0, which the device "
                        "ignores"}},
        irregular_case{"beyond_the_text",
                       regular_text({{"iv 4", "iv 4: 4 20 32"}}),
                       {"FILE:22: iv position 32 is beyond the 32 digits of the iv, on line 22: "
                        "the device ignores it"}},
        irregular_case{"several_by_line_the_positions_not_given_last",
                       regular_text({{"iv 0", "iv 0: 255 16 7"},
                                     {"key 3", "key 3: 3 19 0 35 51"},
                                     {"key c", "key c: 12 28 44"}}),
                       {"FILE:5: key row 3 has values after its ending 0, which the device "
                        "ignores",
                        std::string("FILE:18: iv position 7 is given 2 times, on lines 18 and "
                                    "25") +
                            higher,
                        std::string("FILE: key positions 35, 51, 60 are not given") + zero}},
        irregular_case{"empty",
                       "",
                       {"FILE: empty: it gives no key or IV position, so the key "
                        "and IV would be all zeros"}},
        irregular_case{"only_empty_rows_and_comments",
                       "# nothing\nkey 0:\niv f:\n",
                       {"FILE: empty: it gives no key or IV position, so the key and IV would be "
                        "all zeros"}}),
    test_support::case_name());

// Without the file's lines, the problems are the same, without line numbers.
TEST(well_formed_tables, problems_of_tables_in_memory_name_no_line) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // Setting a cell to iv_text_length (32) puts it just past the last IV position.
    tables.iv_rows[3][0] = iv_text_length; // was a position of the digit 3
    std::vector<std::string> described;
    for (const tables_problem& problem : find_irregularities(tables, nullptr))
        described.push_back(describe_problem("T", problem));
    // That one change gives two problems: the position beyond the text first, then the one no
    // longer given. The second's number depends on the shuffle, so only its form is checked.
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0], "T: iv position 32 is beyond the 32 digits of the iv: the device "
                            "ignores it");
    EXPECT_EQ(described[1].rfind("T: iv position ", 0), 0u) << described[1];
    EXPECT_NE(described[1].find(" is not given"), std::string::npos) << described[1];
}

TEST(tables_for_key, position_order_varies_but_the_key_stays_the_same) {
    const key_and_iv material = sample_material();
    position_tables first;
    position_tables second;
    ASSERT_EQ(tables_for_key(material, &first), 0);
    ASSERT_EQ(tables_for_key(material, &second), 0);
    // Sixteen rows of four shuffled positions each: equal tables by chance are out of reach.
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);

    // Both shuffles must assemble to the same key and IV texts.
    for (const position_tables* tables : {&first, &second}) {
        key_and_iv assembled;
        ASSERT_EQ(assemble_key_and_iv(*tables, &assembled), 0);
        EXPECT_EQ(to_hex(assembled.key, key_bytes), sample_key_hex);
        EXPECT_EQ(to_hex(assembled.iv, iv_bytes), sample_iv_hex);
    }
}

// Position 0 is written as position_zero, which the test's name gives as 255, because a 0 ends a
// row.
TEST(tables_for_key, position_zero_is_written_as_255) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // Both texts start with the digit 0.
    const unsigned char* key_row = tables.key_rows[0];
    const unsigned char* iv_row = tables.iv_rows[0];
    // std::find returns the row's end when the value is absent, so inequality proves row 0 holds
    // it.
    EXPECT_NE(std::find(key_row, key_row + key_row_positions, position_zero),
              key_row + key_row_positions);
    EXPECT_NE(std::find(iv_row, iv_row + iv_row_positions, position_zero),
              iv_row + iv_row_positions);
}

// One digit at all 64 key positions (or 32 IV positions) needs one cell more than a row has.
TEST(tables_for_key, key_of_one_repeated_digit_cannot_be_written) {
    // All 64 key digits are 7, so row 7 would need 64 cells of its 63.
    key_and_iv material = sample_material();
    std::memset(material.key, 0x77, sizeof material.key);
    position_tables tables;
    EXPECT_EQ(tables_for_key(material, &tables), -1);

    // The key is restored, so only the IV, 32 zeros for a 31-cell row, can make this call fail.
    material = sample_material();
    std::memset(material.iv, 0x00, sizeof material.iv);
    EXPECT_EQ(tables_for_key(material, &tables), -1);
}

TEST(tables_for_key, give_that_key_back) {
    const std::pair<const char*, const char*> materials[] = {
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f"},
        // Few digits, so some rows are empty and others long.
        {"a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a55a",
         "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0ff0"},
    };
    for (const auto& [key_hex, iv_hex] : materials) {
        // Each failure names the key being tried.
        SCOPED_TRACE(key_hex);
        key_and_iv material;
        ASSERT_EQ(parse_hex(key_hex, material.key, sizeof material.key), 0);
        ASSERT_EQ(parse_hex(iv_hex, material.iv, sizeof material.iv), 0);
        position_tables tables;
        ASSERT_EQ(tables_for_key(material, &tables), 0);

        key_and_iv assembled;
        ASSERT_EQ(assemble_key_and_iv(tables, &assembled), 0);
        EXPECT_EQ(to_hex(assembled.key, key_bytes), key_hex);
        EXPECT_EQ(to_hex(assembled.iv, iv_bytes), iv_hex);
    }
}

} // namespace
