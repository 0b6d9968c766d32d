// Paths in reports: one line whatever the names hold, unchanged for every ordinary name.
#include "common/printable_path.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

namespace {

struct printable_case {
    const char* name;
    const char* path;
    const char* printed;
};

class printable_paths : public testing::TestWithParam<printable_case> {};

TEST_P(printable_paths, escapes_control_characters_only) {
    EXPECT_EQ(printable_path(GetParam().path), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    names, printable_paths,
    testing::Values(
        printable_case{"ordinary", "/mnt/ramdisk/setup/app/settings.conf",
                       "/mnt/ramdisk/setup/app/settings.conf"},
        printable_case{"spaces_percents_and_backslashes", "/a b/100% %s%n\\x", "/a b/100% %s%n\\x"},
        printable_case{"bytes_above_127", "/caf\xc3\xa9/\xff", "/caf\xc3\xa9/\xff"},
        printable_case{"newline", "/new\nline", "/new\\nline"},
        printable_case{"tab_and_carriage_return", "/a\tb\rc", "/a\\tb\\rc"},
        printable_case{"other_control_characters", "/\x01\x1b[2J\x7f", "/\\001\\033[2J\\177"},
        printable_case{"empty", "", ""}),
    test_support::case_name());

} // namespace
