// seal, then the real unseal in its sandbox: the staging area comes back byte for byte.
#include "tests/support/device_path.hpp"
#include "tests/support/sandbox_case.hpp"
#include "tests/support/seal_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

using test_support::run_seal;
using test_support::snapshot_tree;
using test_support::write_tree_file;

namespace e2e {
namespace {

// A plaintext staging area with what a package holds, and what seal must get right.
void write_plaintext_area(const std::string& src) {
    write_tree_file(src, "flash.bin", random_bytes(2 * chunk + 3));
    write_tree_file(src, "setup/check", "#!/bin/sh\nexit 0\n", 0755);
    write_tree_file(src, "setup/patch", "#!/bin/sh\nexit 0\n", 0750);
    write_tree_file(src, "setup/install", "#!/bin/sh\necho shipped in clear\n", 0755);
    write_tree_file(src, "setup/release-list", "release 2.0\n");
    write_tree_file(src, "setup/sign.sf", random_bytes(64));
    write_tree_file(src, "setup/manifest.mf", "Manifest-Version: 1.0\n");
    write_tree_file(src, "setup/app/install", "decrypted like any other file one level down\n");
    write_tree_file(src, "setup/app/empty", "");
    write_tree_file(src, "setup/app/fifteen", random_bytes(15));
    write_tree_file(src, "setup/app/sixteen", random_bytes(16));
    write_tree_file(src, "setup/app/seventeen", random_bytes(17));
    write_tree_file(src, "setup/app/lib/engine.bin", random_bytes(chunk + 17), 0600);
    write_tree_file(src, "setup/.hidden", "a name that begins with a dot\n");
    // The longest path unseal joins.
    write_tree_file(src, test_support::device_path(test_support::longest_joined_path),
                    "at unseal's limit\n");
    // A link and its target: unseal decrypts the target once, whichever it meets first.
    if (symlink("app/lib/engine.bin", (src + "/setup/engine").c_str()) != 0 ||
        link((src + "/setup/app/sixteen").c_str(), (src + "/setup/app/copy").c_str()) != 0)
        throw std::runtime_error("cannot make the links");
}

// The staging area as unseal left it, against the plaintext; the top's own mode is the tmpfs's.
::testing::AssertionResult same_staging_area(const std::string& actual_top,
                                             const std::string& expected_top) {
    auto actual = snapshot_tree(actual_top);
    auto expected = snapshot_tree(expected_top);
    actual.erase("");
    expected.erase("");
    return test_support::same_tree(actual, expected);
}

struct round_trip_case {
    const char* name;
    const char* seal_options;
    bool verifier; // /usr/bin/verify_pkg on the device: then flash.bin carries no trailer
};

class seal_round_trip : public sandbox_table_test<round_trip_case> {};

TEST_P(seal_round_trip, unseal_gives_back_the_plaintext_staging_area) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_plaintext_area(src);
    sandbox_case c;
    if (GetParam().verifier)
        c.with_verifier();
    const test_support::run_result sealed = run_seal(
        "--tables " + shell_quote(test_support::build_tables()) + " " + GetParam().seal_options +
        " " + shell_quote(src) + " " + shell_quote(c.staging_area()));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    ASSERT_NE(read_file(c.staging_area() + "/flash.bin"), read_file(src + "/flash.bin"));

    const sandbox_run r = c.run({"-d"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_staging_area(r.out_dir + "/ramdisk", src));
}

INSTANTIATE_TEST_SUITE_P(trailers, seal_round_trip,
                         ::testing::Values(round_trip_case{"trailer_without_verifier",
                                                           "--trailer 5452414952455221", false},
                                           round_trip_case{"no_trailer_with_verifier",
                                                           "--no-trailer", true}),
                         case_name());

} // namespace
} // namespace e2e
