// What a host tool shows of a name: unseal's escapes, and C1 controls and stray bytes too.
#include "host/common/path_text.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

namespace {
struct shown_case {
    const char* name;
    std::string text;
    std::string shown;
};

class terminal_text_rows : public testing::TestWithParam<shown_case> {};

// Each row gives a name's bytes and the exact text a terminal must be shown.
TEST_P(terminal_text_rows, leave_no_control_sequence) {
    EXPECT_EQ(terminal_text(GetParam().text), GetParam().shown);
}

// A byte that is escaped shows as a backslash and three octal digits. The only exceptions are the
// C0 controls that unseal writes as \n, \t and \r. A C1 control is escaped both raw and as its
// two-byte UTF-8 form. Overlong, cut and surrogate sequences escape byte by byte. Valid multibyte
// letters and the no-break space pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    names, terminal_text_rows,
    testing::Values(
        shown_case{"plain", "setup/app.bin", "setup/app.bin"},
        shown_case{"c0_as_unseal_writes_them", "a\nb\tc\rd\x1b[2J\x7f",
                   "a\\nb\\tc\\rd\\033[2J\\177"},
        shown_case{"raw_c1_csi",
                   "L-\x9b"
                   "2J",
                   "L-\\2332J"},
        shown_case{"utf8_c1_csi",
                   "L-\xc2\x9b"
                   "2J",
                   "L-\\302\\2332J"},
        shown_case{"utf8_letters_stay", "caf\xc3\xa9-\xc4\x85-\xe2\x82\xac-\xf0\x9f\x93\xa6",
                   "caf\xc3\xa9-\xc4\x85-\xe2\x82\xac-\xf0\x9f\x93\xa6"},
        shown_case{"overlong_and_cut_sequences", "\xc0\xaf-\xe2\x82", "\\300\\257-\\342\\202"},
        shown_case{"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
        shown_case{"nbsp_is_no_control",
                   "a\xc2\xa0"
                   "b",
                   "a\xc2\xa0"
                   "b"}),
    test_support::case_name());
} // namespace
