// Irregular tables stop unseal-keytables and seal, unless the user allows them; empty ones
// always do. Allowed, they give the key the device assembles from them.
#include "tests/support/hand_worked_tables.hpp"
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace test_support;

namespace {
// The hand-worked tables but for the key's position 16, given by the rows of 0 and 1 (line 2 and
// 3), and its position 63, given by none.
std::string irregular_text() {
    // The rows of 1 and f are written anew: 1 also claims position 16, and f no longer lists 63.
    return hand_worked_tables_text(
        {{"key 1", "key 1: 1 17 33 49 16"}, {"key f", "key f: 15 31 47"}});
}

// By the device's rule: the higher digit at 16, the digit 0 at 63.
const hex_key device_key{"0123456789abcdef1123456789abcdef0123456789abcdef0123456789abcde0",
                         "0123456789abcdef0123456789abcdef"};

// This is the text after the path. Two rows both give position 16, and the device takes the higher
// digit, 1, which is the digit at index 16 of device_key.
const char twice_line[] = ":2: key position 16 is given 2 times, on lines 2 and 3: the device "
                          "takes the higher digit\n";
// No line is named here because position 63 appears in no row; device_key ends in 0.
const char missing_line[] = ": key position 63 is not given: the device takes the digit 0 there\n";

class irregular_tables_tool : public testing::Test {
  protected:
    // The source tree holds an image and an executable setup/check, whose sealed form is compared
    // later. The empty tables hold a comment and no rows.
    void SetUp() override {
        write_file(irregular(), irregular_text());
        write_file(empty(), "# no rows\n");
        write_tree_file(dir_ / "src", "flash.bin", "flash image");
        write_tree_file(dir_ / "src", "setup/check", "#!/bin/sh\n", 0755);
    }
    std::string irregular() const { return dir_ / "irregular.tables"; }
    std::string empty() const { return dir_ / "empty.tables"; }
    // These are seal's arguments in order: the tables, any options, the source, then dest, which
    // must not exist after a refusal.
    std::string seal_into(const std::string& tables, const std::string& options) const {
        return "--tables " + shell_quote(tables) + " " + options + " " + shell_quote(dir_ / "src") +
               " " + shell_quote(dir_ / "dest");
    }
    bool dest_exists() const { return access((dir_ / "dest").c_str(), F_OK) == 0; }

    temp_dir dir_;
};

TEST_F(irregular_tables_tool, seal_refuses_them_listing_each_problem_and_writes_nothing) {
    const run_result run = run_seal(seal_into(irregular(), ""));
    // Every problem is named on its own line, followed by one summary that counts two problems.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "seal: " + irregular() + twice_line + "seal: " + irregular() + missing_line +
                           "seal: " + irregular() +
                           ": irregular tables (2 problems), refused; --allow-irregular-tables "
                           "accepts them for devices that already carry them\n");
    EXPECT_FALSE(dest_exists());
}

TEST_F(irregular_tables_tool, seal_allowed_seals_with_the_key_the_device_assembles) {
    const run_result run = run_seal(seal_into(irregular(), "--allow-irregular-tables"));
    ASSERT_EQ(run.status, 0) << run.err;
    // When allowed, the same problems come as warnings instead.
    EXPECT_NE(run.err.find("seal: warning: " + irregular() + twice_line), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("seal: warning: " + irregular() + missing_line), std::string::npos)
        << run.err;
    // The sealed script must match what openssl_seal produces under the assembled key, where index
    // 16 is 1 and index 63 is 0.
    EXPECT_EQ(read_file(dir_ / "dest/setup/check"), openssl_seal("#!/bin/sh\n", device_key));
}

TEST_F(irregular_tables_tool, empty_tables_are_never_accepted) {
    // Empty tables are refused even when irregular ones are allowed, and by both seal and
    // unseal-keytables.
    for (const char* options : {"", "--allow-irregular-tables"}) {
        const run_result run = run_seal(seal_into(empty(), options));
        EXPECT_EQ(run.status, 1) << options;
        EXPECT_NE(run.err.find(empty() + ": empty: it gives no key or IV position"),
                  std::string::npos)
            << run.err;
        EXPECT_FALSE(dest_exists()) << options;
        for (const char* mode : {"--show", "--emit-source"}) {
            const std::string out = dir_ / "out.cpp";
            // mode[2] is e only for --emit-source, the one mode that also takes an output path.
            const run_result tool =
                run_keytables(std::string(options) + " " + mode + " " + shell_quote(empty()) +
                              (mode[2] == 'e' ? " " + shell_quote(out) : ""));
            EXPECT_EQ(tool.status, 1) << mode << " " << options;
            EXPECT_EQ(tool.out, "") << mode << " " << options;
            EXPECT_NE(tool.err.find("empty"), std::string::npos) << tool.err;
            // No output file is left behind.
            EXPECT_EQ(access(out.c_str(), F_OK), -1) << mode;
        }
    }
}

TEST_F(irregular_tables_tool, check_reports_every_problem_and_fails) {
    const run_result run = run_keytables("--check " + shell_quote(irregular()));
    EXPECT_EQ(run.status, 1);
    // --check reports on standard output, listing every problem and then the verdict, and exits
    // with 1.
    EXPECT_EQ(run.out, irregular() + twice_line + irregular() + missing_line + irregular() +
                           ": irregular tables\n");
    const run_result allowed =
        run_keytables("--allow-irregular-tables --check " + shell_quote(irregular()));
    EXPECT_EQ(allowed.status, 0) << allowed.err;
    // When allowed, the check passes and goes on to print the fingerprint.
    EXPECT_NE(
        allowed.out.find(irregular() + ": irregular tables, accepted\nSHA-256 of key and IV: "),
        std::string::npos)
        << allowed.out;
}

TEST_F(irregular_tables_tool, show_and_emit_source_refuse_them_unless_allowed) {
    const run_result refused = run_keytables("--show " + shell_quote(irregular()));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(irregular() + twice_line), std::string::npos) << refused.err;
    const run_result shown =
        run_keytables("--allow-irregular-tables --show " + shell_quote(irregular()));
    EXPECT_EQ(shown.status, 0) << shown.err;
    // --show prints the key the device would assemble, and the missing position appears as a
    // warning.
    EXPECT_EQ(shown.out, "key " + device_key.key + "\niv " + device_key.iv + "\n");
    EXPECT_NE(shown.err.find("warning: " + irregular() + missing_line), std::string::npos)
        << shown.err;

    const std::string out = dir_ / "tables.cpp";
    EXPECT_EQ(
        run_keytables("--emit-source " + shell_quote(irregular()) + " " + shell_quote(out)).status,
        1);
    // A refused --emit-source creates no file.
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    EXPECT_EQ(run_keytables("--allow-irregular-tables --emit-source " + shell_quote(irregular()) +
                            " " + shell_quote(out))
                  .status,
              0);
    // When allowed, the generated source is written and contains deployment_tables.
    EXPECT_NE(read_file(out).find("deployment_tables"), std::string::npos);
}
} // namespace
