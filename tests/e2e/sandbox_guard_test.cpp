// The sandbox itself: while unseal runs, nothing of the host can be written, and a sandbox that
// could not make the host read-only refuses to run it at all.
#include "tests/support/sandbox_case.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace e2e {
namespace {

using sandbox_guard = sandbox_test;

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Where a run gone astray would write first: the top, the folder the cases live in, the
// overlays, the namespace's own /dev.
std::vector<std::string> host_places(const sandbox_case& c) {
    const std::string cases = std::filesystem::path(c.outside("x")).parent_path().parent_path();
    return {"/", cases, "/etc", "/etc/init.d", "/usr/bin", "/dev"};
}

TEST_F(sandbox_guard, nothing_run_inside_can_write_the_host) {
    sandbox_case c;
    std::string body = "for dir in";
    for (const std::string& place : host_places(c))
        body += " " + shell_quote(place);
    body += "; do\n"
            "    if (: > \"$dir/unseal-sandbox-escape\") 2>/dev/null; then\n"
            "        echo \"wrote $dir\" >> \"$UNSEAL_TEST_RECORD\"\n"
            "    else\n"
            "        echo \"refused $dir\" >> \"$UNSEAL_TEST_RECORD\"\n"
            "    fi\n"
            "done\n";
    c.script("setup/check", body);
    c.script("setup/patch", "echo patch >> \"$UNSEAL_TEST_RECORD\"\n");

    const sandbox_run r = c.run();

    std::string expected;
    for (const std::string& place : host_places(c)) {
        expected += "refused " + place + "\n";
        EXPECT_FALSE(exists(place + "/unseal-sandbox-escape")) << place;
    }
    EXPECT_EQ(r.record, expected + "patch\n");
    EXPECT_EQ(r.status, 0);
}

// A copy of the sandbox's scripts, laid out as in the tree with the device's facts they read,
// run on an empty case with a stand-in for unseal that leaves a mark in the case, where it can
// be written.
struct sandbox_copy {
    temp_dir dir;
    const std::string scripts = dir / "tests/e2e";
    const std::string helper = scripts + "/read_only_host.sh";
    const std::string case_dir = dir / "case";
    const std::string mark = case_dir + "/unseal-ran";
    const std::string log = dir / "log";

    sandbox_copy() {
        const std::string sandbox_dir = std::filesystem::path(UNSEAL_TEST_SANDBOX).parent_path();
        const std::string facts = "host/preflight/guest/device-facts.sh";
        std::filesystem::create_directories(scripts);
        std::filesystem::create_directories(std::filesystem::path(dir / facts).parent_path());
        for (const char* script : {"sandbox.sh", "read_only_host.sh"})
            std::filesystem::copy_file(sandbox_dir + "/" + script, scripts + "/" + script);
        std::filesystem::copy_file(sandbox_dir + "/../../" + facts, dir / facts);
        test_support::write_file(dir / "unseal", "#!/bin/sh\n: > " + shell_quote(mark) + "\n");
        EXPECT_EQ(chmod((dir / "unseal").c_str(), 0755), 0);
        EXPECT_EQ(mkdir(case_dir.c_str(), 0755), 0);
    }

    // The sandbox's exit status; its output is in log.
    int run(const std::string& environment = "") const {
        return run_command(environment + " " + shell_quote(scripts + "/sandbox.sh") + " " +
                           shell_quote(case_dir) + " " + shell_quote(dir / "unseal") + " > " +
                           shell_quote(log) + " 2>&1");
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

const char refusal[] = "sandbox: refusing to run unseal while the host can be written";

// The read-only step taken out, as a regression would take it out.
TEST_F(sandbox_guard, refuses_to_run_unseal_while_the_host_can_be_written) {
    sandbox_copy copy;
    const std::string sandbox_dir = std::filesystem::path(UNSEAL_TEST_SANDBOX).parent_path();
    ASSERT_EQ(run_command(shell_quote(sandbox_dir + "/../support/take_out_read_only_step.sh") +
                          " " + shell_quote(copy.helper)),
              0);
    ASSERT_NE(read_file(copy.helper), read_file(sandbox_dir + "/read_only_host.sh"))
        << "the read-only step was not found";

    const int status = copy.run();

    const std::string log = read_file(copy.log);
    EXPECT_EQ(status, 125) << log;
    EXPECT_TRUE(contains(log, refusal)) << log;
    // Why: the top is named with the options that make it writable.
    EXPECT_TRUE(contains(log, "sandbox: the host's / is still writable: /proc/self/mountinfo "
                              "gives its mount (ID "))
        << log;
    EXPECT_FALSE(exists(copy.mark)) << "unseal was run";
    EXPECT_FALSE(exists(copy.case_dir + "/out/status"));
}

// A mount that cannot be made read-only: mount(8) refuses to remount /proc (the namespace's own,
// always mounted writable) read-only the first few times it is asked to, as a mount the kernel
// refuses to change would.
struct stubborn_mount_case {
    std::string name;
    int refusals;        // how many times the remount of /proc fails
    int expected_status; // of the sandbox
    bool expected_run;   // whether the stand-in unseal ran
};

using stubborn_mount = sandbox_table_test<stubborn_mount_case>;

TEST_P(stubborn_mount, is_tried_again_once_and_the_refusal_says_why) {
    const stubborn_mount_case& param = GetParam();
    sandbox_copy copy;
    const std::string tries = copy.case_dir + "/remount-tries";
    const std::string bin = copy.dir / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    // The case folder stays writable throughout: the count of tries is kept there.
    test_support::write_file(bin + "/mount",
                             "#!/bin/sh\n"
                             "if [ \"$*\" = \"-o remount,bind,ro /proc\" ]; then\n"
                             "    tries=$(($(cat " +
                                 shell_quote(tries) +
                                 " 2>/dev/null || echo 0) + 1))\n"
                                 "    echo \"$tries\" > " +
                                 shell_quote(tries) +
                                 "\n"
                                 "    if [ \"$tries\" -le " +
                                 std::to_string(param.refusals) +
                                 " ]; then\n"
                                 "        echo 'mount: /proc: permission denied.' >&2\n"
                                 "        exit 32\n"
                                 "    fi\n"
                                 "fi\n"
                                 "PATH=${PATH#*:} exec mount \"$@\"\n");
    ASSERT_EQ(chmod((bin + "/mount").c_str(), 0755), 0);

    const int status = copy.run("PATH=" + shell_quote(bin) + ":\"$PATH\"");

    const std::string log = read_file(copy.log);
    EXPECT_EQ(status, param.expected_status) << log;
    EXPECT_EQ(read_file(tries), "2\n") << "the remount of /proc was not tried exactly twice";
    EXPECT_EQ(exists(copy.mark), param.expected_run) << log;
    if (param.expected_run) {
        EXPECT_EQ(read_file(copy.case_dir + "/out/status"), "0\n");
        EXPECT_FALSE(contains(log, "sandbox:")) << log;
    } else {
        EXPECT_TRUE(contains(log, refusal)) << log;
        EXPECT_EQ(occurrences(log, "is still writable"), 1u) << log;
        EXPECT_TRUE(contains(log, "sandbox: the host's /proc is still writable: "
                                  "/proc/self/mountinfo gives its mount (ID "))
            << log;
        EXPECT_TRUE(contains(log, "the options rw")) << log;
        EXPECT_TRUE(contains(log, "sandbox: mount -o remount,bind,ro /proc, tried 2 times, said "
                                  "status 32: mount: /proc: permission denied.\n"))
            << log;
        EXPECT_FALSE(exists(copy.case_dir + "/out/status"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    sandbox, stubborn_mount,
    ::testing::Values(stubborn_mount_case{"refused_twice_is_refused_with_status_125", 2, 125,
                                          false},
                      stubborn_mount_case{"refused_once_then_remounted_runs_unseal", 1, 0, true}),
    case_name());

} // namespace
} // namespace e2e
