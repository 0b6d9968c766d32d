// The device's facts as its shell stand-ins read them (host/preflight/guest/device-facts.sh, for
// the sandbox, the emulated device and its cases) held to the device's own, and the commands the
// device runs as they are made of them.
#include "package/package.hpp"
#include "upgrade/device_processes.hpp"

#include "host/common/text_lines.hpp"
#include "run_result.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {
// Puts one space between names and none before the first or after the last, e.g. {"a", "bc",
// "def"} gives "a bc def"; the space is chosen by whether text is still empty, so an empty first
// name adds no leading space.
template <size_t Count> std::string words(const char* const (&names)[Count]) {
    std::string text;
    for (const char* name : names)
        text += (text.empty() ? "" : " ") + std::string(name);
    return text;
}

// What sh makes of the file: each variable's value, one a line.
std::vector<std::string> shell_facts() {
    const std::string file = PROJECT_SOURCE_DIR "/host/preflight/guest/device-facts.sh";
    // The file's path is passed as $0 and sourced with `.`; printf then writes each variable on
    // its own line, in the order that the expected vector below must follow.
    const test_support::run_result run = test_support::run_captured(
        "sh -c '. \"$0\" && printf \"%s\\n\" \"$device_killed_always\" \"$device_launchers\" "
        "\"$device_services\" \"$device_processes\" \"$device_ramdisk_size\" "
        "\"$device_ramdisk_kib\"' " +
        test_support::shell_quote(file));
    // EXPECT rather than ASSERT, so the returned lines are still compared even when sh fails.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return stream_lines(run.out);
}

TEST(device_facts, the_shell_reads_the_device_own) {
    // The RAM disk size is whatever follows "size=" up to the end of the remount command, so the
    // command must end with that value.
    const char* size = std::strstr(staging::remount_command.chars, "size=");
    ASSERT_NE(size, nullptr) << staging::remount_command.chars;
    const std::vector<std::string> expected = {
        words(device_processes::killed_always),
        words(device_processes::launchers),
        words(device_processes::stopped_services),
        words(device_processes::killed_always) + " " + words(device_processes::launchers),
        size + std::strlen("size="),
        std::to_string(staging::ramdisk_kib),
    };
    EXPECT_EQ(shell_facts(), expected);
}

// The remount the device has always run, made of the RAM disk's path and size.
TEST(device_facts, the_remount_command) {
    EXPECT_STREQ(staging::remount_command.chars, "mount /mnt/ramdisk -o remount,size=2G");
    // 2 GiB is 2147483648 bytes: 2097152 KiB times 1024, or 2048 MiB shifted left by 20.
    EXPECT_EQ(staging::ramdisk_bytes, 2147483648ULL);
    EXPECT_EQ(staging::ramdisk_kib * 1024, staging::ramdisk_bytes);
    EXPECT_EQ(staging::ramdisk_mib << 20, staging::ramdisk_bytes);
}

struct decimal_case {
    const char* name;
    const char* text;
    const char* expected;
};

class constant_text_rows : public testing::TestWithParam<decimal_case> {};

TEST_P(constant_text_rows, reads_as_written) {
    EXPECT_STREQ(GetParam().text, GetParam().expected);
}

constexpr char before[] = "<", after[] = ">";
constexpr const char* const none[] = {""};
constexpr const char* const three[] = {"a", "bc", "def"};
constexpr auto zero = decimal<0>();
constexpr auto nine = decimal<9>();
constexpr auto ten = decimal<10>();
// The largest unsigned 64-bit value, 2^64 − 1, so every digit place is exercised.
constexpr auto largest = decimal<18446744073709551615ULL>();
// An empty text piece adds nothing: "x" + "" + "42" + "yz" reads "x42yz".
constexpr auto parts = joined(text("x"), text(""), decimal<42>(), text("yz"));
// A list holding one empty name still gets its before and after marks, giving "<>".
constexpr auto empty_name = each_between<none, before, after>();
constexpr auto listed = each_between<three, before, after>();

INSTANTIATE_TEST_SUITE_P(
    rows, constant_text_rows,
    testing::Values(decimal_case{"zero", zero.chars, "0"}, decimal_case{"nine", nine.chars, "9"},
                    decimal_case{"ten", ten.chars, "10"},
                    decimal_case{"largest", largest.chars, "18446744073709551615"},
                    decimal_case{"joined", parts.chars, "x42yz"},
                    decimal_case{"empty_name", empty_name.chars, "<>"},
                    decimal_case{"listed", listed.chars, "<a><bc><def>"}),
    [](const testing::TestParamInfo<decimal_case>& info) { return info.param.name; });
} // namespace
