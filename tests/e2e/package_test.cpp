// The real unseal on packages: exclusions, the flash trailer, refused ciphertexts and the size
// limit.
#include "tests/support/sandbox_case.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>

using test_support::hex_key;
using test_support::openssl_unseal;

namespace e2e {
namespace {

constexpr long long two_gib = 1LL << 31;

using exclusions = sandbox_test;

const char* const bookkeeping[] = {"install", "release-list", "sign.sf", "manifest.mf"};

TEST_F(exclusions, bookkeeping_files_stay_as_shipped_only_directly_below_setup) {
    sandbox_case c;
    std::map<std::string, std::string> shipped;
    std::map<std::string, std::string> deeper;
    for (const char* name : bookkeeping) {
        // Real ciphertext, so a decryption would show.
        shipped[name] = c.seal(std::string("setup/") + name, std::string("top ") + name + "\n");
        deeper[name] = std::string("deeper ") + name + "\n";
        (void)c.seal(std::string("setup/sub/") + name, deeper[name]);
    }
    (void)c.seal("setup/installer", "only whole paths are excluded\n");

    const sandbox_run r = c.run({"-d"});

    for (const char* name : bookkeeping) {
        EXPECT_TRUE(same_bytes(r.file(std::string("setup/") + name), shipped[name])) << name;
        EXPECT_EQ(r.file(std::string("setup/sub/") + name), deeper[name]) << name;
    }
    EXPECT_EQ(r.file("setup/installer"), "only whole paths are excluded\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(exclusions, an_install_directory_is_skipped_with_everything_in_it) {
    sandbox_case c;
    const std::string inner = c.seal("setup/install/inner.conf", "inner\n");
    const std::string deepest = c.seal("setup/install/more/deepest.conf", "deepest\n");
    (void)c.seal("setup/app.conf", "app\n");

    const sandbox_run r = c.run({"-d"});

    EXPECT_TRUE(same_bytes(r.file("setup/install/inner.conf"), inner));
    EXPECT_TRUE(same_bytes(r.file("setup/install/more/deepest.conf"), deepest));
    EXPECT_EQ(r.file("setup/app.conf"), "app\n");
}

// Whether /usr/bin/verify_pkg exists decides whether flash.bin ends in an 8-byte trailer. Each
// case stages flash.bin from a plaintext of the case's own.
struct trailer_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const trailer_case& c) {
        return os << c.name;
    }
    bool verifier;
    std::string (*staged)(const std::string& plaintext);
    std::string (*decrypted)(const std::string& plaintext); // null: left byte for byte as staged
    const char* reason; // the library's reason on standard error; "": nothing printed
};

using trailer_rule = sandbox_table_test<trailer_case>;

TEST_P(trailer_rule, decides_what_of_the_flash_image_is_ciphertext) {
    const trailer_case& param = GetParam();
    sandbox_case c;
    c.directory("setup");
    if (param.verifier)
        c.with_verifier();
    const std::string plaintext = random_bytes(5000);
    const std::string staged = param.staged(plaintext);
    c.put("flash.bin", staged);

    const sandbox_run r = c.run({"-d"});

    const std::string expected = param.decrypted != nullptr ? param.decrypted(plaintext) : staged;
    EXPECT_TRUE(same_bytes(r.file("flash.bin"), expected));
    if (*param.reason == '\0') {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(param.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
}

std::string flash_plaintext(const std::string& plaintext) {
    return plaintext;
}
std::string sealed_flash(const std::string& plaintext) {
    return openssl_seal(plaintext);
}
std::string sealed_flash_and_trailer(const std::string& plaintext) {
    return sealed_flash(plaintext) + "TRAILER!";
}
std::string empty_plaintext_and_trailer(const std::string&) {
    return openssl_seal("") + "TRAILER!";
}
std::string empty(const std::string&) {
    return "";
}
std::string trailer_alone(const std::string&) {
    return "TRAILER!";
}
std::string one_byte(const std::string&) {
    return "T";
}
std::string seven_bytes(const std::string&) {
    return "TRAILER";
}

INSTANTIATE_TEST_SUITE_P(
    e2e, trailer_rule,
    ::testing::Values(
        trailer_case{"absent_trailer_dropped", false, sealed_flash_and_trailer, flash_plaintext,
                     ""},
        trailer_case{"absent_one_block_and_trailer_is_empty", false, empty_plaintext_and_trailer,
                     empty, ""},
        trailer_case{"absent_last_8_bytes_not_ciphertext", false, sealed_flash, nullptr,
                     "wrong final block length"},
        trailer_case{"present_whole_file_is_ciphertext", true, sealed_flash, flash_plaintext, ""},
        trailer_case{"present_trailer_not_dropped", true, sealed_flash_and_trailer, nullptr,
                     "wrong final block length"},
        trailer_case{"absent_8_bytes", false, trailer_alone, nullptr, "wrong final block length"},
        trailer_case{"absent_1_byte", false, one_byte, nullptr, ""},
        trailer_case{"absent_7_bytes", false, seven_bytes, nullptr, ""}),
    case_name());

// A ciphertext the final call would refuse is left as it was, not half overwritten.
std::string under_another_key(const std::string& plaintext) {
    const hex_key& build = test_support::build_key();
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 64; ++i) {
        hex_key other = build;
        other.key[i] = digits[(std::string(digits).find(build.key[i]) + 1) % 16];
        const std::string ciphertext = openssl_seal(plaintext, other);
        try {
            (void)openssl_unseal(ciphertext);
        } catch (const std::runtime_error&) {
            return ciphertext; // its padding does not verify under the build's key
        }
    }
    throw std::runtime_error("no other key gives a bad padding");
}

std::string small_plaintext() {
    return std::string(100, 's');
}
std::string big_plaintext() {
    return random_bytes(chunk + chunk / 2);
}

std::string wrong_key_small() {
    return under_another_key(small_plaintext());
}
std::string wrong_key_over_a_chunk() {
    return under_another_key(big_plaintext());
}
std::string damaged_padding() {
    std::string ciphertext = openssl_seal(small_plaintext());
    ciphertext[ciphertext.size() - 17] ^= 0x7f; // the chaining block of the padding byte
    return ciphertext;
}
std::string partial_last_block() {
    return openssl_seal(small_plaintext()) + "12345";
}
std::string cut_over_a_chunk() {
    std::string ciphertext = openssl_seal(big_plaintext());
    ciphertext.resize(ciphertext.size() - 3);
    return ciphertext;
}
std::string flash_wrong_key() {
    return wrong_key_small() + "TRAILER!";
}

struct refused_ciphertext_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const refused_ciphertext_case& c) {
        return os << c.name;
    }
    const char* staged_path;
    std::string (*staged)();
    const char* reason;
};

using refused_ciphertext = sandbox_table_test<refused_ciphertext_case>;

TEST_P(refused_ciphertext, is_reported_by_the_library_and_left_byte_for_byte) {
    const refused_ciphertext_case& param = GetParam();
    const std::string other_reason =
        std::string(param.reason) == "bad decrypt" ? "wrong final block length" : "bad decrypt";
    sandbox_case c;
    const std::string good = random_bytes(3000);
    const std::string good_flash = random_bytes(2000);
    (void)c.seal("setup/good.bin", good);
    c.put("flash.bin", openssl_seal(good_flash) + "TRAILER!");
    const std::string staged = param.staged();
    c.put(param.staged_path, staged);

    const sandbox_run r = c.run({"-d"});

    EXPECT_TRUE(same_bytes(r.file(param.staged_path), staged));
    EXPECT_NE(r.err.find(param.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(other_reason), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // The run goes on with the other files.
    EXPECT_TRUE(same_bytes(r.file("setup/good.bin"), good));
    if (std::string(param.staged_path) != "flash.bin") {
        EXPECT_TRUE(same_bytes(r.file("flash.bin"), good_flash));
    }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, refused_ciphertext,
    ::testing::Values(refused_ciphertext_case{"wrong_key", "setup/app/wrong_key.bin",
                                              wrong_key_small, "bad decrypt"},
                      refused_ciphertext_case{"wrong_key_over_a_chunk", "setup/app/wrong_key.bin",
                                              wrong_key_over_a_chunk, "bad decrypt"},
                      refused_ciphertext_case{"damaged_padding", "setup/damaged.bin",
                                              damaged_padding, "bad decrypt"},
                      refused_ciphertext_case{"flash_image_wrong_key", "flash.bin", flash_wrong_key,
                                              "bad decrypt"},
                      refused_ciphertext_case{"partial_last_block", "setup/partial.bin",
                                              partial_last_block, "wrong final block length"},
                      refused_ciphertext_case{"cut_over_a_chunk", "setup/cut.bin", cut_over_a_chunk,
                                              "wrong final block length"}),
    case_name());

// Sizes are signed 32-bit counts: 2 GiB is refused before mapping. The files are sparse.
struct size_limit_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const size_limit_case& c) {
        return os << c.name;
    }
    const char* staged_path;
    long long size;
};

// Unwritten: the size as staged and the holes still reading as zeros at both ends.
::testing::AssertionResult unwritten_sparse(const std::string& path, long long size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return ::testing::AssertionFailure() << path << " is gone";
    if (st.st_size != size)
        return ::testing::AssertionFailure() << path << " is " << st.st_size << " bytes";
    const int fd = open(path.c_str(), O_RDONLY);
    std::string head(chunk, '\0');
    std::string tail(chunk, '\0');
    const bool read_both = pread(fd, head.data(), head.size(), 0) == chunk &&
                           pread(fd, tail.data(), tail.size(), size - chunk) == chunk;
    (void)close(fd);
    if (!read_both)
        return ::testing::AssertionFailure() << path << " cannot be read";
    const auto zero = [](char b) { return b == '\0'; };
    if (!std::all_of(head.begin(), head.end(), zero) ||
        !std::all_of(tail.begin(), tail.end(), zero))
        return ::testing::AssertionFailure() << path << " has been written";
    return ::testing::AssertionSuccess();
}

using size_limit = sandbox_table_test<size_limit_case>;

TEST_P(size_limit, two_gib_is_refused_and_one_byte_less_is_taken_on) {
    const size_limit_case& param = GetParam();
    sandbox_case c;
    c.directory("setup");
    const std::string flash = random_bytes(1000);
    if (std::string(param.staged_path) != "flash.bin")
        c.flash_image(flash);
    c.sparse(param.staged_path, param.size);

    const sandbox_run r = c.run({"-d"});

    const std::string too_large =
        std::string("File too large /mnt/ramdisk/") + param.staged_path + "\n";
    EXPECT_TRUE(unwritten_sparse(r.path(param.staged_path), param.size));
    if (std::string(param.staged_path) != "flash.bin") {
        EXPECT_TRUE(same_bytes(r.file("flash.bin"), flash));
    }
    if (param.size >= two_gib) {
        EXPECT_EQ(r.out, too_large);
        EXPECT_EQ(r.err, "");
    } else {
        // Mapped and handed to the library, which finds no whole last block.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("wrong final block length"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    e2e, size_limit,
    ::testing::Values(size_limit_case{"setup_file_2_GiB", "setup/huge.img", two_gib},
                      size_limit_case{"flash_image_2_GiB", "flash.bin", two_gib},
                      size_limit_case{"setup_file_one_byte_less", "setup/huge.img", two_gib - 1},
                      size_limit_case{"flash_image_one_byte_less", "flash.bin", two_gib - 1}),
    case_name());

} // namespace
} // namespace e2e
