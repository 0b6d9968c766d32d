// seal interrupted while it writes a large file: what it wrote goes, DEST is as it was, and seal
// dies of the signal it got.
#include "tests/support/seal_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace test_support;

namespace {
struct interrupt_case {
    const char* name;
    int signal;
    bool dest_exists; // an empty DEST made beforehand, else DEST does not exist
};

const interrupt_case interrupt_cases[] = {
    {"sigint_new_dest", SIGINT, false},
    {"sigint_empty_dest", SIGINT, true},
    {"sigterm_new_dest", SIGTERM, false},
    {"sighup_empty_dest", SIGHUP, true},
};

// The size of the largest file below top, the files in hidden directories included; -1 for
// none. The tree changes while seal writes it: a walk cut short by that counts what it saw.
long long largest_file(const std::string& top) {
    long long largest = -1;
    try {
        walk_tree(top, [&](const std::string&, const struct stat& st) {
            if (!S_ISDIR(st.st_mode))
                largest = std::max(largest, static_cast<long long>(st.st_size));
        });
    } catch (const std::runtime_error&) {
    }
    return largest;
}

class seal_interrupted : public testing::TestWithParam<interrupt_case> {};

TEST_P(seal_interrupted, while_writing_a_large_file_leaves_dest_as_it_was) {
    temp_dir dir;
    const std::string src = dir / "src";
    const std::string out = dir / "out";
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    // Sparse, so cheap to make; sealing it writes 1.5 GiB, far more than the test lets it.
    write_tree_file(src, "setup/large", "");
    ASSERT_EQ(truncate((src + "/setup/large").c_str(), 3LL << 29), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string dest = out + "/dest";
    if (GetParam().dest_exists) {
        ASSERT_EQ(mkdir(dest.c_str(), 0750), 0);
    }
    const auto before = snapshot_tree(out);

    const std::string err = dir / "err";
    const std::string tool = seal_tool();
    const std::string tables = build_tables();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        execl(tool.c_str(), tool.c_str(), "--tables", tables.c_str(), src.c_str(), dest.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Signalled once the large file is being written: past the first MiB of it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (largest_file(out) < (1 << 20) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(largest_file(out), 1 << 20) << "the large file was never seen being written";
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << status;
    EXPECT_NE(read_file(err).find("seal: " + dest + ": interrupted by "), std::string::npos)
        << read_file(err);
    EXPECT_TRUE(same_tree(snapshot_tree(out), before));
}

INSTANTIATE_TEST_SUITE_P(cases, seal_interrupted, testing::ValuesIn(interrupt_cases),
                         [](const testing::TestParamInfo<interrupt_case>& info) {
                             return std::string(info.param.name);
                         });

// A DEST given with a trailing slash is the directory it names, new or empty.
TEST(seal_destination, trailing_slash_is_accepted) {
    for (const bool exists : {false, true}) {
        temp_dir dir;
        const std::string src = dir / "src";
        write_tree_file(src, "flash.bin", "flash image");
        write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
        if (exists) {
            ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
        }
        const run_result run = run_seal("--tables " + shell_quote(build_tables()) + " " +
                                        shell_quote(src + "/") + " " + shell_quote(dir / "dest/"));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(read_file(dir / "dest/setup/check"), openssl_seal("#!/bin/sh\n")) << exists;
        // Nothing else beside it: no temporary directory left.
        EXPECT_EQ(snapshot_tree(dir.path()).size(), snapshot_tree(src).size() * 2 + 1) << exists;
    }
}
} // namespace
