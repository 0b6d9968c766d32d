// The defaults a run takes unless unseal-preflight is given others: the guest's memory and the
// limit on the whole boot, each at its edges.
#include "host/preflight/run_room.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
// 2^20 bytes: the cases are whole MiB plus at most one byte, to test the rounding at each edge.
constexpr uint64_t mib = 1048576;

struct memory_case {
    const char* name;
    uint64_t package_bytes;
    uint64_t memory_mib;
};

class default_memory : public testing::TestWithParam<memory_case> {};

TEST_P(default_memory, is_the_package_and_768_mib_within_1024_to_3072) {
    EXPECT_EQ(default_memory_mib(GetParam().package_bytes), GetParam().memory_mib);
}

// Traced: 0 bytes gives 0 + 768 = 768, raised to the floor of 1024. 256 MiB and a byte rounds up
// to 257, so 257 + 768 = 1025. 1 GiB gives 1024 + 768 = 1792. 2304 MiB gives exactly 3072, and
// anything larger stays at that ceiling.
INSTANTIATE_TEST_SUITE_P(packages, default_memory,
                         testing::Values(memory_case{"empty", 0, 1024},
                                         memory_case{"one_byte", 1, 1024},
                                         memory_case{"256_mib", 256 * mib, 1024},
                                         // A MiB begun counts whole.
                                         memory_case{"256_mib_and_a_byte", 256 * mib + 1, 1025},
                                         memory_case{"1_gib", 1024 * mib, 1792},
                                         memory_case{"2304_mib", 2304 * mib, 3072},
                                         memory_case{"2304_mib_and_a_byte", 2304 * mib + 1, 3072},
                                         memory_case{"4_gib", 4096 * mib, 3072}),
                         test_support::case_name());

struct timeout_case {
    const char* name;
    uint64_t package_bytes;
    uint64_t entries;
    uint64_t seconds;
};

class default_timeout : public testing::TestWithParam<timeout_case> {};

TEST_P(default_timeout, is_300_s_2_a_mib_and_1_for_40_entries) {
    EXPECT_EQ(default_timeout_seconds(GetParam().package_bytes, GetParam().entries),
              GetParam().seconds);
}

// Expected values are 300 s, plus 2 s for each MiB begun, plus 1 s for each 40 entries begun. A
// MiB and a byte counts as 2 MiB (4 s) and 41 entries as 2 (2 s). 2040 MiB gives 4080 s, and 17006
// / 40 = 425.15 rounds up to 426.
INSTANTIATE_TEST_SUITE_P(
    packages, default_timeout,
    testing::Values(timeout_case{"nothing", 0, 0, 300}, timeout_case{"one_byte", 1, 1, 300 + 2 + 1},
                    timeout_case{"a_mib_in_40_entries", mib, 40, 300 + 2 + 1},
                    timeout_case{"a_mib_and_a_byte_in_41", mib + 1, 41, 300 + 4 + 2},
                    timeout_case{"2040_mib_in_17006", 2040 * mib, 17006, 300 + 4080 + 426}),
    test_support::case_name());
} // namespace
