// build_key_material_from on tables the tests write: what each cell does to the key and IV.
#include "common/hex.hpp"
#include "common/key_assembly.hpp"
#include "tests/support/calloc_failure.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/hand_worked_tables.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {
using namespace key_tables;

// The two blocks of one call, freed at the end of the test.
struct built_material {
    unsigned char* key = nullptr;
    unsigned char* iv = nullptr;
    built_material() = default;
    built_material(const built_material&) = delete;
    built_material& operator=(const built_material&) = delete;
    ~built_material() {
        std::free(key);
        std::free(iv);
    }
};

// Writes values into a row's cells from the first on; the cells after them keep their 0.
template <int Positions>
void set_row(unsigned char (&row)[Positions], const std::vector<int>& values) {
    ASSERT_LE(values.size(), static_cast<size_t>(Positions));
    for (size_t c = 0; c < values.size(); ++c)
        row[c] = static_cast<unsigned char>(values[c]);
}

// Every position of a text except some, position 0 written as 255.
std::vector<int> every_position_but(int text_length, std::initializer_list<int> left_out) {
    std::vector<int> positions;
    for (int p = 0; p < text_length; ++p)
        if (std::find(left_out.begin(), left_out.end(), p) == left_out.end())
            positions.push_back(p == 0 ? position_zero : p);
    return positions;
}

// The hex text expected: every position '0' except the ones given.
std::string text(int length, std::initializer_list<std::pair<int, char>> digits) {
    std::string result(static_cast<size_t>(length), '0');
    for (const auto& [position, digit] : digits)
        result[static_cast<size_t>(position)] = digit;
    return result;
}

std::string all_but(int length, char digit, std::initializer_list<int> zero_positions) {
    std::string result(static_cast<size_t>(length), digit);
    for (int p : zero_positions)
        result[static_cast<size_t>(p)] = '0';
    return result;
}

struct material_case {
    const char* name;
    void (*fill)(position_tables&);
    std::string key_text; // the key as the hex text it must read back as
    std::string iv_text;
};

class key_material : public testing::TestWithParam<material_case> {};

TEST_P(key_material, tables_give_the_expected_key_and_iv) {
    const material_case& c = GetParam();
    position_tables tables{};
    c.fill(tables);

    built_material built;
    ASSERT_EQ(build_key_material_from(tables, &built.key, &built.iv), 0);
    ASSERT_NE(built.key, nullptr);
    ASSERT_NE(built.iv, nullptr);
    EXPECT_EQ(to_hex(built.key, key_bytes), c.key_text);
    EXPECT_EQ(to_hex(built.iv, iv_bytes), c.iv_text);
    EXPECT_EQ(built.key[key_bytes], 0);
    EXPECT_EQ(built.iv[iv_bytes], 0);
}

INSTANTIATE_TEST_SUITE_P(
    tables, key_material,
    testing::Values(
        // Cell 1 holding 0 ends the row before anything after it is read.
        material_case{"empty_row_writes_nothing",
                      [](position_tables& t) {
                          set_row(t.key_rows[4], {0, 5, 6});
                          set_row(t.key_rows[2], {1});
                          set_row(t.iv_rows[9], {0, 3});
                      },
                      text(64, {{1, '2'}}), text(32, {})},
        // A full row has no end mark; the following row's count (3, and 5 in the IV table) is
        // exactly the one position left unlisted, so reading it as a position would show.
        material_case{"full_rows_count_all_their_cells",
                      [](position_tables& t) {
                          set_row(t.key_rows[7], every_position_but(64, {3}));
                          set_row(t.key_rows[8], {100, 101, 102});
                          set_row(t.iv_rows[4], every_position_but(32, {5}));
                          set_row(t.iv_rows[5], {40, 41, 42, 43, 44});
                      },
                      all_but(64, '7', {3}), all_but(32, '4', {5})},
        material_case{"positions_after_the_first_zero_are_ignored",
                      [](position_tables& t) {
                          set_row(t.key_rows[9], {10, 0, 11, 12});
                          set_row(t.iv_rows[3], {4, 0, 5});
                      },
                      text(64, {{10, '9'}}), text(32, {{4, '3'}})},
        material_case{"value_255_anywhere_stands_for_position_zero",
                      [](position_tables& t) {
                          set_row(t.key_rows[12], {5, 255, 6});
                          set_row(t.iv_rows[1], {2, 255, 30});
                      },
                      text(64, {{0, 'c'}, {5, 'c'}, {6, 'c'}}),
                      text(32, {{0, '1'}, {2, '1'}, {30, '1'}})},
        material_case{"unlisted_positions_decode_as_nibble_zero",
                      [](position_tables& t) {
                          set_row(t.key_rows[15], every_position_but(64, {1, 62}));
                          set_row(t.iv_rows[14], every_position_but(32, {31}));
                      },
                      all_but(64, 'f', {1, 62}), all_but(32, 'e', {31})},
        material_case{"higher_digit_wins_a_position_listed_twice",
                      [](position_tables& t) {
                          set_row(t.key_rows[2], {4});
                          set_row(t.key_rows[11], {4});
                          set_row(t.key_rows[6], {4});
                          set_row(t.iv_rows[14], {7});
                          set_row(t.iv_rows[3], {7});
                          set_row(t.iv_rows[0], {7});
                      },
                      text(64, {{4, 'b'}}), text(32, {{7, 'e'}})},
        // IV positions 32-63 would still be inside a key-sized text.
        material_case{"positions_beyond_the_text_change_nothing",
                      [](position_tables& t) {
                          set_row(t.key_rows[5], {64, 65, 200, 254, 1});
                          set_row(t.iv_rows[5], {32, 33, 63, 100, 254, 2});
                      },
                      text(64, {{1, '5'}}), text(32, {{2, '5'}})}),
    test_support::case_name());

// Digit d at positions d, d+16, ...: worked out by hand, the key is 0123456789abcdef four times
// and the IV the same twice.
TEST(key_material_example, well_formed_tables_give_the_key_worked_out_by_hand) {
    const position_tables tables = test_support::hand_worked_tables();

    built_material built;
    ASSERT_EQ(build_key_material_from(tables, &built.key, &built.iv), 0);
    const unsigned char eight[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (int k = 0; k < key_bytes; ++k)
        EXPECT_EQ(built.key[k], eight[k % 8]) << "key byte " << k;
    for (int k = 0; k < iv_bytes; ++k)
        EXPECT_EQ(built.iv[k], eight[k % 8]) << "iv byte " << k;
    // Before decoding these held the text's '0' at positions 32 and 16.
    EXPECT_EQ(built.key[key_bytes], 0);
    EXPECT_EQ(built.iv[iv_bytes], 0);
}

struct allocation_case {
    const char* name;
    int failing_calloc; // 1: the key block, 2: the IV block
};

class key_material_allocation : public testing::TestWithParam<allocation_case> {};

TEST_P(key_material_allocation, failure_leaves_both_outputs_null_and_nothing_allocated) {
    position_tables tables{};
    set_row(tables.key_rows[1], {255});
    // Stale values, so the builder has to clear them itself.
    unsigned char stale;
    unsigned char* key = &stale;
    unsigned char* iv = &stale;

    calloc_failure::arm(GetParam().failing_calloc);
    const int status = build_key_material_from(tables, &key, &iv);
    calloc_failure::disarm();

    EXPECT_EQ(status, -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(iv, nullptr);
    EXPECT_EQ(calloc_failure::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(blocks, key_material_allocation,
                         testing::Values(allocation_case{"key_block", 1},
                                         allocation_case{"iv_block", 2}),
                         test_support::case_name());

// The same tracking sees both blocks when nothing fails, so the zero above means freed.
TEST(key_material_allocation_tracking, success_hands_over_two_blocks) {
    position_tables tables{};
    built_material built;
    calloc_failure::arm(3);
    const int status = build_key_material_from(tables, &built.key, &built.iv);
    calloc_failure::disarm();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(calloc_failure::outstanding(), 2);
}

} // namespace
