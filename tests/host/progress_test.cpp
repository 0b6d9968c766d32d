// The progress line's text: what it shows, and what it drops on a narrow terminal.
#include "host/seal/progress.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

namespace {
// One mebibyte, 1048576 bytes, so the cases can state sizes as multiples of it.
constexpr long long mib = 1 << 20;

// One row of the table: the figures passed to progress_text, the terminal width, and the exact
// text expected back.
struct progress_case {
    const char* name;
    progress_figures figures;
    int width;
    std::string text;
};

// Makes gtest print a failing case by its name rather than by its raw bytes.
void PrintTo(const progress_case& c, std::ostream* os) {
    *os << c.name;
}

class progress_texts : public testing::TestWithParam<progress_case> {};

TEST_P(progress_texts, shows_what_fits_the_width) {
    const std::string text = progress_text(GetParam().figures, GetParam().width);
    EXPECT_EQ(text, GetParam().text);
    // The text must stay strictly shorter than the width; at width 12, "seal: 40%" is 9
    // characters.
    EXPECT_LT(static_cast<int>(text.size()), GetParam().width);
}

// The four 120/300 MiB cases show pieces dropped from the end as the width shrinks. The full text
// is 59 characters and fits 80. At 52 the 48-character text without the time left remains. At 30
// the 25-character percent and amounts remain. An empty tree takes its percent from files, so 1/4
// files gives 25%.
INSTANTIATE_TEST_SUITE_P(
    cases, progress_texts,
    testing::Values(
        progress_case{
            "at_the_start", {0, 300 * mib, 0, 7, 0.0}, 80, "seal: 0% 0.0/300.0 MiB, 0/7 files"},
        progress_case{"rate_and_time_left_once_there_is_a_rate",
                      {120 * mib, 300 * mib, 3, 7, 2.0},
                      80,
                      "seal: 40% 120.0/300.0 MiB, 3/7 files, 60.0 MiB/s, 0:03 left"},
        progress_case{"no_rate_in_the_first_moments",
                      {mib, 300 * mib, 0, 7, 0.1},
                      80,
                      "seal: 0% 1.0/300.0 MiB, 0/7 files"},
        progress_case{"hours_left",
                      {mib, 3601 * mib, 0, 1, 1.0},
                      80,
                      "seal: 0% 1.0/3601.0 MiB, 0/1 files, 1.0 MiB/s, 1:00:00 left"},
        progress_case{"no_time_left_when_done",
                      {2 * mib, 2 * mib, 3, 3, 1.0},
                      80,
                      "seal: 100% 2.0/2.0 MiB, 3/3 files, 2.0 MiB/s"},
        progress_case{"kibibytes_for_a_small_tree",
                      {512, 1536, 1, 2, 0.0},
                      80,
                      "seal: 33% 0.5/1.5 KiB, 1/2 files"},
        progress_case{"empty_files_count_by_files",
                      {0, 0, 1, 4, 0.0},
                      80,
                      "seal: 25% 0.0/0.0 KiB, 1/4 files"},
        progress_case{"narrow_drops_the_time_left",
                      {120 * mib, 300 * mib, 3, 7, 2.0},
                      52,
                      "seal: 40% 120.0/300.0 MiB, 3/7 files, 60.0 MiB/s"},
        progress_case{"narrower_keeps_percent_and_amounts",
                      {120 * mib, 300 * mib, 3, 7, 2.0},
                      30,
                      "seal: 40% 120.0/300.0 MiB"},
        progress_case{
            "narrowest_keeps_the_percent", {120 * mib, 300 * mib, 3, 7, 2.0}, 12, "seal: 40%"}),
    test_support::case_name());
} // namespace
