// The host tools' command lines: help, version, misuse, and the GNU forms of options.
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace test_support;

namespace {
std::string tool_path(const std::string& tool) {
    return tool == "seal" ? seal_tool() : keytables_tool();
}

run_result run_tool(const std::string& tool, const std::string& arguments) {
    return run_captured(shell_quote(tool_path(tool)) + " " + arguments);
}

struct help_case {
    const char* tool;
    std::vector<std::string> option_lines; // how each option's line starts
};

class ToolHelp : public testing::TestWithParam<help_case> {};

TEST_P(ToolHelp, HelpGoesToStandardOutputWithALinePerOption) {
    for (const char* flag : {"--help", "-h"}) {
        const run_result run = run_tool(GetParam().tool, flag);
        EXPECT_EQ(run.status, 0) << flag;
        EXPECT_EQ(run.err, "") << flag;
        EXPECT_EQ(run.out.rfind(std::string("Usage: ") + GetParam().tool + " ", 0), 0u) << run.out;
        for (const std::string& line : GetParam().option_lines)
            EXPECT_NE(run.out.find("\n  " + line), std::string::npos) << line << " in\n" << run.out;
    }
}

TEST_P(ToolHelp, VersionIsTheProjectsVersion) {
    const run_result run = run_tool(GetParam().tool, "--version");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, std::string(GetParam().tool) + " (unseal) " + UNSEAL_TEST_VERSION + "\n");
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolHelp,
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
        return std::string(info.param.tool[0] == 's' ? "Seal" : "Keytables");
    });

struct misuse_case {
    const char* name;
    const char* tool;
    std::string arguments; // TABLES stands for the build's tables file
    const char* what;      // the first line, after "TOOL: "
};

void PrintTo(const misuse_case& c, std::ostream* os) {
    *os << c.name;
}

const misuse_case misuse_cases[] = {
    {"SealWithoutTables", "seal", "src dest", "--tables FILE is required"},
    {"SealTablesWithoutValue", "seal", "src dest --tables", "--tables needs a value (FILE)"},
    {"SealUnknownOption", "seal", "--tables TABLES --frobnicate src dest",
     "unknown or ambiguous option --frobnicate"},
    {"SealUnknownOptionWithValue", "seal", "--tables TABLES --x=1 src dest",
     "unknown or ambiguous option --x"},
    {"SealUnknownShortOption", "seal", "--tables TABLES -q src dest", "unknown option -q"},
    {"SealAmbiguousAbbreviation", "seal", "--tables TABLES --ver src",
     "unknown or ambiguous option --ver"},
    {"SealFlagWithAValue", "seal", "--tables TABLES --no-trailer=yes src dest",
     "--no-trailer takes no value"},
    {"SealTablesTwice", "seal", "--tables TABLES --tables TABLES src dest",
     "--tables is given twice"},
    {"SealBothTrailerOptions", "seal",
     "--tables TABLES --no-trailer --trailer 0000000000000000 src dest",
     "--trailer and --no-trailer exclude each other"},
    {"SealMalformedTrailer", "seal", "--tables TABLES --trailer 0123 src dest",
     "--trailer takes 16 hex digits, not '0123'"},
    {"SealOneOperand", "seal", "--tables TABLES src", "sealing takes SRC and DEST, not 1 operand"},
    {"SealThreeOperands", "seal", "--tables TABLES a b c",
     "sealing takes SRC and DEST, not 3 operands"},
    {"SealDeviceBinaryWithoutVerify", "seal", "--tables TABLES --device-binary unseal src dest",
     "--device-binary goes with --verify"},
    {"KeytablesFingerprintOfToAFile", "unseal-keytables", "--fingerprint-of unseal -o out",
     "-o goes with --new, --key, --show and --emit-source"},
    {"VerifyTwoOperands", "seal", "--verify --tables TABLES a b",
     "--verify takes one DIR, not 2 operands"},
    {"KeytablesNothingToDo", "unseal-keytables", "",
     "say what to do: --new, --key, --check, --show, --emit-source or --fingerprint-of"},
    {"KeytablesTwoActions", "unseal-keytables", "--new --check TABLES",
     "give one of --new, --key, --check, --show, --emit-source and --fingerprint-of"},
    {"KeytablesKeyWithoutIv", "unseal-keytables", "--key " + std::string(64, 'a'),
     "--key and --iv go together"},
    {"KeytablesShortKey", "unseal-keytables", "--key 00 --iv " + std::string(32, 'a'),
     "--key takes 64 hex digits and --iv 32"},
    {"KeytablesUnknownFormat", "unseal-keytables", "--show TABLES --format=json",
     "--format takes plain, openssl or shell, not 'json'"},
    {"KeytablesFormatWithoutShow", "unseal-keytables", "--check TABLES --format shell",
     "--format goes with --show"},
    {"KeytablesCheckToAFile", "unseal-keytables", "--check TABLES -o out",
     "-o goes with --new, --key, --show and --emit-source"},
    {"KeytablesEmitSourceWithoutOut", "unseal-keytables", "--emit-source TABLES",
     "--emit-source FILE takes OUT (or -o OUT)"},
    {"KeytablesStrayOperand", "unseal-keytables", "--check TABLES extra",
     "unexpected operand 'extra'"},
    {"KeytablesOutputWithoutValue", "unseal-keytables", "--new -o", "-o needs a value (OUT)"},
};

class ToolMisuse : public testing::TestWithParam<misuse_case> {};

TEST_P(ToolMisuse, SaysWhatWasWrongAndPointsToHelp) {
    temp_dir dir;
    std::string arguments = GetParam().arguments;
    for (size_t at; (at = arguments.find("TABLES")) != std::string::npos;)
        arguments.replace(at, 6, shell_quote(build_tables()));
    const std::string tool = GetParam().tool;
    const run_result run = run_captured("cd " + shell_quote(dir.path()) + " && " +
                                        shell_quote(tool_path(tool)) + " " + arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, tool + ": " + GetParam().what + "\nTry '" + tool +
                           " --help' for more information.\n");
    EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u); // nothing written
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolMisuse, testing::ValuesIn(misuse_cases),
                         [](const testing::TestParamInfo<misuse_case>& info) {
                             return std::string(info.param.name);
                         });

void write_area(const std::string& src) {
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
}

TEST(ToolCommandLine, OptionsTakeTheirValueAfterAnEqualsSignAndMixWithOperands) {
    temp_dir dir;
    write_area(dir / "src");
    const run_result run =
        run_seal(shell_quote(dir / "src") + " --trailer=0102030405060708 " +
                 shell_quote(dir / "dest") + " --tables=" + shell_quote(build_tables()));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "dest/flash.bin"),
              openssl_seal("flash image") + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

TEST(ToolCommandLine, DoubleDashEndsTheOptions) {
    temp_dir dir;
    write_area(dir / "-src");
    const run_result run =
        run_captured("cd " + shell_quote(dir.path()) + " && " + shell_quote(seal_tool()) +
                     " --tables " + shell_quote(build_tables()) + " -- -src -dest");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "-dest/setup/check"), openssl_seal("#!/bin/sh\n"));
}

TEST(ToolCommandLine, DashAsOutputIsStandardOutput) {
    temp_dir dir;
    const run_result tables = run_captured("cd " + shell_quote(dir.path()) + " && " +
                                           shell_quote(keytables_tool()) + " --new -o -");
    ASSERT_EQ(tables.status, 0) << tables.err;
    EXPECT_NE(tables.out.find("\nkey 0:"), std::string::npos) << tables.out;
    const run_result shown =
        run_captured("cd " + shell_quote(dir.path()) + " && " + shell_quote(keytables_tool()) +
                     " --show " + shell_quote(build_tables()) + " -o -");
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "key " + build_key().key + "\niv " + build_key().iv + "\n");
    EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u); // no file named "-"
}

// What --show prints goes straight into the openssl command line, or a shell; the result is what
// seal writes.
TEST(ToolCommandLine, ShowFormatsForOpensslAndTheShell) {
    temp_dir dir;
    write_area(dir / "src");
    ASSERT_EQ(run_seal("--tables " + shell_quote(build_tables()) + " " + shell_quote(dir / "src") +
                       " " + shell_quote(dir / "dest"))
                  .status,
              0);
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
    EXPECT_EQ(openssl.out, sealed);
    EXPECT_EQ(shell.out, sealed);
    EXPECT_EQ(run_keytables("--show " + shell_quote(build_tables()) + " --format shell").out,
              "KEY=" + build_key().key + " IV=" + build_key().iv + "\n");
}

TEST(ToolCommandLine, ShowIntoAFileIsForTheOwnerAlone) {
    temp_dir dir;
    const run_result run =
        run_keytables("--show " + shell_quote(build_tables()) + " -o " + shell_quote(dir / "key"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "key"), "key " + build_key().key + "\niv " + build_key().iv + "\n");
    EXPECT_EQ(run_command("test \"$(stat -c %a " + shell_quote(dir / "key") + ")\" = 600"), 0);
}
} // namespace
