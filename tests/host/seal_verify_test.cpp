// seal --verify on trees seal wrote, and on trees spoilt after sealing.
#include "package/package.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/seal_support.hpp"
#include "tests/support/text_lines.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <tuple>

using namespace test_support;

namespace {
// Computes the key fingerprint that verify prints for the build tables, so tests can build the
// expected output without writing it out by hand.
std::string build_fingerprint() {
    return tables_fingerprint(build_tables());
}

// A staging area sealed by seal into dir/sealed, with or without the trailer.
std::string seal_area(const temp_dir& dir, bool trailer) {
    // Builds a source tree with a 100-byte flash image, a 10-byte executable script, an empty
    // file, a file of exactly 16 bytes, a file 33 bytes past one chunk, setup/install (which the
    // test below counts as clear) and a relative symlink.
    const std::string src = dir / "src";
    write_tree_file(src, "flash.bin", random_bytes(100));
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/empty", "");
    // Sixteen plaintext bytes seal to 32 because a whole padding block is added. The
    // emptied_and_truncated case cuts 3 bytes from it to get 29.
    write_tree_file(src, "setup/app/sixteen", random_bytes(16));
    // One chunk plus 33 bytes. The truncation case expects 1048623 bytes after cutting one, so the
    // tests expect this file to seal to 1048624 bytes.
    write_tree_file(src, "setup/app/large", random_bytes(sealed_file::chunk_size + 33));
    write_tree_file(src, "setup/install", "clear, never checked");
    // The link is relative and points inside the tree, so verify does not refuse it. It only
    // reports the name clash with setup/app/sixteen.
    if (symlink("app/sixteen", (src + "/setup/alias").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    const std::string sealed = dir / "sealed";
    const run_result run =
        run_seal("--tables " + shell_quote(build_tables()) + (trailer ? "" : " --no-trailer") +
                 " " + shell_quote(src) + " " + shell_quote(sealed));
    // Throws instead of using ASSERT_* because gtest's fatal assertions can only be used in
    // functions returning void.
    if (run.status != 0)
        throw std::runtime_error("seal failed: " + run.err);
    return sealed;
}

// Runs seal in verify mode on a sealed tree. Options are passed unquoted, so callers can give
// several flags or an empty string. Tables default to the build tables and are overridden only to
// check a wrong key.
run_result verify(const std::string& sealed, const std::string& options,
                  const std::string& tables = build_tables()) {
    return run_seal("--verify --tables " + shell_quote(tables) + " " + options + " " +
                    shell_quote(sealed));
}

// Removes the last bytes_less bytes of the file in place and keeps the front. The tests use it to
// make sealed sizes stop being whole numbers of 16-byte blocks.
void cut_file(const std::string& path, long long bytes_less) {
    const std::string contents = read_file(path);
    write_file(path, contents.substr(0, contents.size() - static_cast<size_t>(bytes_less)));
}

// A key and IV other than the build tables' own, used for files that verify must reject.
// write_tables_for turns it into a tables file when a whole tree is checked under it.
const hex_key other_key{"00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
                        "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
} // namespace

TEST(seal_verify, accepts_what_seal_wrote_and_changes_nothing) {
    for (const bool trailer : {true, false}) {
        temp_dir dir;
        const std::string sealed = seal_area(dir, trailer);
        // The snapshot is taken after sealing and compared after verify, so any change verify
        // makes to the tree fails the test.
        const auto before = snapshot_tree(sealed);
        // The options must match how the tree was sealed. Verifying with --no-trailer a tree
        // sealed with a trailer is one of the rejection cases below.
        const run_result run = verify(sealed, trailer ? "" : "--no-trailer");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // flash.bin, check, empty, sixteen, large: install is clear and alias a link.
        EXPECT_EQ(run.out, sealed +
                               ": verified 5 sealed files, each a whole number of 16-byte blocks "
                               "whose last block's padding is valid under the key (SHA-256 of "
                               "key and IV: " +
                               build_fingerprint() + ")" +
                               (trailer ? "; flash.bin's trailer: 0000000000000000" : "") + "\n" +
                               sealed +
                               "/setup/alias -> app/sixteen: unseal will report \"Already "
                               "decrypted\" for this name or for setup/app/sixteen, whichever of "
                               "the two it meets second\n");
        EXPECT_TRUE(same_tree(snapshot_tree(sealed), before));
    }
}

// Each case spoils a tree sealed with the trailer; verify must name exactly the bad files.
struct spoilt_case {
    const char* name;
    std::function<void(const std::string& sealed)> spoil;
    const char* options;
    // Lines starting with ':' are summary lines and are joined to the tree path without a slash.
    std::vector<std::string> bad; // (relative path, reason) per line, in walk order
};

// The sizes follow from seal_area. flash.bin's 100 bytes seal to 112, and the 8-byte trailer makes
// 120. Cutting 8 gives back 112, a whole number of blocks, which is why the expected line suggests
// --no-trailer.
const spoilt_case spoilt_cases[] = {
    {"wrong_key",
     [](const std::string& sealed) {
         write_file(sealed + "/setup/app/large",
                    openssl_seal(random_bytes(sealed_file::chunk_size + 33), other_key));
     },
     "",
     {"setup/app/large: the last block's padding is not valid under the key"}},
    {"wrong_key_for_the_only_block",
     [](const std::string& sealed) {
         write_file(sealed + "/setup/empty", openssl_seal("", other_key));
     },
     "",
     {"setup/empty: the last block's padding is not valid under the key"}},
    {"truncated_by_a_byte",
     [](const std::string& sealed) { cut_file(sealed + "/setup/app/large", 1); },
     "",
     {"setup/app/large: 1048623 bytes: not a positive whole number of 16-byte blocks"}},
    {"emptied_and_truncated",
     [](const std::string& sealed) {
         write_file(sealed + "/setup/check", "");
         // sixteen's 32 sealed bytes become 29. check's 16 become 0, which is also rejected
         // because the block count must be positive. The expected lines put setup/app/sixteen
         // before setup/check.
         cut_file(sealed + "/setup/app/sixteen", 3);
     },
     "",
     {"setup/app/sixteen: 29 bytes: not a positive whole number of 16-byte blocks",
      "setup/check: 0 bytes: not a positive whole number of 16-byte blocks", ": 2 problems"}},
    {"flash_image_without_its_trailer",
     [](const std::string& sealed) { cut_file(sealed + "/flash.bin", 8); },
     "",
     {"flash.bin: 112 bytes: not a positive whole number of 16-byte blocks followed by the "
      "8-byte trailer; it verifies as sealed with no trailer: give --no-trailer"}},
    {"flash_image_with_a_trailer_not_expected",
     [](const std::string&) {},
     "--no-trailer",
     {"flash.bin: 120 bytes: not a positive whole number of 16-byte blocks; it verifies as "
      "sealed with the 8-byte trailer: leave out --no-trailer"}},
    {"trailer_of_another_value",
     [](const std::string&) {},
     "--trailer 0102030405060708",
     {"flash.bin: the trailer is 0000000000000000, not 0102030405060708 as --trailer says"}},
    {"flash_image_under_another_key_with_the_other_trailer_option",
     [](const std::string& sealed) {
         // Sealed under the other key with no trailer, the file is 112 bytes. That is not a whole
         // number of blocks plus 8, and unlike the flash_image_without_its_trailer case the
         // expected line offers no --no-trailer hint.
         write_file(sealed + "/flash.bin", openssl_seal(random_bytes(100), other_key));
     },
     "",
     {"flash.bin: 112 bytes: not a positive whole number of 16-byte blocks followed by the "
      "8-byte trailer"}},
};

// Makes gtest print a parameter by its case name instead of its raw bytes.
void PrintTo(const spoilt_case& c, std::ostream* os) {
    *os << c.name;
}

class seal_verify_rejects : public testing::TestWithParam<spoilt_case> {};

TEST_P(seal_verify_rejects, each_bad_file_on_a_line_of_its_own) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // Spoiling happens before the snapshot, so the comparison below checks only that verify itself
    // writes nothing.
    GetParam().spoil(sealed);
    const auto before = snapshot_tree(sealed);
    const run_result run = verify(sealed, GetParam().options);
    EXPECT_EQ(run.status, 1);
    std::string expected;
    for (const std::string& line : GetParam().bad)
        expected += sealed + (line[0] == ':' ? "" : "/") + line + "\n";
    EXPECT_EQ(run.out, expected);
    // Bad files are reported on standard output only. The refusals in the last test appear on
    // standard error instead.
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_tree(snapshot_tree(sealed), before));
}

// case_name() supplies the names of the generated instances.
INSTANTIATE_TEST_SUITE_P(cases, seal_verify_rejects, testing::ValuesIn(spoilt_cases), case_name());

// One line names the likely cause, not one line per file.
TEST(seal_verify, under_another_key_says_so_with_the_keys_fingerprint) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    const std::string other_tables = write_tables_for(other_key, dir.path());
    const run_result run = verify(sealed, "", other_tables);
    EXPECT_EQ(run.status, 1);
    // This is the fingerprint of the other tables, so the message is expected to name the key
    // actually used for checking, not the one the tree was sealed with.
    const std::string fingerprint = tables_fingerprint(other_tables);
    EXPECT_EQ(run.out, sealed +
                           ": none of the 5 sealed files verifies under the key of these "
                           "tables (SHA-256 of key and IV: " +
                           fingerprint + "): most likely the tree was sealed with another key\n");
}

// A wrong key leaves about 1 file in 256 ending in a valid padding: a package of hundreds of
// files sealed with another key still gets the one line, with the count; a package in which
// many files verify does not, and lists its bad files.
TEST(seal_verify, nearly_every_file_under_another_key_still_says_so) {
    struct row {
        int other_key_files, right_key_files;
        bool one_line;
    };
    // In the first row 302 of 305 files fail and only 3 pass, so the single line blaming the key
    // is expected. In the second, 302 of 345 fail and 40 pass, so each bad file is expected to be
    // listed.
    for (const row& r : {row{300, 3, true}, row{300, 40, false}}) {
        temp_dir dir;
        const std::string other_tables = write_tables_for(other_key, dir.path());
        // The wrong tree is sealed under other_key and the right tree under the build tables. Both
        // trees hold their own flash.bin and setup/check.
        for (const auto& [tree, files, tables] :
             {std::make_tuple("wrong", r.other_key_files, other_tables),
              std::make_tuple("right", r.right_key_files, build_tables())}) {
            const std::string src = dir / (std::string(tree) + ".src");
            write_tree_file(src, "flash.bin", "flash of the " + std::string(tree) + " key");
            write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
            for (int i = 0; i < files; ++i)
                write_tree_file(src, std::string("setup/") + tree + "/f" + std::to_string(i),
                                "file " + std::to_string(i) + "\n");
            ASSERT_EQ(run_seal("--tables " + shell_quote(tables) + " " + shell_quote(src) + " " +
                               shell_quote(dir / (std::string(tree) + ".sealed")))
                          .status,
                      0);
        }
        // Moves only the right tree's setup/right directory into the wrong tree. The mixed tree
        // then keeps the wrong tree's flash.bin and setup/check, both under the other key.
        ASSERT_EQ(rename((dir / "right.sealed/setup/right").c_str(),
                         (dir / "wrong.sealed/setup/right").c_str()),
                  0);
        const run_result run = verify(dir / "wrong.sealed", "");
        EXPECT_EQ(run.status, 1);
        // Counts every sealed file in the mixed tree, e.g. 300 + 3 + flash.bin + setup/check =
        // 305. Of these, other_key_files + 2 = 302 are expected not to verify.
        const int checked = r.other_key_files + r.right_key_files + 2;
        const std::string line = dir / "wrong.sealed" + ": " +
                                 std::to_string(r.other_key_files + 2) + " of the " +
                                 std::to_string(checked) + " sealed files do not verify";
        if (r.one_line) {
            // rfind at position 0 only matches at the start, so this checks that the output begins
            // with the count line.
            EXPECT_EQ(run.out.rfind(line, 0), 0u) << run.out;
            EXPECT_NE(run.out.find("most likely the tree was sealed with another key, under "
                                   "which about 1 file in 256 ends in a valid padding by chance\n"),
                      std::string::npos)
                << run.out;
            // The verdict must be the whole output, with no per-file lines after it.
            EXPECT_EQ(stream_lines(run.out).size(), 1u) << run.out;
        } else {
            EXPECT_EQ(run.out.find("another key"), std::string::npos) << run.out;
            // The first file of the wrong-key directory is expected among the listed bad files
            // once the key is no longer blamed.
            EXPECT_NE(run.out.find("/setup/wrong/f0: the last block's padding is not valid"),
                      std::string::npos)
                << run.out;
        }
    }
}

TEST(seal_verify, the_trailer_given_when_sealing_is_checked) {
    temp_dir dir;
    const std::string src = dir / "src";
    // Five bytes of flash image seal to one 16-byte block, followed by the 8-byte trailer given
    // below.
    write_tree_file(src, "flash.bin", "flash");
    write_tree_file(src, "setup/check", "#!/bin/sh\n");
    ASSERT_EQ(run_seal("--tables " + shell_quote(build_tables()) + " --trailer 0102030405060708 " +
                       shell_quote(src) + " " + shell_quote(dir / "sealed"))
                  .status,
              0);
    // With the same --trailer value as when sealing, the tree verifies and the summary echoes the
    // value.
    const run_result run = verify(dir / "sealed", "--trailer 0102030405060708");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("; flash.bin's trailer: 0102030405060708, as --trailer says\n"),
              std::string::npos)
        << run.out;
    // Without --trailer the trailer must be the default, zeros, as when sealing.
    const run_result by_default = verify(dir / "sealed", "");
    // The non-default trailer fails as one problem line that names both values and how to give
    // another.
    EXPECT_EQ(by_default.status, 1);
    EXPECT_EQ(by_default.out, dir / "sealed" +
                                  "/flash.bin: the trailer is 0102030405060708, not "
                                  "0000000000000000, the default (--trailer gives another)\n")
        << by_default.out;
}

// Past the limit the problems are counted, not shown.
TEST(seal_verify, many_bad_files_are_counted_past_the_limit) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // Numbers 100 to 124 all have three digits, so name order and number order agree and bad100 is
    // listed first.
    for (int i = 0; i < 25; ++i)
        write_file(sealed + "/setup/bad" + std::to_string(100 + i), "not sealed");
    const run_result run = verify(sealed, "");
    EXPECT_EQ(run.status, 1);
    const std::vector<std::string> shown = stream_lines(run.out);
    // Twenty problem lines plus one count line.
    ASSERT_EQ(shown.size(), 21u) << run.out;
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(shown[0], sealed + "/setup/bad100: 10 bytes: not a positive whole number of 16-byte "
                                 "blocks");
    // The five problems past the twentieth are counted but not printed.
    EXPECT_EQ(shown[20], sealed + ": 25 problems, the first 20 shown");
}

// At the limit: 20 problems are all shown, then counted; from the 21st on the count says how
// many were shown.
TEST(seal_verify, twenty_problems_are_all_shown_and_the_twenty_first_is_only_counted) {
    // Twenty bad files fill the limit exactly, and twenty-one pass it by one. Both give 21 lines,
    // but only the second count line says that just 20 were shown.
    for (const auto& [bad_files, count_line] : {std::pair<int, std::string>{20, ": 20 problems"},
                                                {21, ": 21 problems, the first 20 shown"}}) {
        temp_dir dir;
        const std::string sealed = seal_area(dir, true);
        for (int i = 0; i < bad_files; ++i)
            write_file(sealed + "/setup/bad" + std::to_string(100 + i), "not sealed");
        const run_result run = verify(sealed, "");
        EXPECT_EQ(run.status, 1);
        const std::vector<std::string> shown = stream_lines(run.out);
        ASSERT_EQ(shown.size(), 21u) << run.out;
        // bad119 is the twentieth name in both rows. In the second row, bad120 is only counted.
        EXPECT_EQ(shown[19], sealed + "/setup/bad119: 10 bytes: not a positive whole number of "
                                      "16-byte blocks");
        EXPECT_EQ(shown[20], sealed + count_line);
    }
}

TEST(seal_verify, refuses_a_tree_seal_could_not_have_written) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // A FIFO cannot be sealed, so verify refuses the tree and reports it on standard error rather
    // than in the problem list.
    ASSERT_EQ(mkfifo((sealed + "/setup/fifo").c_str(), 0644), 0);
    const run_result run = verify(sealed, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("setup/fifo: a FIFO, not a regular file"), std::string::npos) << run.err;
    // A link out of the package only under --strict-links, as seal writes it.
    ASSERT_EQ(unlink((sealed + "/setup/fifo").c_str()), 0);
    // The link target is absolute and points outside the tree. Verify accepts it by default and
    // rejects it only with --strict-links.
    ASSERT_EQ(symlink("/etc/passwd", (sealed + "/setup/escape").c_str()), 0);
    EXPECT_EQ(verify(sealed, "").status, 0);
    const run_result strict = verify(sealed, "--strict-links");
    EXPECT_EQ(strict.status, 1);
    // The strict refusal also goes to standard error and names the link and why it is refused.
    EXPECT_NE(strict.err.find("setup/escape: symbolic link with an absolute target"),
              std::string::npos)
        << strict.err;
}
