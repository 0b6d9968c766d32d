// Paths in reports: one line whatever the names hold, unchanged for every ordinary name.
#include "common/printable_path.hpp"

#include <gtest/gtest.h>

namespace {

struct printable_case {
    const char* name;
    const char* path;
    const char* printed;
};

class PrintablePath : public testing::TestWithParam<printable_case> {};

TEST_P(PrintablePath, EscapesControlCharactersOnly) {
    EXPECT_EQ(printable_path(GetParam().path), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PrintablePath,
    testing::Values(
        printable_case{"Ordinary", "/mnt/ramdisk/setup/app/settings.conf",
                       "/mnt/ramdisk/setup/app/settings.conf"},
        printable_case{"SpacesPercentsAndBackslashes", "/a b/100% %s%n\\x", "/a b/100% %s%n\\x"},
        printable_case{"BytesAbove127", "/caf\xc3\xa9/\xff", "/caf\xc3\xa9/\xff"},
        printable_case{"Newline", "/new\nline", "/new\\nline"},
        printable_case{"TabAndCarriageReturn", "/a\tb\rc", "/a\\tb\\rc"},
        printable_case{"OtherControlCharacters", "/\x01\x1b[2J\x7f", "/\\001\\033[2J\\177"},
        printable_case{"Empty", "", ""}),
    [](const testing::TestParamInfo<printable_case>& info) { return info.param.name; });

} // namespace
