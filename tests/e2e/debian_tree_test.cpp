// Debian's own armhf busybox-static, libc6 and tzdata, unpacked as they come into setup/: seal
// takes the tree without a change, verifies it, and unseal in the sandbox gives it back. The
// packages come from the registry at run time; the case is skipped only when it cannot be reached.
#include "tests/support/sandbox_case.hpp"
#include "tests/support/seal_support.hpp"

#include <chrono>
#include <iostream>

namespace e2e {
namespace {

const char packages[] = "busybox-static:armhf libc6:armhf tzdata";

// Why apt-get could not fetch, when it is the network's fault.
bool registry_unreachable(const std::string& output) {
    for (const char* sign : {"Temporary failure resolving", "Could not resolve", "Failed to fetch",
                             "Unable to connect", "Connection failed", "Network is unreachable"})
        if (output.find(sign) != std::string::npos)
            return true;
    return false;
}

class debian_tree : public sandbox_test {};

TEST_F(debian_tree, unpacked_as_it_comes_seals_verifies_and_decrypts_to_the_same_tree) {
    temp_dir dir;
    const std::string downloads = dir / "debs";
    const std::string src = dir / "src";
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(downloads) + " " + shell_quote(src + "/setup")),
              0);
    // Fetched, never installed: apt-get download puts the .deb files in the current directory.
    const int fetched = run_command("cd " + shell_quote(downloads) + " && apt-get download -q " +
                                    packages + " > apt.log 2>&1");
    const std::string apt_log = read_file(downloads + "/apt.log");
    if (fetched != 0 && registry_unreachable(apt_log))
        GTEST_SKIP() << "the Debian registry cannot be reached, so " << packages
                     << " cannot be fetched:\n"
                     << apt_log;
    ASSERT_EQ(fetched, 0) << apt_log;
    ASSERT_EQ(run_command("for deb in " + shell_quote(downloads) + "/*.deb; do dpkg-deb -x " +
                          "\"$deb\" " + shell_quote(src + "/setup") + " || exit 1; done"),
              0);
    write_file(src + "/flash.bin", random_bytes(3 * chunk + 5));

    sandbox_case c;
    const std::string tables = shell_quote(test_support::build_tables());
    const auto started = std::chrono::steady_clock::now();
    const test_support::run_result sealed = test_support::run_seal(
        "--tables " + tables + " " + shell_quote(src) + " " + shell_quote(c.staging_area()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(sealed.err, "");
    std::cout << "seal of " << packages << " in " << static_cast<long>(seconds * 10) / 10.0
              << " s:\n"
              << sealed.out;

    const test_support::run_result verified =
        test_support::run_seal("--verify --tables " + tables + " " + shell_quote(c.staging_area()));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    // The same notes as seal gave, after the line that says what verified.
    const std::vector<std::string> seal_lines = stream_lines(sealed.out);
    const std::vector<std::string> verify_lines = stream_lines(verified.out);
    ASSERT_FALSE(verify_lines.empty());
    EXPECT_EQ(std::vector<std::string>(verify_lines.begin() + 1, verify_lines.end()),
              std::vector<std::string>(seal_lines.begin() + 1, seal_lines.end()));

    const sandbox_run r = c.run({"-d"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    auto after = test_support::snapshot_tree(r.out_dir + "/ramdisk");
    auto expected = test_support::snapshot_tree(src);
    after.erase("");
    expected.erase("");
    EXPECT_TRUE(test_support::same_tree(after, expected));
    // Each link is reported once, and nothing else is.
    long links = 0;
    for (const auto& [path, description] : expected)
        links += description.rfind("link ", 0) == 0 ? 1 : 0;
    EXPECT_EQ(static_cast<long>(stream_lines(r.out).size()), links) << r.out;
}

} // namespace
} // namespace e2e
