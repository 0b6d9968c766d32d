// The host tools' command lines: help, version, misuse, and the GNU forms of options.
#include "tests/support/case_name.hpp"
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace test_support;

namespace {
// Any tool name other than "seal" maps to keytables_tool(), so "unseal-keytables" and every other
// name reach the keytables binary.
std::string tool_path(const std::string& tool) {
    return tool == "seal" ? seal_tool() : keytables_tool();
}

// Only the tool path is quoted; arguments go to the shell as they stand, so callers quote any
// operand themselves, as the tests do with shell_quote.
run_result run_tool(const std::string& tool, const std::string& arguments) {
    return run_captured(shell_quote(tool_path(tool)) + " " + arguments);
}

// Each option_lines entry is matched right after a newline and two spaces, so the entries carry
// the help column's layout: "-h, --help " for an option with a short form, four spaces of padding
// before a long-only one.
struct help_case {
    const char* tool;
    std::vector<std::string> option_lines; // how each option's line starts
};

class tool_help : public testing::TestWithParam<help_case> {};

// Both spellings of help must succeed with empty stderr, and each option's line must appear in
// stdout for both.
TEST_P(tool_help, help_goes_to_standard_output_with_a_line_per_option) {
    for (const char* flag : {"--help", "-h"}) {
        const run_result run = run_tool(GetParam().tool, flag);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
        // rfind with start position 0 can only match at offset 0, so this checks that stdout
        // begins with "Usage: TOOL ".
        EXPECT_EQ(run.out.rfind(std::string("Usage: ") + GetParam().tool + " ", 0), 0u) << run.out;
        for (const std::string& line : GetParam().option_lines)
            EXPECT_NE(run.out.find("\n  " + line), std::string::npos) << line << " in\n" << run.out;
    }
}

TEST_P(tool_help, version_is_the_projects_version) {
    const run_result run = run_tool(GetParam().tool, "--version");
    EXPECT_EQ(run.status, 0);
    // The whole of stdout is compared, for example "seal (unseal) " followed by the build's
    // UNSEAL_TEST_VERSION and a newline.
    EXPECT_EQ(run.out, std::string(GetParam().tool) + " (unseal) " + UNSEAL_TEST_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    tools, tool_help,
    testing::Values(help_case{"seal",
                              {"    --tables FILE ", "    --trailer HEX16 ", "    --no-trailer ",
                               "    --allow-irregular-tables ", "    --verify ",
                               "    --device-binary BINARY ", "-h, --help ", "    --version "}},
                    help_case{"unseal-keytables",
                              {"    --new ", "    --key HEX64 ", "    --iv HEX32 ",
                               "    --check FILE ", "    --show FILE ", "    --format FORM ",
                               "    --emit-source FILE ", "    --fingerprint-of BINARY ",
                               "-o, --output OUT ", "    --allow-irregular-tables ", "-h, --help ",
                               "    --version "}}),
    [](const testing::TestParamInfo<help_case>& info) {
        // Test names must be distinct identifiers without hyphens; the first letter tells the two
        // tools apart ('s' for seal, 'u' for unseal-keytables), giving "seal" and "keytables".
        return std::string(info.param.tool[0] == 's' ? "seal" : "keytables");
    });

// One wrong command line; each one must end with status 2, empty stdout, the given message, and a
// pointer to --help.
struct misuse_case {
    const char* name;
    const char* tool;
    std::string arguments; // TABLES stands for the build's tables file
    const char* what;      // the first line, after "TOOL: "
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const misuse_case& c, std::ostream* os) {
    *os << c.name;
}

// seal_ambiguous_abbreviation works because "--ver" is a prefix of both --verify and --version, so
// the GNU-style prefix match cannot pick one; the --frobnicate and --x=1 rows show that the same
// message covers options no name starts with.
const misuse_case misuse_cases[] = {
    {"seal_without_tables", "seal", "src dest", "--tables FILE is required"},
    {"seal_tables_without_value", "seal", "src dest --tables", "--tables needs a value (FILE)"},
    {"seal_unknown_option", "seal", "--tables TABLES --frobnicate src dest",
     "unknown or ambiguous option --frobnicate"},
    {"seal_unknown_option_with_value", "seal", "--tables TABLES --x=1 src dest",
     "unknown or ambiguous option --x"},
    {"seal_unknown_short_option", "seal", "--tables TABLES -q src dest", "unknown option -q"},
    {"seal_ambiguous_abbreviation", "seal", "--tables TABLES --ver src",
     "unknown or ambiguous option --ver"},
    {"seal_flag_with_a_value", "seal", "--tables TABLES --no-trailer=yes src dest",
     "--no-trailer takes no value"},
    {"seal_tables_twice", "seal", "--tables TABLES --tables TABLES src dest",
     "--tables is given twice"},
    {"seal_both_trailer_options", "seal",
     "--tables TABLES --no-trailer --trailer 0000000000000000 src dest",
     "--trailer and --no-trailer exclude each other"},
    {"seal_malformed_trailer", "seal", "--tables TABLES --trailer 0123 src dest",
     "--trailer takes 16 hex digits, not '0123'"},
    {"seal_one_operand", "seal", "--tables TABLES src",
     "sealing takes SRC and DEST, not 1 operand"},
    {"seal_three_operands", "seal", "--tables TABLES a b c",
     "sealing takes SRC and DEST, not 3 operands"},
    {"seal_device_binary_without_verify", "seal", "--tables TABLES --device-binary unseal src dest",
     "--device-binary goes with --verify"},
    {"keytables_fingerprint_of_to_a_file", "unseal-keytables", "--fingerprint-of unseal -o out",
     "-o goes with --new, --key, --show and --emit-source"},
    {"verify_two_operands", "seal", "--verify --tables TABLES a b",
     "--verify takes one DIR, not 2 operands"},
    {"keytables_nothing_to_do", "unseal-keytables", "",
     "say what to do: --new, --key, --check, --show, --emit-source or --fingerprint-of"},
    {"keytables_two_actions", "unseal-keytables", "--new --check TABLES",
     "give one of --new, --key, --check, --show, --emit-source and --fingerprint-of"},
    {"keytables_key_without_iv", "unseal-keytables", "--key " + std::string(64, 'a'),
     "--key and --iv go together"},
    {"keytables_short_key", "unseal-keytables", "--key 00 --iv " + std::string(32, 'a'),
     "--key takes 64 hex digits and --iv 32"},
    {"keytables_unknown_format", "unseal-keytables", "--show TABLES --format=json",
     "--format takes plain, openssl or shell, not 'json'"},
    {"keytables_format_without_show", "unseal-keytables", "--check TABLES --format shell",
     "--format goes with --show"},
    {"keytables_check_to_a_file", "unseal-keytables", "--check TABLES -o out",
     "-o goes with --new, --key, --show and --emit-source"},
    {"keytables_emit_source_without_out", "unseal-keytables", "--emit-source TABLES",
     "--emit-source FILE takes OUT (or -o OUT)"},
    {"keytables_stray_operand", "unseal-keytables", "--check TABLES extra",
     "unexpected operand 'extra'"},
    {"keytables_output_without_value", "unseal-keytables", "--new -o", "-o needs a value (OUT)"},
};

class tool_misuse : public testing::TestWithParam<misuse_case> {};

TEST_P(tool_misuse, says_what_was_wrong_and_points_to_help) {
    temp_dir dir;
    std::string arguments = GetParam().arguments;
    // Every TABLES placeholder becomes the quoted path of the build's tables file, searching again
    // from the start after each replacement.
    for (size_t at; (at = arguments.find("TABLES")) != std::string::npos;)
        arguments.replace(at, 6, shell_quote(build_tables()));
    const std::string tool = GetParam().tool;
    // The tool runs inside the fresh temp directory, so relative operands such as src, dest and
    // out would be created there if the tool wrote anything.
    const run_result run = run_captured("cd " + shell_quote(dir.path()) + " && " +
                                        shell_quote(tool_path(tool)) + " " + arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // stderr must be exactly two lines, for example "seal: --tables FILE is required" followed by
    // "Try 'seal --help' for more information.".
    EXPECT_EQ(run.err, tool + ": " + GetParam().what + "\nTry '" + tool +
                           " --help' for more information.\n");
    EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u); // nothing written
}

INSTANTIATE_TEST_SUITE_P(cases, tool_misuse, testing::ValuesIn(misuse_cases), case_name());

// A small source tree to seal: a top-level file and an executable script in a subdirectory.
void write_area(const std::string& src) {
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
}

// The operands come first and the options afterwards in --name=value form; the expected file is
// the openssl sealing of the content followed by the 8 bytes that the 16 hex digits
// 0102030405060708 decode to.
TEST(tool_command_line, options_take_their_value_after_an_equals_sign_and_mix_with_operands) {
    temp_dir dir;
    write_area(dir / "src");
    const run_result run =
        run_seal(shell_quote(dir / "src") + " --trailer=0102030405060708 " +
                 shell_quote(dir / "dest") + " --tables=" + shell_quote(build_tables()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "dest/flash.bin"),
              openssl_seal("flash image") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

// After "--", the names -src and -dest must be taken as operands rather than options; the sealed
// nested script in -dest shows that the whole tree was processed.
TEST(tool_command_line, double_dash_ends_the_options) {
    temp_dir dir;
    write_area(dir / "-src");
    const run_result run =
        run_captured("cd " + shell_quote(dir.path()) + " && " + shell_quote(seal_tool()) +
                     " --tables " + shell_quote(build_tables()) + " -- -src -dest");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "-dest/setup/check"), openssl_seal("#!/bin/sh\n"));
}

// "-o -" sends the output to stdout for --new and for --show alike.
TEST(tool_command_line, dash_as_output_is_standard_output) {
    temp_dir dir;
    const run_result tables = run_captured("cd " + shell_quote(dir.path()) + " && " +
                                           shell_quote(keytables_tool()) + " --new -o -");
    ASSERT_EQ(tables.status, 0) << tables.err;
    // New tables are only recognised by their "key 0:" line, since their content is random.
    EXPECT_NE(tables.out.find("\nkey 0:"), std::string::npos) << tables.out;
    const run_result shown =
        run_captured("cd " + shell_quote(dir.path()) + " && " + shell_quote(keytables_tool()) +
                     " --show " + shell_quote(build_tables()) + " -o -");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "key " + build_key().key + "\niv " + build_key().iv + "\n");
    // The temp dir count is the same one the misuse test treats as nothing written, so no file
    // literally named "-" was created.
    EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u); // no file named "-"
}

// What --show prints goes straight into the openssl command line, or a shell; the result is what
// seal writes.
TEST(tool_command_line, show_formats_for_openssl_and_the_shell) {
    temp_dir dir;
    write_area(dir / "src");
    ASSERT_EQ(run_seal("--tables " + shell_quote(build_tables()) + " " + shell_quote(dir / "src") +
                       " " + shell_quote(dir / "dest"))
                  .status,
              0);
    // The openssl form is substituted without quotes so that the shell splits it into separate
    // arguments; the shell form is eval'd to set KEY and IV.
    const std::string show =
        shell_quote(keytables_tool()) + " --show " + shell_quote(build_tables());
    const std::string plain = shell_quote(dir / "src/setup/check");
    const run_result openssl =
        run_captured("openssl enc -aes-256-cbc $(" + show + " --format openssl) -in " + plain);
    EXPECT_EQ(openssl.status, 0) << openssl.err;
    const run_result shell = run_captured("eval \"$(" + show +
                                          " --format=shell)\" && openssl enc -aes-256-cbc -K "
                                          "\"$KEY\" -iv \"$IV\" -in " +
                                          plain);
    EXPECT_EQ(shell.status, 0) << shell.err;
    const std::string sealed = read_file(dir / "dest/setup/check");
    // Both openssl runs must match byte for byte what seal wrote for the same file, with the seal
    // run above given only --tables.
    EXPECT_EQ(openssl.out, sealed);
    EXPECT_EQ(shell.out, sealed);
    EXPECT_EQ(run_keytables("--show " + shell_quote(build_tables()) + " --format shell").out,
              "KEY=" + build_key().key + " IV=" + build_key().iv + "\n");
}

// The key printed to a file must be readable by its owner alone: stat reports mode 600, checked
// through the shell's exit status.
TEST(tool_command_line, show_into_a_file_is_for_the_owner_alone) {
    temp_dir dir;
    const run_result run =
        run_keytables("--show " + shell_quote(build_tables()) + " -o " + shell_quote(dir / "key"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "key"), "key " + build_key().key + "\niv " + build_key().iv + "\n");
    EXPECT_EQ(run_command("test \"$(stat -c %a " + shell_quote(dir / "key") + ")\" = 600"), 0);
}
} // namespace
