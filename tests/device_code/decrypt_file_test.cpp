// decrypt_file_in_place and open_and_map_file on files sealed by the openssl command line.
#include "package/package.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/decrypt_fixture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Without large-file interfaces a 32-bit fstat fails with EOVERFLOW on any file of 2 GiB or more.
static_assert(sizeof(off_t) == 8, "unseal must be built with _FILE_OFFSET_BITS=64");

namespace {
using test_support::random_bytes;
using test_support::read_file;
using test_support::write_file;
using unit::capture;

constexpr size_t chunk = sealed_file::chunk_size;

int open_descriptors() {
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr)
            ++count;
        closedir(fds);
    }
    return count;
}

// Lines of /proc/self/maps for path: a mapping left behind shows here.
int mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find(path) != std::string::npos;
    return count;
}

off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class decrypt_file : public unit::run_key_fixture {
  protected:
    // decrypt_file_in_place on path, checking that it leaves no descriptor or mapping behind.
    test_support::run_result decrypt(const std::string& path) {
        return capture([&] {
            const int descriptors = open_descriptors();
            const int status = decrypt_file_in_place(path.c_str());
            EXPECT_EQ(open_descriptors(), descriptors) << "descriptor left open";
            EXPECT_EQ(mappings_of(path), 0) << "mapping left behind";
            return status;
        });
    }
    std::string file() const { return dir_ / "sealed.bin"; }
};

struct size_case {
    size_t plaintext;
    size_t ciphertext; // what openssl enc makes of it, the boundary the case is about
};

class decrypt_file_sizes : public decrypt_file, public testing::WithParamInterface<size_case> {};

TEST_P(decrypt_file_sizes, decrypts_to_exactly_the_plaintext) {
    const std::string plaintext = random_bytes(GetParam().plaintext);
    seal_to(file(), plaintext);
    ASSERT_EQ(size_of(file()), static_cast<off_t>(GetParam().ciphertext));

    const test_support::run_result run = decrypt(file());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(size_of(file()), static_cast<off_t>(plaintext.size()));
    EXPECT_TRUE(read_file(file()) == plaintext);
}

// Around one block and around the 1 MiB chunk: one update call of exactly 1 MiB, then two calls
// of 1 MiB and 16 bytes, then several chunks with a short last one.
INSTANTIATE_TEST_SUITE_P(chunk_boundaries, decrypt_file_sizes,
                         testing::Values(size_case{0, 16}, size_case{1, 16}, size_case{15, 16},
                                         size_case{16, 32}, size_case{17, 32},
                                         size_case{chunk - 1, chunk}, size_case{chunk, chunk + 16},
                                         size_case{chunk + 15, chunk + 16},
                                         size_case{2 * chunk - 1, 2 * chunk},
                                         size_case{3 * chunk + 5, 3 * chunk + 16}),
                         [](const testing::TestParamInfo<size_case>& info) {
                             return "plaintext_" + std::to_string(info.param.plaintext);
                         });

struct refused_case {
    const char* name;
    std::string (*contents)();
    const char* reason; // the library's reason, on standard error
};

class decrypt_file_refused : public decrypt_file,
                             public testing::WithParamInterface<refused_case> {};

// What the final call would report is found before anything is written back.
TEST_P(decrypt_file_refused, fails_and_leaves_the_file_byte_for_byte) {
    const std::string contents = GetParam().contents();
    write_file(file(), contents);

    const test_support::run_result run = decrypt(file());
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_EQ(size_of(file()), static_cast<off_t>(contents.size()));
    EXPECT_TRUE(read_file(file()) == contents);
}

INSTANTIATE_TEST_SUITE_P(
    ciphertexts, decrypt_file_refused,
    testing::Values(
        refused_case{"one_byte", [] { return random_bytes(1); }, "wrong final block length"},
        refused_case{"eight_bytes", [] { return random_bytes(8); }, "wrong final block length"},
        refused_case{"fifteen_bytes", [] { return random_bytes(15); }, "wrong final block length"},
        refused_case{"partial_last_block_after_two_chunks",
                     [] {
                         return test_support::openssl_seal(random_bytes(chunk + 40),
                                                           unit::run_hex_key) +
                                "tail!";
                     },
                     "wrong final block length"},
        refused_case{
            "wrong_key",
            [] { return test_support::openssl_seal(random_bytes(100), unit::other_hex_key); },
            "bad decrypt"},
        refused_case{"wrong_key_over_three_chunks",
                     [] {
                         return test_support::openssl_seal(random_bytes(2 * chunk + 100),
                                                           unit::other_hex_key);
                     },
                     "bad decrypt"},
        // The last byte of the next-to-last block flips the padding length byte.
        refused_case{"damaged_padding",
                     [] {
                         std::string sealed =
                             test_support::openssl_seal(random_bytes(100), unit::run_hex_key);
                         sealed[sealed.size() - 17] ^= 0x01;
                         return sealed;
                     },
                     "bad decrypt"}),
    test_support::case_name());

TEST_F(decrypt_file, empty_file_cannot_be_mapped_and_stays_empty) {
    write_file(file(), "");
    const test_support::run_result run = decrypt(file());
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "Mmap file fail " + file() + " (22:Invalid argument)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(size_of(file()), 0);
}

TEST_F(decrypt_file, missing_file_is_reported) {
    const test_support::run_result run = decrypt(file());
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "Open file fail " + file() + " (2:No such file or directory)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(size_of(file()), -1) << "nothing may be created";
}

struct file_type_case {
    const char* name;
    std::string (*make)(const std::string& dir); // returns the path to decrypt
    const char* message;                         // standard output, before the path
    const char* after_path;
};

class decrypt_file_type : public decrypt_file,
                          public testing::WithParamInterface<file_type_case> {};

TEST_P(decrypt_file_type, is_refused_before_anything_is_read) {
    const std::string path = GetParam().make(dir_.path());
    ASSERT_FALSE(path.empty());
    const test_support::run_result run = decrypt(path);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, GetParam().message + path + GetParam().after_path + "\n");
    EXPECT_EQ(run.err, "");
}

// A FIFO opened read-write does not block, so it reaches the type test; a directory cannot be
// opened for writing at all.
INSTANTIATE_TEST_SUITE_P(
    types, decrypt_file_type,
    testing::Values(file_type_case{"fifo",
                                   [](const std::string& dir) {
                                       const std::string path = dir + "/fifo";
                                       return mkfifo(path.c_str(), 0600) == 0 ? path : "";
                                   },
                                   "Not a regular file ", ""},
                    file_type_case{"character_device",
                                   [](const std::string&) { return std::string("/dev/null"); },
                                   "Not a regular file ", ""},
                    file_type_case{"directory",
                                   [](const std::string& dir) {
                                       const std::string path = dir + "/subdir";
                                       return mkdir(path.c_str(), 0700) == 0 ? path : "";
                                   },
                                   "Open file fail ", " (21:Is a directory)"}),
    test_support::case_name());

struct large_case {
    const char* name;
    off_t size;
    bool refused_as_too_large; // else it gets as far as the final-block check
};

class decrypt_file_large : public decrypt_file, public testing::WithParamInterface<large_case> {};

// Sparse, so no disk space is used; the marker 'M' at its start shows whether it was written.
void make_marked_sparse_file(const std::string& path, off_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "M", 1), 1);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(close(fd), 0);
}

char first_byte(const std::string& path) {
    char first = 0;
    std::ifstream(path, std::ios::binary).get(first);
    return first;
}

TEST_P(decrypt_file_large, file_of_2_gib_or_more_is_not_written) {
    ASSERT_NO_FATAL_FAILURE(make_marked_sparse_file(file(), GetParam().size));
    const test_support::run_result run = decrypt(file());
    EXPECT_EQ(run.status, -1);
    if (GetParam().refused_as_too_large) {
        EXPECT_EQ(run.out, "File too large " + file() + "\n");
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("wrong final block length"), std::string::npos) << run.err;
    }
    EXPECT_EQ(size_of(file()), GetParam().size);
    EXPECT_EQ(first_byte(file()), 'M');
}

// 4 GiB + 32 would pass for 32 bytes in a 32-bit count.
INSTANTIATE_TEST_SUITE_P(sizes, decrypt_file_large,
                         testing::Values(large_case{"exactly_2_gib", 2147483648LL, true},
                                         large_case{"four_gib_and_32_bytes", 4294967296LL + 32,
                                                    true},
                                         large_case{"one_byte_below_2_gib", 2147483647LL, false}),
                         test_support::case_name());

#if UINTPTR_MAX == UINT32_MAX
// Address space taken up by PROT_NONE reservations, released on every path out.
class reserved_address_space {
  public:
    reserved_address_space() = default;
    reserved_address_space(const reserved_address_space&) = delete;
    reserved_address_space& operator=(const reserved_address_space&) = delete;
    ~reserved_address_space() {
        for (void* region : regions_)
            (void)munmap(region, length_);
    }
    // Takes every hole of at least length bytes, so that no mapping that long fits.
    void fill_holes_of(size_t length) {
        length_ = length;
        for (;;) {
            void* region = mmap(nullptr, length, PROT_NONE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (region == MAP_FAILED)
                return;
            regions_.push_back(region);
        }
    }
    size_t count() const { return regions_.size(); }

  private:
    std::vector<void*> regions_;
    size_t length_ = 0;
};

// Only a 32-bit process runs out of room for a file below 2 GiB: the holes that would take it
// are reserved first, as the other mappings of a busy process might have taken them.
TEST_F(decrypt_file, file_that_does_not_fit_the_address_space_fails_to_map_unwritten) {
    const off_t size = 2147483647LL;
    ASSERT_NO_FATAL_FAILURE(make_marked_sparse_file(file(), size));
    test_support::run_result run{};
    {
        reserved_address_space reserved;
        reserved.fill_holes_of(static_cast<size_t>(size));
        ASSERT_GE(reserved.count(), 1u) << "not even one mapping of that size fitted";
        run = decrypt(file());
    }
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "Mmap file fail " + file() + " (12:Cannot allocate memory)\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(size_of(file()), size);
    EXPECT_EQ(first_byte(file()), 'M');
}
#endif

struct second_path_case {
    const char* name;
    int (*link_to)(const char* target, const char* link);
};

class decrypt_file_twice : public decrypt_file,
                           public testing::WithParamInterface<second_path_case> {};

TEST_P(decrypt_file_twice, second_path_to_a_decrypted_file_is_refused) {
    const std::string plaintext = random_bytes(5000);
    seal_to(file(), plaintext);
    const std::string second = GetParam().link_to != nullptr ? dir_ / "second" : file();
    if (GetParam().link_to != nullptr) {
        ASSERT_EQ(GetParam().link_to(file().c_str(), second.c_str()), 0);
    }

    ASSERT_EQ(decrypt(file()).status, 0);
    const test_support::run_result again = decrypt(second);
    EXPECT_EQ(again.status, -1);
    EXPECT_EQ(again.out, "Already decrypted " + second + "\n");
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(read_file(file()) == plaintext);
}

INSTANTIATE_TEST_SUITE_P(paths, decrypt_file_twice,
                         testing::Values(second_path_case{"same_path", nullptr},
                                         second_path_case{"hard_link", link},
                                         second_path_case{"symbolic_link", symlink}),
                         test_support::case_name());

// A new run may take the same file on again.
TEST_F(decrypt_file, forgetting_starts_a_new_run) {
    seal_to(file(), test_support::openssl_seal("twice sealed", unit::run_hex_key));
    ASSERT_EQ(decrypt(file()).status, 0);
    forget_file_identities();
    ASSERT_EQ(decrypt(file()).status, 0);
    EXPECT_EQ(read_file(file()), "twice sealed");
}

// Only a file whose write-back began counts as taken on: one refused unchanged (here for a bad
// padding, as the flash image is when met first through a hard link, without the trailer
// rule) is decrypted when it comes up again in a decryptable form.
TEST_F(decrypt_file, file_refused_unchanged_is_taken_on_when_it_comes_up_again) {
    const std::string plaintext = random_bytes(3000);
    seal_to(file(), plaintext, unit::other_hex_key);
    const std::string refused = read_file(file());
    const test_support::run_result first = decrypt(file());
    ASSERT_EQ(first.status, -1);
    ASSERT_NE(first.err.find("bad decrypt"), std::string::npos) << first.err;
    ASSERT_EQ(read_file(file()), refused);

    // The same file (same inode), now sealed with the run's key.
    {
        std::ofstream rewrite(file(), std::ios::binary | std::ios::in | std::ios::out);
        rewrite << test_support::openssl_seal(plaintext, unit::run_hex_key);
    }
    const test_support::run_result second = decrypt(file());
    EXPECT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(read_file(file()) == plaintext);
}

class open_and_map : public decrypt_file {};

TEST_F(open_and_map, maps_the_whole_file_shared_and_hands_it_over) {
    write_file(file(), "0123456789");
    int fd = -1;
    void* map = nullptr;
    struct stat st;
    const test_support::run_result run =
        capture([&] { return open_and_map_file(file().c_str(), &fd, &map, &st); });
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(st.st_size, 10);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(map), 10), "0123456789");
    // Shared and writable: a store reaches the file.
    static_cast<char*>(map)[0] = 'X';
    EXPECT_EQ(munmap(map, 10), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(file()), "X123456789");
}

struct null_case {
    const char* name;
    bool path, fd, map, st; // which arguments are given
};

class open_and_map_null : public open_and_map, public testing::WithParamInterface<null_case> {};

TEST_P(open_and_map_null, null_argument_is_refused_without_opening) {
    write_file(file(), "0123456789abcdef");
    const null_case& c = GetParam();
    int fd = -1;
    void* map = nullptr;
    struct stat st;
    const test_support::run_result run = capture([&] {
        const int descriptors = open_descriptors();
        const int status =
            open_and_map_file(c.path ? file().c_str() : nullptr, c.fd ? &fd : nullptr,
                              c.map ? &map : nullptr, c.st ? &st : nullptr);
        EXPECT_EQ(open_descriptors(), descriptors);
        return status;
    });
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "Invalid input parameters\n");
    EXPECT_EQ(mappings_of(file()), 0);
}

INSTANTIATE_TEST_SUITE_P(arguments, open_and_map_null,
                         testing::Values(null_case{"path", false, true, true, true},
                                         null_case{"descriptor", true, false, true, true},
                                         null_case{"mapping", true, true, false, true},
                                         null_case{"status", true, true, true, false}),
                         test_support::case_name());

} // namespace
