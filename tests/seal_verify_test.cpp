// seal --verify on trees seal wrote, and on trees spoilt after sealing.
#include "seal_support.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

using namespace test_support;

namespace {
// Fixed contents: whether a wrong key happens to yield a valid padding must not vary by run.
std::string pattern(size_t size, unsigned seed) {
    // The bytes depend only on size and seed, so every run seals the same contents. A different
    // seed at the same size gives other plaintext.
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * seed + i / 7);
    return bytes;
}

// A staging area sealed by seal into dir/sealed, with or without the trailer.
std::string seal_area(const temp_dir& dir, bool trailer) {
    const std::string src = dir / "src";
    write_tree_file(src, "flash.bin", pattern(100, 3));
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/empty", "");
    write_tree_file(src, "setup/app/sixteen", pattern(16, 5));
    // 1 MiB and 33 bytes pads to 1048624 sealed bytes (65539 blocks), which TruncatedByAByte cuts
    // to 1048623.
    write_tree_file(src, "setup/app/large", pattern((1 << 20) + 33, 7));
    write_tree_file(src, "setup/install", "clear, never checked");
    // A relative link inside the tree: verify accepts it but counts it as no sealed file.
    if (symlink("app/sixteen", (src + "/setup/alias").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    const std::string sealed = dir / "sealed";
    const run_result run =
        run_seal("--tables " + shell_quote(build_tables()) + (trailer ? "" : " --no-trailer") +
                 " " + shell_quote(src) + " " + shell_quote(sealed));
    // Throwing stops the test with seal's own message instead of verifying a tree seal never
    // finished.
    if (run.status != 0)
        throw std::runtime_error("seal failed: " + run.err);
    return sealed;
}

// tables defaults to the key seal used. RejectsEveryFileUnderAnotherKey passes tables for another
// key.
run_result verify(const std::string& sealed, const std::string& options,
                  const std::string& tables = build_tables()) {
    return run_seal("--verify --tables " + shell_quote(tables) + " " + options + " " +
                    shell_quote(sealed));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines ending in a newline are kept, so empty output gives an empty vector, the same as
    // an empty expected list.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// bytes_less must not exceed the file's size; every caller cuts at most 8 bytes from files of 16
// or more.
void cut_file(const std::string& path, long long bytes_less) {
    const std::string contents = read_file(path);
    write_file(path, contents.substr(0, contents.size() - static_cast<size_t>(bytes_less)));
}

// A second key and IV pair, different from the one build_tables gives, used to seal contents that
// must fail under the real key.
const hex_key other_key{"00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef",
                        "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
} // namespace

TEST(SealVerify, AcceptsWhatSealWroteAndChangesNothing) {
    // Each tree is verified with the trailer option that matches how it was sealed.
    for (const bool trailer : {true, false}) {
        temp_dir dir;
        const std::string sealed = seal_area(dir, trailer);
        const auto before = snapshot_tree(sealed);
        const run_result run = verify(sealed, trailer ? "" : "--no-trailer");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        // flash.bin, check, empty, sixteen, large: install is clear and alias a link.
        EXPECT_EQ(run.out, sealed + ": all 5 sealed files verify under the key\n");
        // An unchanged snapshot shows that verify only reads.
        EXPECT_TRUE(same_tree(snapshot_tree(sealed), before));
    }
}

// Each case spoils a tree sealed with the trailer; verify must name exactly the bad files.
struct spoilt_case {
    const char* name;
    std::function<void(const std::string& sealed)> spoil;
    const char* options;
    std::vector<std::string> bad; // (relative path, reason) per line, in walk order
};

// Worked sizes: flash.bin's 100 bytes pad to 112, plus the 8-byte trailer, giving 120. sixteen's
// 16 bytes pad to 32 because a full block of padding is added. empty seals to one 16-byte block.
const spoilt_case spoilt_cases[] = {
    {"WrongKey",
     [](const std::string& sealed) {
         // The length stays right, so only the padding check can catch the wrong key; a fixed
         // pattern makes that failure the same on each run.
         write_file(sealed + "/setup/app/large",
                    openssl_seal(pattern((1 << 20) + 33, 11), other_key));
     },
     "",
     {"setup/app/large: the padding does not verify under the key"}},
    {"WrongKeyForTheOnlyBlock",
     [](const std::string& sealed) {
         write_file(sealed + "/setup/empty", openssl_seal("", other_key));
     },
     "",
     {"setup/empty: the padding does not verify under the key"}},
    {"TruncatedByAByte",
     [](const std::string& sealed) { cut_file(sealed + "/setup/app/large", 1); },
     "",
     {"setup/app/large: 1048623 bytes: not a positive whole number of 16-byte blocks"}},
    {"EmptiedAndTruncated",
     [](const std::string& sealed) {
         // setup/app/sixteen is listed before setup/check because verify reports in walk order.
         write_file(sealed + "/setup/check", "");
         cut_file(sealed + "/setup/app/sixteen", 3);
     },
     "",
     {"setup/app/sixteen: 29 bytes: not a positive whole number of 16-byte blocks",
      "setup/check: 0 bytes: not a positive whole number of 16-byte blocks"}},
    {"FlashImageWithoutItsTrailer",
     [](const std::string& sealed) { cut_file(sealed + "/flash.bin", 8); },
     "",
     {"flash.bin: 112 bytes: not a positive whole number of 16-byte blocks followed by the "
      "8-byte trailer"}},
    {"FlashImageWithATrailerNotExpected",
     [](const std::string&) {},
     "--no-trailer",
     {"flash.bin: 120 bytes: not a positive whole number of 16-byte blocks"}},
};

void PrintTo(const spoilt_case& c, std::ostream* os) {
    *os << c.name;
}

class SealVerifyRejects : public testing::TestWithParam<spoilt_case> {};

TEST_P(SealVerifyRejects, EachBadFileOnALineOfItsOwn) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // The snapshot is taken after spoiling, so verify must leave even bad files as it found them.
    GetParam().spoil(sealed);
    const auto before = snapshot_tree(sealed);
    const run_result run = verify(sealed, GetParam().options);
    // Bad files go to standard output with status 1; standard error stays empty because nothing
    // failed to run.
    EXPECT_EQ(run.status, 1);
    std::vector<std::string> expected;
    for (const std::string& line : GetParam().bad)
        expected.push_back(sealed + "/" + line);
    EXPECT_EQ(lines_of(run.out), expected) << run.out;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_tree(snapshot_tree(sealed), before));
}

INSTANTIATE_TEST_SUITE_P(Cases, SealVerifyRejects, testing::ValuesIn(spoilt_cases),
                         [](const testing::TestParamInfo<spoilt_case>& info) {
                             // Each case is named by its name field.
                             return std::string(info.param.name);
                         });

TEST(SealVerify, RejectsEveryFileUnderAnotherKey) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // Under tables for other_key, every one of the 5 sealed files fails and gets its own line.
    const run_result run = verify(sealed, "", write_tables_for(other_key, dir.path()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines_of(run.out).size(), 5u) << run.out;
}

TEST(SealVerify, RefusesATreeSealCouldNotHaveWritten) {
    temp_dir dir;
    const std::string sealed = seal_area(dir, true);
    // A link to an absolute path outside the tree is one seal never writes, so verify refuses the
    // tree on standard error.
    ASSERT_EQ(symlink("/etc/passwd", (sealed + "/setup/escape").c_str()), 0);
    const run_result run = verify(sealed, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("setup/escape: symbolic link with an absolute target"),
              std::string::npos)
        << run.err;
}
