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

// The read-only step taken out, as a regression would take it out.
TEST_F(sandbox_guard, refuses_to_run_unseal_while_the_host_can_be_written) {
    temp_dir copy;
    const std::string sandbox_dir = std::filesystem::path(UNSEAL_TEST_SANDBOX).parent_path();
    for (const char* script : {"sandbox.sh", "read_only_host.sh"})
        std::filesystem::copy_file(sandbox_dir + "/" + script, copy / script);
    const std::string helper = copy / "read_only_host.sh";
    ASSERT_EQ(run_command(shell_quote(sandbox_dir + "/../support/take_out_read_only_step.sh") +
                          " " + shell_quote(helper)),
              0);
    ASSERT_NE(read_file(helper), read_file(sandbox_dir + "/read_only_host.sh"))
        << "the read-only step was not found";
    // A stand-in for unseal that leaves a mark where the case can see it.
    const std::string mark = copy / "unseal-ran";
    test_support::write_file(copy / "unseal", "#!/bin/sh\n: > " + shell_quote(mark) + "\n");
    ASSERT_EQ(chmod((copy / "unseal").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((copy / "case").c_str(), 0755), 0);

    const std::string log = copy / "log";
    const int status =
        run_command(shell_quote(copy / "sandbox.sh") + " " + shell_quote(copy / "case") + " " +
                    shell_quote(copy / "unseal") + " > " + shell_quote(log) + " 2>&1");

    EXPECT_EQ(status, 125) << read_file(log);
    EXPECT_NE(read_file(log).find("sandbox: refusing to run unseal while the host can be written"),
              std::string::npos)
        << read_file(log);
    EXPECT_FALSE(exists(mark)) << "unseal was run";
    EXPECT_FALSE(exists(copy / "case/out/status"));
}

} // namespace
} // namespace e2e
