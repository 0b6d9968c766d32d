// common/hex: the key, IV and trailer as hex text, both ways.
#include "common/hex.hpp"
#include "package/key_tables.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace key_tables;

// 64 digits, two per byte, filling the key_bytes buffer exactly; the high nibble comes first, so
// "01" reads 0x01.
const char sample_key_hex[] = "0123456789abcdeffedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Exactly the length accepted by the iv_bytes buffer in bad_hex; its cases are variations on this
// text.
const char sample_iv_hex[] = "00112233445566778899aabbccddeeff";

TEST(hex, round_trip) {
    unsigned char bytes[key_bytes];
    ASSERT_EQ(parse_hex(sample_key_hex, bytes, sizeof bytes), 0);
    // Byte 7 comes from digits 14 and 15 ("ef"), byte 31 from the last two ("f0").
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[7], 0xef);
    EXPECT_EQ(bytes[31], 0xf0);
    EXPECT_EQ(to_hex(bytes, sizeof bytes), sample_key_hex);
}

TEST(hex, upper_case_is_read_as_lower_case) {
    unsigned char bytes[4];
    ASSERT_EQ(parse_hex("DEADbeef", bytes, sizeof bytes), 0);
    EXPECT_EQ(to_hex(bytes, sizeof bytes), "deadbeef");
}

struct bad_hex_case {
    const char* name;
    std::string text;
};

class bad_hex : public testing::TestWithParam<bad_hex_case> {};

TEST_P(bad_hex, is_rejected) {
    // Only exactly twice iv_bytes hex digits parse into this buffer.
    unsigned char bytes[iv_bytes];
    EXPECT_EQ(parse_hex(GetParam().text.c_str(), bytes, sizeof bytes), -1);
}

INSTANTIATE_TEST_SUITE_P(
    texts, bad_hex,
    testing::Values(bad_hex_case{"empty", ""}, bad_hex_case{"one_digit_short", sample_iv_hex + 1},
                    bad_hex_case{"one_digit_long", std::string(sample_iv_hex) + "0"},
                    bad_hex_case{"key_length", sample_key_hex},
                    bad_hex_case{"letter_past_f", "0011223344556677g899aabbccddeeff"},
                    bad_hex_case{"non_hex_in_low_nibble", "0011223344556677889zaabbccddeeff"},
                    bad_hex_case{"blank", "00112233 4556677889aabbccddeeff0"},
                    bad_hex_case{"prefix", "0x112233445566778899aabbccddeeff"}),
    test_support::case_name());

} // namespace
