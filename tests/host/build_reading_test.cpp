// The build a user names to unseal-keytables --fingerprint-of or seal --verify --device-binary:
// only a regular file no larger than a build could be is read, and of it only its headers and
// its note, so memory stays small whatever the file. Each tool runs with its address space
// limited far below the largest file read here.
#include "host/tables/elf_file.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/elf_files.hpp"
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

using namespace test_support;

namespace {
constexpr long long gib = 1LL << 30;

// A device build's fingerprint note at the start of a file of size bytes, sparse beyond it.
std::string write_build(const temp_dir& dir, long long size) {
    const std::string path = dir / "unseal";
    write_file(path, elf_build_bytes(tables_fingerprint(build_tables())));
    if (truncate(path.c_str(), size) != 0)
        throw std::runtime_error("truncate failed");
    return path;
}

struct build_case {
    const char* name;
    std::function<std::string(const temp_dir& dir)> make; // the path given
    const char* refusal; // after "PATH: "; null when the fingerprint is read
};

void PrintTo(const build_case& c, std::ostream* os) {
    *os << c.name;
}

const char not_regular[] = "not a regular file, so not a build of unseal";

const build_case build_cases[] = {
    {"dev_zero", [](const temp_dir&) { return std::string("/dev/zero"); }, not_regular},
    {"fifo",
     [](const temp_dir& dir) {
         if (mkfifo((dir / "fifo").c_str(), 0644) != 0)
             throw std::runtime_error("mkfifo failed");
         return dir / "fifo";
     },
     not_regular},
    {"directory", [](const temp_dir& dir) { return dir.path(); }, not_regular},
    {"file_of_one_gib", [](const temp_dir& dir) { return write_build(dir, gib); },
     "1073741824 bytes, larger than any build of unseal could be (256 MiB)"},
    {"file_a_byte_over_the_largest_build",
     [](const temp_dir& dir) { return write_build(dir, largest_build + 1); },
     "268435457 bytes, larger than any build of unseal could be (256 MiB)"},
    {"largest_build", [](const temp_dir& dir) { return write_build(dir, largest_build); }, nullptr},
    {"small_build", [](const temp_dir& dir) { return write_build(dir, 4096); }, nullptr},
    {"not_an_elf_file",
     [](const temp_dir& dir) {
         write_file(dir / "script", "#!/bin/sh\n");
         return dir / "script";
     },
     "not an ELF file"},
};

// A command line run with at most 128 MiB of address space, and ended should it wait for more
// than a minute (a FIFO's writer that never comes). AddressSanitizer reserves terabytes of
// shadow address space at start, so its builds run without the bound: the memory itself is
// then ASan's to watch.
#if defined(__SANITIZE_ADDRESS__)
const std::string address_space_bound;
#else
const std::string address_space_bound = "ulimit -v 131072; ";
#endif
run_result run_bounded(const std::string& command_line) {
    return run_captured(address_space_bound + "exec timeout 60 " + command_line);
}

class build_reading : public testing::TestWithParam<build_case> {};

TEST_P(build_reading, fingerprint_of_reads_only_a_build_within_bounds) {
    temp_dir dir;
    const std::string path = GetParam().make(dir);
    const run_result run =
        run_bounded(shell_quote(keytables_tool()) + " --fingerprint-of " + shell_quote(path));
    if (GetParam().refusal == nullptr) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out,
                  path + ": SHA-256 of key and IV: " + tables_fingerprint(build_tables()) + "\n");
        EXPECT_EQ(run.err, "");
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unseal-keytables: " + path + ": " + GetParam().refusal + "\n");
}

TEST_P(build_reading, seal_verify_reads_only_a_build_within_bounds) {
    temp_dir dir;
    write_tree_file(dir / "src", "flash.bin", "flash image");
    write_tree_file(dir / "src", "setup/check", "#!/bin/sh\n", 0755);
    ASSERT_EQ(run_seal("--tables " + shell_quote(build_tables()) + " " + shell_quote(dir / "src") +
                       " " + shell_quote(dir / "sealed"))
                  .status,
              0);
    const std::string path = GetParam().make(dir);
    const run_result run =
        run_bounded(shell_quote(seal_tool()) + " --verify --tables " + shell_quote(build_tables()) +
                    " --device-binary " + shell_quote(path) + " " + shell_quote(dir / "sealed"));
    if (GetParam().refusal == nullptr) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(": " + path + " carries the key of these tables"), std::string::npos)
            << run.out;
        return;
    }
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "seal: " + path + ": " + GetParam().refusal + "\n");
}

INSTANTIATE_TEST_SUITE_P(cases, build_reading, testing::ValuesIn(build_cases), case_name());
} // namespace
