// The real unseal in a sandbox: the order of a run, device preparation, exit statuses, output.
#include "tests/support/sandbox_case.hpp"

#include <map>
#include <optional>

namespace e2e {
namespace {

// A package of ordinary files, with the flash image and its trailer (no verifier).
struct plain_package {
    // Maps each path below the package to its plaintext; flash.bin is kept apart because it is
    // sealed with a trailer after the ciphertext.
    std::map<std::string, std::string> setup_files;
    std::string flash;
};

// Stages a package in c and returns the plaintexts that a run must restore; flash.pkg stays
// unsealed because the device preparation must delete it.
plain_package stage_package(sandbox_case& c) {
    plain_package package;
    package.setup_files = {
        {"setup/app/settings.conf", "mode=upgrade\nretries=3\n"},
        {"setup/app/lib/engine.bin", random_bytes(chunk + 100)}, // two update calls
        {"setup/app/empty.dat", ""},                             // one block of padding only
        {"setup/.hidden", "a name that begins with a dot\n"},
    };
    for (const auto& [path, plaintext] : package.setup_files)
        (void)c.seal(path, plaintext);
    package.flash = random_bytes(3 * chunk + 5);
    // The 8 trailer bytes follow the ciphertext, and expect_decrypted compares against
    // package.flash, so they must not appear in the decrypted flash.bin.
    c.put("flash.bin", openssl_seal(package.flash) + "TRAILER!");
    c.put("flash.pkg", "the archive the launcher unpacked");
    return package;
}

// Every setup file and flash.bin is compared byte for byte, with the failing path in the message.
void expect_decrypted(const sandbox_run& r, const plain_package& package) {
    for (const auto& [path, plaintext] : package.setup_files)
        EXPECT_TRUE(same_bytes(r.file(path), plaintext)) << path;
    EXPECT_TRUE(same_bytes(r.file("flash.bin"), package.flash)) << "flash.bin";
}

// The three signs of a prepared device: every service stopped, flash.pkg removed, and the ramdisk
// remounted at remounted_kib.
void expect_device_prepared(const sandbox_run& r) {
    EXPECT_EQ(r.services, all_services_stopped);
    EXPECT_FALSE(r.exists("flash.pkg"));
    EXPECT_EQ(r.ramdisk_kib, remounted_kib);
}

using full_run = sandbox_test;

// Both scripts exit 0, so the run must end with status 0 after check and then patch have each run
// once.
TEST_F(full_run, prepares_the_device_decrypts_everything_and_hands_over_to_check_then_patch) {
    sandbox_case c;
    c.package_scripts(0, 0);
    const plain_package package = stage_package(c);

    const sandbox_run r = c.run();

    expect_device_prepared(r);
    EXPECT_EQ(r.alive, "") << "quillerd, marlow.cgi and krelmond are all killed";
    expect_decrypted(r, package);
    EXPECT_EQ(r.record, "check\npatch\n");
    EXPECT_EQ(r.out, "check: running\npatch: running\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// The command line, and the statuses of the package scripts, against the run's exit status.
struct command_line_case {
    const char* name;
    // The name is what a failure message prints for the row.
    friend std::ostream& operator<<(std::ostream& os, const command_line_case& c) {
        return os << c.name;
    }
    std::vector<std::string> args;
    int check_status;
    int patch_status;
    int exit_status;
    const char* record; // what the package scripts ran
};

using command_line = sandbox_table_test<command_line_case>;

// Decrypt-only mode still prepares the device and decrypts; only the scripts and the exit status
// depend on the row.
TEST_P(command_line, decides_hand_over_and_exit_status) {
    const command_line_case& param = GetParam();
    sandbox_case c;
    c.package_scripts(param.check_status, param.patch_status);
    const plain_package package = stage_package(c);

    const sandbox_run r = c.run(param.args);

    EXPECT_EQ(r.status, param.exit_status);
    EXPECT_EQ(r.record, param.record);
    // Decrypt-only mode changes the end of the run only.
    expect_device_prepared(r);
    expect_decrypted(r, package);
}

const std::vector<std::string> no_args;
const char both_ran[] = "check\npatch\n";

// Without -d, a failing check stops the run with its status (3, patch never runs); a passing check
// leads on to patch, whose status 5 becomes the run's. Only an exact "-d" as the first argument
// skips both scripts and exits 0; every near miss counts as an ordinary run.
INSTANTIATE_TEST_SUITE_P(
    e2e, command_line,
    ::testing::Values(command_line_case{"check_fails", no_args, 3, 5, 3, "check\n"},
                      command_line_case{"patch_fails", no_args, 0, 5, 5, both_ran},
                      command_line_case{"decrypt_only", {"-d"}, 3, 5, 0, ""},
                      command_line_case{
                          "decrypt_only_further_args_ignored", {"-d", "x"}, 3, 5, 0, ""},
                      command_line_case{"upper_case_D", {"-D"}, 0, 5, 5, both_ran},
                      command_line_case{"second_dash", {"--d"}, 0, 5, 5, both_ran},
                      command_line_case{"further_character", {"-dx"}, 0, 5, 5, both_ran},
                      command_line_case{"trailing_blank", {"-d "}, 0, 5, 5, both_ran},
                      command_line_case{"empty_first_argument", {""}, 0, 5, 5, both_ran},
                      command_line_case{"d_as_second_argument", {"x", "-d"}, 0, 5, 5, both_ran}),
    case_name());

using missing_shell = sandbox_test;

// Patch is set to exit 5, yet the status is 0: with no shell, nothing is handed over and neither
// script runs.
TEST_F(missing_shell, still_decrypts_then_exits_0_without_a_word) {
    sandbox_case c;
    c.package_scripts(0, 5);
    const plain_package package = stage_package(c);
    c.without_shell();

    const sandbox_run r = c.run();

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.record, "");
    // The device commands need the shell too: proof that it really was gone.
    EXPECT_EQ(r.services, "");
    expect_decrypted(r, package);
}

using missing_setup_tree = sandbox_test;

// No setup tree is staged at all; the error goes to stderr while flash.bin is still decrypted and
// the run exits 0.
TEST_F(missing_setup_tree, is_reported_and_the_flash_image_is_still_decrypted) {
    sandbox_case c;
    const std::string flash = random_bytes(1000);
    c.put("flash.bin", openssl_seal(flash) + "TRAILER!");

    const sandbox_run r = c.run({"-d"});

    EXPECT_EQ(r.err, "Can't open /mnt/ramdisk/setup\n");
    EXPECT_TRUE(same_bytes(r.file("flash.bin"), flash));
    EXPECT_EQ(r.status, 0);
}

// IS_ONVIF decides whether the launcher is killed and standard input detached from it.
struct onvif_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const onvif_case& c) { return os << c.name; }
    // std::nullopt leaves IS_ONVIF unset, which is different from setting it to an empty string.
    std::optional<std::string> value;
    bool through_onvif;
};

using onvif = sandbox_table_test<onvif_case>;

// The check script records what it read on standard input, so the record shows whether the
// launcher's input reached it.
TEST_P(onvif, keeps_launcher_and_stdin_only_for_exactly_1) {
    const onvif_case& param = GetParam();
    sandbox_case c;
    c.script("setup/check", "printf 'stdin<%s>\\n' \"$(cat)\" >> \"$UNSEAL_TEST_RECORD\"\n");
    c.script("setup/patch", "echo patch >> \"$UNSEAL_TEST_RECORD\"\n");
    c.put("flash.pkg", "archive");
    c.with_stdin("sent by the launcher\n");
    if (param.value)
        c.onvif(*param.value);

    const sandbox_run r = c.run();

    EXPECT_EQ(r.services, all_services_stopped);
    EXPECT_FALSE(r.exists("flash.pkg"));
    // Through ONVIF, marlow.cgi and krelmond stay alive and the launcher's input reaches check;
    // otherwise nothing stays alive and check reads empty input.
    if (param.through_onvif) {
        EXPECT_EQ(r.alive, "marlow.cgi\nkrelmond\n");
        EXPECT_EQ(r.record, "stdin<sent by the launcher>\npatch\n");
    } else {
        EXPECT_EQ(r.alive, "");
        EXPECT_EQ(r.record, "stdin<>\npatch\n");
    }
    EXPECT_EQ(r.status, 0);
}

// Only the exact string "1" counts; "0", "", "01" and "1 " all behave like an unset variable.
INSTANTIATE_TEST_SUITE_P(e2e, onvif,
                         ::testing::Values(onvif_case{"exactly_1", "1", true},
                                           onvif_case{"unset", std::nullopt, false},
                                           onvif_case{"zero", "0", false},
                                           onvif_case{"empty", "", false},
                                           onvif_case{"leading_zero", "01", false},
                                           onvif_case{"trailing_blank", "1 ", false}),
                         case_name());

// Standard output is fully buffered into a file; the hand-over replaces the process image, so
// whatever was not flushed before it would be gone.
struct output_order_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const output_order_case& c) {
        return os << c.name;
    }
    // When set, stdout and stderr are written into one file instead of stdout alone.
    bool combined;
};

using output_order = sandbox_table_test<output_order_case>;

TEST_P(output_order, decryption_lines_come_before_the_package_scripts_output) {
    sandbox_case c;
    c.package_scripts(0, 0);
    // Each staged oddity makes one decryption line: a fifo, a dangling link, and no flash.bin at
    // all.
    c.fifo("setup/pipe");
    c.symlink("setup/dangling", "/mnt/ramdisk/setup/gone");
    // The 5 bytes after the ciphertext make the final block length wrong.
    c.put("setup/partial.bin", openssl_seal(random_bytes(100)) + "12345");
    if (GetParam().combined)
        c.combined_output();

    const sandbox_run r = c.run();

    const std::string& out = GetParam().combined ? r.combined : r.out;
    // Every expected line must appear before this position, the start of the scripts' output.
    const size_t scripts = out.find("check: running\npatch: running\n");
    ASSERT_NE(scripts, std::string::npos) << out;
    std::vector<std::string> before = {
        "Not a regular file /mnt/ramdisk/setup/pipe\n",
        "Unable to stat file: /mnt/ramdisk/setup/dangling\n",
        "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n"};
    // This message is expected only in the combined file; the test does not expect it in stdout
    // alone.
    if (GetParam().combined)
        before.push_back("wrong final block length");
    for (const auto& line : before) {
        const size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << line << " missing from:\n" << out;
        EXPECT_LT(at, scripts) << line << " after the scripts' output:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(e2e, output_order,
                         ::testing::Values(output_order_case{"stdout_alone_in_a_file", false},
                                           output_order_case{"stdout_and_stderr_in_one_file",
                                                             true}),
                         case_name());

// Every run above also checks that nothing printed holds the key material.
TEST(key_secrecy, the_binary_holds_neither_key_nor_iv_as_bytes_or_hex) {
    const std::string binary = test_support::read_file(UNSEAL_TEST_BINARY);
    // A file of 4096 bytes or fewer is rejected first, because a search in an empty or tiny file
    // would find nothing and pass.
    ASSERT_GT(binary.size(), 4096u);
    for (const auto& form : key_material_forms())
        EXPECT_EQ(binary.find(form), std::string::npos)
            << "a form of the key material, " << form.size() << " bytes long, is in the binary";
}

} // namespace
} // namespace e2e
