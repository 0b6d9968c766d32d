// seal interrupted while it writes a large file: what it wrote goes, DEST is as it was, and seal
// dies of the signal it got. Killed, it leaves its work area, which the next run into the same
// DEST removes; a running seal's work area, and anything else, it leaves alone.
#include "host/seal/work_area.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/seal_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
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

// A staging area in src whose setup/large, sparse, takes long to seal: 1.5 GiB, far more than a
// test lets seal write.
void write_slow_area(const std::string& src) {
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/large", "");
    if (truncate((src + "/setup/large").c_str(), 3LL << 29) != 0)
        throw std::runtime_error("truncate failed");
}

// Starts seal on src into dest, its standard error into err, and returns once it writes a
// large file below out (past its first MiB).
pid_t start_seal_writing(const std::string& src, const std::string& dest, const std::string& out,
                         const std::string& err) {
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
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (largest_file(out) < (1 << 20) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GE(largest_file(out), 1 << 20) << "the large file was never seen being written";
    return pid;
}

class seal_interrupted : public testing::TestWithParam<interrupt_case> {};

TEST_P(seal_interrupted, while_writing_a_large_file_leaves_dest_as_it_was) {
    temp_dir dir;
    const std::string src = dir / "src";
    const std::string out = dir / "out";
    write_slow_area(src);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    const std::string dest = out + "/dest";
    if (GetParam().dest_exists) {
        ASSERT_EQ(mkdir(dest.c_str(), 0750), 0);
    }
    const auto before = snapshot_tree(out);

    const std::string err = dir / "err";
    const pid_t pid = start_seal_writing(src, dest, out, err);
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << status;
    EXPECT_NE(read_file(err).find("seal: " + dest + ": interrupted by "), std::string::npos)
        << read_file(err);
    EXPECT_TRUE(same_tree(snapshot_tree(out), before));
}

INSTANTIATE_TEST_SUITE_P(cases, seal_interrupted, testing::ValuesIn(interrupt_cases), case_name());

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
// The hidden names in dir: the work areas seal left there, if any.
std::vector<std::string> hidden_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : directory_names(dir))
        if (name[0] == '.')
            names.push_back(name);
    return names;
}

std::string removed_line(const std::string& area) {
    return "seal: " + area +
           ": removed: the work area of an earlier run of seal, which did not "
           "finish\n";
}

std::string seal_arguments(const std::string& src, const std::string& dest) {
    return "--tables " + shell_quote(build_tables()) + " " + shell_quote(src) + " " +
           shell_quote(dest);
}

class seal_killed : public testing::TestWithParam<bool> {};

TEST_P(seal_killed, the_next_run_removes_the_work_area_left_and_says_so) {
    const bool dest_exists = GetParam();
    temp_dir dir;
    const std::string src = dir / "src";
    const std::string out = dir / "out";
    const std::string dest = out + "/dest";
    write_slow_area(src);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    if (dest_exists) {
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    }
    const pid_t pid = start_seal_writing(src, dest, out, dir / "err");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    const std::string place = dest_exists ? dest : out;
    const std::vector<std::string> left = hidden_names(place);
    ASSERT_EQ(left.size(), 1u);
    const std::string area = place + "/" + left[0];
    // Removed as links and directories, whatever their modes: nothing they lead to goes with them.
    write_tree_file(dir / "host", "kept", "a file of the build host");
    ASSERT_EQ(symlink((dir / "host").c_str(), (area + "/setup/to_host").c_str()), 0);
    write_tree_file(area, "setup/locked/inside", "written");
    ASSERT_EQ(chmod((area + "/setup/locked").c_str(), 0500), 0);
    ASSERT_EQ(unlink((src + "/setup/large").c_str()), 0); // a quick run now

    const run_result run = run_seal(seal_arguments(src, dest));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, removed_line(area));
    EXPECT_EQ(hidden_names(place), std::vector<std::string>());
    EXPECT_EQ(read_file(dest + "/setup/check"), openssl_seal("#!/bin/sh\n"));
    EXPECT_EQ(read_file(dir / "host/kept"), "a file of the build host");
}

INSTANTIATE_TEST_SUITE_P(cases, seal_killed, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "empty_dest" : "new_dest");
                         });

// A second seal into the same DEST while the first still writes: the first's work area stays.
TEST(seal_work_areas, a_running_seals_work_area_is_left_alone) {
    for (const bool dest_exists : {false, true}) {
        temp_dir dir;
        const std::string out = dir / "out";
        const std::string dest = out + "/dest";
        write_slow_area(dir / "slow");
        write_tree_file(dir / "quick", "flash.bin", "flash image");
        write_tree_file(dir / "quick", "setup/check", "#!/bin/sh\n", 0755);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        if (dest_exists) {
            ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        }
        const pid_t first = start_seal_writing(dir / "slow", dest, out, dir / "err");
        const std::string place = dest_exists ? dest : out;
        const std::vector<std::string> area = hidden_names(place);

        const run_result second = run_seal(seal_arguments(dir / "quick", dest));
        EXPECT_EQ(hidden_names(place), area) << dest_exists;
        EXPECT_EQ(area.size(), 1u) << dest_exists;
        if (dest_exists) {
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.err, "seal: " + dest + ": exists and is not empty\n");
        } else {
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_EQ(second.err, "");
        }
        ASSERT_EQ(kill(first, SIGTERM), 0);
        ASSERT_EQ(waitpid(first, nullptr, 0), first);
    }
}

// Hidden directories that look like a work area but are not one seal left: kept, and an empty
// DEST that holds one is not empty.
struct lookalike_case {
    const char* name;
    const char* suffix; // after ".seal-" (inside DEST) or ".dest.seal-" (beside it)
    std::function<void(const std::string& area)> fill;
    bool removed;
};

void PrintTo(const lookalike_case& c, std::ostream* os) {
    *os << c.name;
}

void write_marker(const std::string& area, const std::string& text) {
    write_file(area + "/" + work_area_marker, text);
}

const lookalike_case lookalike_cases[] = {
    {"a_work_area_left", "Ab12Cd",
     [](const std::string& a) { write_marker(a, work_area_marker_text); }, true},
    {"no_marker", "Ab12Cd", [](const std::string&) {}, false},
    {"marker_of_another_text", "Ab12Cd",
     [](const std::string& a) { write_marker(a, "my own notes\n"); }, false},
    {"marker_is_a_link", "Ab12Cd",
     [](const std::string& a) {
         write_file(a + "/text", work_area_marker_text);
         if (symlink("text", (a + "/" + work_area_marker).c_str()) != 0)
             throw std::runtime_error("symlink failed");
     },
     false},
    {"name_of_another_length", "Ab12C",
     [](const std::string& a) { write_marker(a, work_area_marker_text); }, false},
    {"name_not_of_mkdtemp", "Ab-2Cd",
     [](const std::string& a) { write_marker(a, work_area_marker_text); }, false},
};

class seal_lookalike : public testing::TestWithParam<lookalike_case> {};

TEST_P(seal_lookalike, only_a_work_area_seal_left_is_removed) {
    for (const bool dest_exists : {false, true}) {
        temp_dir dir;
        write_tree_file(dir / "src", "flash.bin", "flash image");
        write_tree_file(dir / "src", "setup/check", "#!/bin/sh\n", 0755);
        const std::string dest = dir / "out/dest";
        const std::string relative =
            std::string(dest_exists ? "out/dest/.seal-" : "out/.dest.seal-") + GetParam().suffix;
        const std::string area = dir / relative;
        write_tree_file(dir.path(), relative + "/setup/check", "half written");
        GetParam().fill(area);
        const auto before = snapshot_tree(dir / "out");
        const auto area_before = snapshot_tree(area);

        const run_result run = run_seal(seal_arguments(dir / "src", dest));
        if (GetParam().removed) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, removed_line(area));
            EXPECT_EQ(access(area.c_str(), F_OK), -1) << area;
            continue;
        }
        EXPECT_TRUE(same_tree(snapshot_tree(area), area_before)) << dest_exists;
        if (dest_exists) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "seal: " + dest + ": exists and is not empty\n");
            EXPECT_TRUE(same_tree(snapshot_tree(dir / "out"), before));
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(cases, seal_lookalike, testing::ValuesIn(lookalike_cases), case_name());
} // namespace
