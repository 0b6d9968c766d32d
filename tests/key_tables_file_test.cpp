// The tables file on the build host: reading it, checking it, and making tables for a key.
#include "decrypt/key_tables.hpp"
#include "test_support.hpp"
#include "tools/key_tables_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {
using namespace key_tables;

// Every hex digit occurs, so every row of both tables is used.
const char sample_key_hex[] = "0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0";
const char sample_iv_hex[] = "00112233445566778899aabbccddeeff";

// Parses both hex texts into the material every table test starts from. EXPECT_EQ is used rather
// than ASSERT_EQ because gtest's fatal assertions only compile in functions returning void, so a
// parse failure is recorded and the material is still returned.
key_and_iv sample_material() {
    key_and_iv material;
    EXPECT_EQ(parse_hex(sample_key_hex, material.key, sizeof material.key), 0);
    EXPECT_EQ(parse_hex(sample_iv_hex, material.iv, sizeof material.iv), 0);
    return material;
}

// Builds the space-led value list of a row line. For example, values(1, 3) is " 1 2 3", so "key
// f:" + values(1, 63) lists 63 positions.
std::string values(int first, int count) {
    std::string text;
    for (int v = first; v < first + count; ++v)
        text += " " + std::to_string(v);
    return text;
}

// Each test gets a fresh temporary directory, so the file at path() exists only once a test writes
// it.
class TablesFile : public testing::Test {
  protected:
    // Reads contents as a tables file; 0 or -1 with the reader's message in error.
    int read(const std::string& contents, position_tables* tables, std::string* error) {
        // Every call rewrites the same file, so one test may read several contents in turn.
        test_support::write_file(path(), contents);
        return read_tables_file(path().c_str(), tables, error);
    }
    std::string path() const { return dir_ / "deployment.tables"; }

    test_support::temp_dir dir_;
};

// Covers the row line forms the reader must accept: rows out of index order, an indented row, a
// row ending in a comment, and key f with 63 values and iv 2 with 31. The expected tables below
// match only if key_row_positions is 63 and iv_row_positions is 31.
TEST_F(TablesFile, ReadsCommentsBlankLinesRowsInAnyOrderAndMissingRows) {
    const std::string contents = "# a comment line\n"
                                 "\n"
                                 "iv f: 31 255\n"
                                 "   \t\n"
                                 "key 3: 7 255 9   # trailing comment\n"
                                 "  key 0:1\n"
                                 "key f:" +
                                 values(1, 63) +
                                 "\n"
                                 "iv 2:" +
                                 values(1, 31) + "\n";
    position_tables tables;
    std::memset(&tables, 0xee, sizeof tables); // the reader must clear rows not given
    std::string error;
    ASSERT_EQ(read(contents, &tables, &error), 0) << error;

    // Value-initialised, so every cell the file did not name is expected to be 0, and 255 is
    // expected exactly as written.
    position_tables expected{};
    expected.iv_rows[0xf][0] = 31;
    expected.iv_rows[0xf][1] = 255;
    expected.key_rows[3][0] = 7;
    expected.key_rows[3][1] = 255;
    expected.key_rows[3][2] = 9;
    expected.key_rows[0][0] = 1;
    for (int c = 0; c < key_row_positions; ++c)
        expected.key_rows[0xf][c] = static_cast<unsigned char>(c + 1);
    for (int c = 0; c < iv_row_positions; ++c)
        expected.iv_rows[2][c] = static_cast<unsigned char>(c + 1);
    // Compares the whole tables, so a single 0xee byte left over from the memset fails the test.
    EXPECT_EQ(std::memcmp(&tables, &expected, sizeof tables), 0);
}

TEST_F(TablesFile, WrittenTablesReadBackUnchanged) {
    position_tables written;
    // Tables made from the sample key use every row of both tables, so the round trip writes and
    // reads a line for each row.
    ASSERT_EQ(tables_for_key(sample_material(), &written), 0);
    FILE* out = fopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    write_tables_file(out, written);
    // The fclose result is checked because it flushes the written lines; reading before a
    // successful close could see a short file.
    ASSERT_EQ(fclose(out), 0);

    position_tables read_back;
    std::string error;
    ASSERT_EQ(read_tables_file(path().c_str(), &read_back, &error), 0) << error;
    EXPECT_EQ(std::memcmp(&written, &read_back, sizeof written), 0);
}

TEST_F(TablesFile, MissingFileNamesThePath) {
    position_tables tables;
    std::string error;
    // Nothing was written to the fresh directory, so the open fails. The message is the path, a
    // colon, and the system's text for a missing file.
    EXPECT_EQ(read_tables_file(path().c_str(), &tables, &error), -1);
    EXPECT_EQ(error, path() + ": No such file or directory");
}

struct malformed_case {
    const char* name;
    std::string bad_line;
    int earlier_rows; // well-formed row lines before the bad one
};

// Joins the fixture's temporary file to a malformed_case parameter, so each case writes and reads
// a file of its own.
class MalformedTablesFile : public TablesFile,
                            public testing::WithParamInterface<malformed_case> {};

// Each bad line comes after a comment, a blank line and some good rows, so the line number
// reported has to be counted over all of them; a good line follows it.
TEST_P(MalformedTablesFile, IsRejectedAtItsLine) {
    const malformed_case& c = GetParam();
    std::string contents = "# deployment tables\n\niv 0: 5\n";
    for (int r = 0; r < c.earlier_rows; ++r)
        contents +=
            "key " + std::string(1, "0123456789abcdef"[r]) + ": " + std::to_string(r + 1) + "\n";
    // The good key e line after the bad one cannot clash with the earlier rows, which stop at key
    // 3, so only the bad line can make the read fail.
    contents += c.bad_line + "\nkey e: 60\n";
    const int bad_line_number = 4 + c.earlier_rows;

    position_tables tables;
    std::string error;
    EXPECT_EQ(read(contents, &tables, &error), -1);
    const std::string prefix = path() + ":" + std::to_string(bad_line_number) + ": ";
    // Only the path:line: prefix is fixed; the wording after it may be anything.
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedTablesFile,
    testing::Values(malformed_case{"UnknownTableName", "kex 1: 4", 1},
                    malformed_case{"TableNameRunOn", "keys 1: 4", 0},
                    malformed_case{"UpperCaseTableName", "KEY 1: 4", 2},
                    malformed_case{"UpperCaseRow", "key A: 4", 3},
                    malformed_case{"TwoDigitRow", "iv 10: 4", 1},
                    malformed_case{"RowWithoutColon", "iv 1 4", 1},
                    malformed_case{"ValueAbove255", "key 5: 3 256", 2},
                    malformed_case{"HexValue", "key 5: 0x1f", 2},
                    malformed_case{"NegativeValue", "iv 5: -1", 0},
                    malformed_case{"ValueWithTrailingLetter", "iv 5: 12a", 4},
                    malformed_case{"HugeValue", "iv 5: 99999999999999999999", 1},
                    malformed_case{"SixtyFourKeyValues", "key 9:" + values(1, 64), 2},
                    malformed_case{"ThirtyTwoIvValues", "iv 9:" + values(1, 32), 2},
                    malformed_case{"KeyRowGivenTwice", "key 1: 9", 3},
                    malformed_case{"IvRowGivenTwice", "iv 0: 6", 0}),
    [](const testing::TestParamInfo<malformed_case>& info) { return info.param.name; });

// The check that rejects the broken tables below must first accept what tables_for_key makes;
// otherwise those rejections would prove nothing.
TEST(WellFormedTables, TablesMadeForAKeyAreWellFormed) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    std::string problem;
    EXPECT_EQ(check_well_formed(tables, &problem), 0) << problem;
}

// Removes the last listed position of a row; returns it, or -1 for an empty row.
template <int Positions> int drop_last(unsigned char (&row)[Positions]) {
    int c = 0;
    while (c < Positions && row[c] != 0)
        ++c;
    if (c == 0)
        return -1;
    const int position = row[c - 1] == position_zero ? 0 : row[c - 1];
    row[c - 1] = 0;
    return position;
}

// Writes after the last listed position, turning 0 into position_zero as the tables store it. The
// scan stops at the last cell, so on a full row it overwrites the last entry instead of writing
// past the array.
template <int Positions> void append(unsigned char (&row)[Positions], int position) {
    int c = 0;
    while (c < Positions - 1 && row[c] != 0)
        ++c;
    row[c] = static_cast<unsigned char>(position == 0 ? position_zero : position);
}

TEST(WellFormedTables, MissingPositionIsRejected) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // The sample key uses key row a, so the row has a position to drop; the assert below guards
    // that.
    const int dropped = drop_last(tables.key_rows[0xa]);
    ASSERT_GE(dropped, 0);
    std::string problem;
    EXPECT_EQ(check_well_formed(tables, &problem), -1);
    // The trailing space stops position 1 from matching the text for 12 or 13.
    EXPECT_NE(problem.find("key position " + std::to_string(dropped) + " "), std::string::npos)
        << problem;
}

TEST(WellFormedTables, DoubledPositionIsRejected) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // The IV's position 0 is a '0', so a second listing in row 7 doubles it.
    append(tables.iv_rows[7], 0);
    std::string problem;
    EXPECT_EQ(check_well_formed(tables, &problem), -1);
    // The position is named with a trailing space, so 0 cannot match a longer number.
    EXPECT_NE(problem.find("iv position 0 "), std::string::npos) << problem;
}

TEST(WellFormedTables, PositionBeyondTheTextIsRejected) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // Positions run from 0 to iv_text_length - 1, so iv_text_length is the first position past the
    // text; the message expected below puts it at 32.
    append(tables.iv_rows[3], iv_text_length);
    std::string problem;
    EXPECT_EQ(check_well_formed(tables, &problem), -1);
    EXPECT_NE(problem.find("iv position 32 "), std::string::npos) << problem;
}

TEST(TablesForKey, PositionOrderVariesButTheKeyStaysTheSame) {
    const key_and_iv material = sample_material();
    position_tables first;
    position_tables second;
    ASSERT_EQ(tables_for_key(material, &first), 0);
    ASSERT_EQ(tables_for_key(material, &second), 0);
    // Sixteen rows of four shuffled positions each: equal tables by chance are out of reach.
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);

    // Both shuffles must still assemble the exact key and IV. to_hex writes lower case, which
    // matches the sample texts.
    for (const position_tables* tables : {&first, &second}) {
        key_and_iv assembled;
        ASSERT_EQ(assemble_key_and_iv(*tables, &assembled), 0);
        EXPECT_EQ(to_hex(assembled.key, key_bytes), sample_key_hex);
        EXPECT_EQ(to_hex(assembled.iv, iv_bytes), sample_iv_hex);
    }
}

TEST(TablesForKey, PositionZeroIsWrittenAs255) {
    position_tables tables;
    ASSERT_EQ(tables_for_key(sample_material(), &tables), 0);
    // Both texts start with the digit 0.
    const unsigned char* key_row = tables.key_rows[0];
    const unsigned char* iv_row = tables.iv_rows[0];
    // Row 0 must therefore list position 0, and it can do so only as position_zero, since a 0 cell
    // ends the row.
    EXPECT_NE(std::find(key_row, key_row + key_row_positions, position_zero),
              key_row + key_row_positions);
    EXPECT_NE(std::find(iv_row, iv_row + iv_row_positions, position_zero),
              iv_row + iv_row_positions);
}

// One digit at all 64 key positions (or 32 IV positions) needs one cell more than a row has.
TEST(TablesForKey, KeyOfOneRepeatedDigitCannotBeWritten) {
    key_and_iv material = sample_material();
    // Setting every key byte to 0x77 puts all 64 key digits in row 7, one more than its 63 cells.
    std::memset(material.key, 0x77, sizeof material.key);
    position_tables tables;
    EXPECT_EQ(tables_for_key(material, &tables), -1);

    // Restores a valid key so that the IV alone makes this second call fail. Its 32 zero digits
    // all belong in row 0, which has 31 cells.
    material = sample_material();
    std::memset(material.iv, 0x00, sizeof material.iv);
    EXPECT_EQ(tables_for_key(material, &tables), -1);
}

TEST(Hex, RoundTrip) {
    unsigned char bytes[key_bytes];
    ASSERT_EQ(parse_hex(sample_key_hex, bytes, sizeof bytes), 0);
    // Each byte takes two digits, the first one high. Digits 0 and 1 give byte 0, digits 14 and 15
    // ('e', 'f') give byte 7, and the last two give byte 31.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[7], 0xef);
    EXPECT_EQ(bytes[31], 0xf0);
    EXPECT_EQ(to_hex(bytes, sizeof bytes), sample_key_hex);
}

TEST(Hex, UpperCaseIsReadAsLowerCase) {
    unsigned char bytes[4];
    // Upper and lower case digits parse alike, and to_hex writes them back in lower case.
    ASSERT_EQ(parse_hex("DEADbeef", bytes, sizeof bytes), 0);
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "deadbeef");
}

struct bad_hex_case {
    const char* name;
    std::string text;
};

class BadHex : public testing::TestWithParam<bad_hex_case> {};

TEST_P(BadHex, IsRejected) {
    unsigned char bytes[iv_bytes];
    // The buffer holds iv_bytes, the length of the 32-digit sample, so each case below fails
    // either on its length or on a character.
    EXPECT_EQ(parse_hex(GetParam().text.c_str(), bytes, sizeof bytes), -1);
}

// sample_iv_hex + 1 skips the first digit, leaving 31. Blank, Prefix and the two letter cases keep
// 32 characters, so only a bad character can make them fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadHex,
    testing::Values(bad_hex_case{"Empty", ""}, bad_hex_case{"OneDigitShort", sample_iv_hex + 1},
                    bad_hex_case{"OneDigitLong", std::string(sample_iv_hex) + "0"},
                    bad_hex_case{"KeyLength", sample_key_hex},
                    bad_hex_case{"LetterPastF", "0011223344556677g899aabbccddeeff"},
                    bad_hex_case{"NonHexInLowNibble", "0011223344556677889zaabbccddeeff"},
                    bad_hex_case{"Blank", "00112233 4556677889aabbccddeeff0"},
                    bad_hex_case{"Prefix", "0x112233445566778899aabbccddeeff"}),
    [](const testing::TestParamInfo<bad_hex_case>& info) { return info.param.name; });

} // namespace
