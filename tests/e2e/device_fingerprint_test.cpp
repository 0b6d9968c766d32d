// Which key a device build carries: the fingerprint in its note survives strip, the key and IV
// are still nowhere in it, and seal --verify --device-binary tells whether a tree is for it.
#include "tests/support/sandbox_case.hpp"
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>

using test_support::run_captured;
using test_support::run_keytables;
using test_support::run_seal;
using test_support::write_tree_file;

namespace e2e {
namespace {

// The device binary as it ships: stripped with the target's strip.
std::string stripped_binary(const temp_dir& dir) {
    // The stripped copy is written inside the test's temporary directory, so it goes away with dir
    // and each test strips its own copy.
    const std::string stripped = dir / "unseal.stripped";
    // An empty UNSEAL_TEST_STRIP, or a strip that fails, throws instead of handing back the
    // unstripped binary; gtest reports the exception as a failure, so no test can pass while
    // checking an unstripped file by mistake.
    const std::string strip = UNSEAL_TEST_STRIP;
    if (strip.empty() ||
        test_support::run_command(shell_quote(strip) + " -o " + shell_quote(stripped) + " " +
                                  shell_quote(UNSEAL_TEST_BINARY)) != 0)
        throw std::runtime_error("cannot strip " + std::string(UNSEAL_TEST_BINARY));
    return stripped;
}

// A fixed key of 64 hex digits and IV of 32, so the tables written from them, and their
// fingerprint, are the same on every run.
const test_support::hex_key other_key{
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};

// Both the unstripped and the stripped binary must report the same fingerprint as the build's
// tables, which shows that the note survives strip.
TEST(device_fingerprint, the_stripped_binary_carries_the_fingerprint_and_not_the_key) {
    temp_dir dir;
    const std::string stripped = stripped_binary(dir);
    const std::string expected = test_support::tables_fingerprint(test_support::build_tables());
    for (const std::string& binary : {std::string(UNSEAL_TEST_BINARY), stripped}) {
        const auto run = run_keytables("--fingerprint-of " + shell_quote(binary));
        EXPECT_EQ(run.status, 0) << run.err;
        // The whole line must match exactly: the path as given, the fingerprint, and a single
        // newline.
        EXPECT_EQ(run.out, binary + ": SHA-256 of key and IV: " + expected + "\n");
    }
    const std::string bytes = read_file(stripped);
    // If strip removed nothing, the search below would only repeat the check on the unstripped
    // binary, so this is required first.
    ASSERT_LT(bytes.size(), read_file(UNSEAL_TEST_BINARY).size()) << "strip removed nothing";
    // Each form is searched for as raw bytes, and a hit prints only its length, so a failure
    // message never shows the key material itself.
    for (const auto& form : key_material_forms())
        EXPECT_EQ(bytes.find(form), std::string::npos)
            << "a form of the key material, " << form.size() << " bytes long, is in the binary";
}

// The seal tool is a built program without the note, so it shows how a foreign binary is rejected:
// status 1 and a one-line reason on stderr.
TEST(device_fingerprint, a_program_without_the_note_is_told_apart) {
    const auto run = run_keytables("--fingerprint-of " + shell_quote(test_support::seal_tool()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unseal-keytables: " + test_support::seal_tool() +
                           ": carries no tables fingerprint: not an unseal build, or one made "
                           "before builds carried it\n");
}

// A tree sealed with the build's tables, or with others, against the stripped build.
TEST(device_fingerprint, seal_verify_says_whether_the_tree_is_for_the_device_build) {
    // One source tree with two files, flash.bin and setup/check, is sealed twice below: into ours
    // with the build's tables, and into theirs with other_key's tables.
    temp_dir dir;
    const std::string stripped = stripped_binary(dir);
    write_tree_file(dir / "src", "flash.bin", "flash image");
    write_tree_file(dir / "src", "setup/check", "#!/bin/sh\n", 0755);
    const std::string build_tables = test_support::build_tables();
    const std::string other_tables = test_support::write_tables_for(other_key, dir.path());
    const std::string ours = test_support::tables_fingerprint(build_tables);
    const std::string theirs = test_support::tables_fingerprint(other_tables);
    for (const auto& [tables, dest] :
         {std::pair<std::string, std::string>{build_tables, "ours"}, {other_tables, "theirs"}})
        ASSERT_EQ(run_seal("--tables " + shell_quote(tables) + " " + shell_quote(dir / "src") +
                           " " + shell_quote(dir / dest))
                      .status,
                  0);
    // Every verify runs against the stripped binary, so the fingerprint is read from the build as
    // it ships.
    const auto verify = [&](const std::string& tables, const std::string& tree) {
        return run_seal("--verify --tables " + shell_quote(tables) + " --device-binary " +
                        shell_quote(stripped) + " " + shell_quote(dir / tree));
    };

    // Tree, tables and binary all share the build's key, so the result is status 0 and a line
    // naming the shared fingerprint.
    const auto for_it = verify(build_tables, "ours");
    EXPECT_EQ(for_it.status, 0) << for_it.out << for_it.err;
    EXPECT_NE(for_it.out.find(dir / "ours: " + stripped +
                              " carries the key of these tables (SHA-256 of key and IV: " + ours +
                              "): the tree was sealed for that build\n"),
              std::string::npos)
        << for_it.out;

    // The files of theirs verify under other_tables, but the binary carries the build's key, so
    // the result is status 1; the message gives the binary's fingerprint first and the tables'
    // second.
    const auto other_build = verify(other_tables, "theirs");
    EXPECT_EQ(other_build.status, 1);
    EXPECT_NE(other_build.out.find(dir / "theirs: not sealed for " + stripped +
                                   ": it carries another key (SHA-256 of key and IV: " + ours +
                                   "), these tables give " + theirs + "\n"),
              std::string::npos)
        << other_build.out;

    // Both fingerprints, when the tables given are not the tree's either.
    const auto wrong_tables = verify(other_tables, "ours");
    EXPECT_EQ(wrong_tables.status, 1);
    // "2" counts the files of the source tree, flash.bin and setup/check; none verifies because
    // ours was sealed with the build's key.
    EXPECT_NE(wrong_tables.out.find("none of the 2 sealed files verifies under the key of these "
                                    "tables (SHA-256 of key and IV: " +
                                    theirs + ")"),
              std::string::npos)
        << wrong_tables.out;
    EXPECT_NE(wrong_tables.out.find("it carries another key (SHA-256 of key and IV: " + ours),
              std::string::npos)
        << wrong_tables.out;
}

} // namespace
} // namespace e2e
