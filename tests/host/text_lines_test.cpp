// The one line splitter the tools and the tests share.
#include "host/common/text_lines.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Each case pairs the text given to the splitter with the lines it must return.
struct lines_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

class stream_lines_of : public testing::TestWithParam<lines_case> {};

// A final newline ends the last line rather than opening an empty one, so empty input gives no
// lines and "\n" gives a single empty one.
TEST_P(stream_lines_of, cuts_at_each_newline) {
    EXPECT_EQ(stream_lines(GetParam().text), GetParam().lines);
}

// Carriage returns and NUL bytes are ordinary bytes. The NUL cases give explicit lengths, as a
// literal would stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    texts, stream_lines_of,
    testing::Values(lines_case{"empty_input", "", {}}, lines_case{"one_line", "one\n", {"one"}},
                    lines_case{"no_final_newline", "one\ntwo", {"one", "two"}},
                    lines_case{"a_newline_alone", "\n", {""}},
                    lines_case{"empty_lines_kept", "one\n\n\ntwo\n", {"one", "", "", "two"}},
                    lines_case{"leading_empty_line", "\none", {"", "one"}},
                    lines_case{"carriage_returns_kept", "one\r\ntwo\r", {"one\r", "two\r"}},
                    lines_case{"nul_bytes_kept",
                               std::string("a\0b\n\0", 5),
                               {std::string("a\0b", 3), std::string(1, '\0')}}),
    test_support::case_name());
} // namespace
