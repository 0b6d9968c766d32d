// unseal-keytables writes its files whole or not at all, for the owner alone.
#include "tests/support/call_trace.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/seal_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

using namespace test_support;

namespace {
const char key_hex[] = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
const char iv_hex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Runs a command line with files limited to limit bytes: a longer write fails with EFBIG, as a
// full disk fails with ENOSPC. Standard error, returned, is a file under the limit too.
run_result run_with_file_limit(const std::string& command_line, rlim_t limit) {
    temp_dir dir;
    const std::string err = dir / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string line = command_line + " 2>&3";
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 3);
        signal(SIGXFSZ, SIG_IGN);
        const rlimit files{limit, limit};
        setrlimit(RLIMIT_FSIZE, &files);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", read_file(err)};
}

struct output_case {
    const char* name;
    std::string arguments; // OUT stands for the output file, TABLES for a tables file
    bool out_exists;       // OUT holds an older file, which must stay as it was
};

void PrintTo(const output_case& c, std::ostream* os) {
    *os << c.name;
}

std::string substituted(std::string text, const std::string& out, const std::string& tables) {
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"OUT", out}, {"TABLES", tables}}) {
        const size_t at = text.find(from);
        if (at != std::string::npos)
            text.replace(at, from.size(), shell_quote(to));
    }
    return text;
}

const output_case output_cases[] = {
    {"new_tables", "--new -o OUT", false},
    {"tables_for_a_key", std::string("--key ") + key_hex + " --iv " + iv_hex + " -o OUT", false},
    {"generated_source", "--emit-source TABLES OUT", false},
    {"generated_source_over_an_older_one", "--emit-source TABLES OUT", true},
};

class keytables_output : public testing::TestWithParam<output_case> {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(out_dir().c_str(), 0755), 0);
        if (GetParam().out_exists)
            write_file(out(), "older contents\n");
    }
    std::string out_dir() const { return dir_ / "out"; }
    std::string out() const { return out_dir() + "/written"; }
    std::string command() const {
        return shell_quote(keytables_tool()) + " " +
               substituted(GetParam().arguments, out(), build_tables());
    }
    temp_dir dir_;
};

TEST_P(keytables_output, a_failed_write_leaves_no_file_and_names_file_and_cause) {
    const auto before = snapshot_tree(out_dir());
    const run_result run = run_with_file_limit(command(), 256);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unseal-keytables: " + out() + ": cannot write: File too large\n");
    EXPECT_TRUE(same_tree(snapshot_tree(out_dir()), before));
}

TEST_P(keytables_output, the_file_is_for_the_owner_alone_whatever_the_umask) {
    const run_result run = run_captured("umask 0; " + command());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode_of(out()), 0600u);
    EXPECT_NE(read_file(out()), "older contents\n");
    // Nothing beside it: the temporary file became it.
    EXPECT_EQ(snapshot_tree(out_dir()).size(), 2u);
}

// The file reaches the disk before its name does: the temporary file is synced before it is
// moved into place, then the directory. A failed sync (an I/O error) is a failed write.
TEST_P(keytables_output, a_failed_sync_is_a_failed_write) {
    if (std::string(UNSEAL_TEST_FAIL_CALL).empty())
        GTEST_SKIP() << "no preload library for this build's host tools (cross, sanitized or "
                        "static build)";
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(out_dir().c_str(), resolved), nullptr);
    const std::string directory = resolved;
    const std::string trace = dir_ / "trace";
    const auto run_failing = [&](const std::string& failing) {
        (void)unlink(trace.c_str());
        return run_captured(
            fail_call_variables(UNSEAL_TEST_FAIL_CALL, keytables_tool(), trace, failing) + " " +
            command());
    };
    const auto before = snapshot_tree(out_dir());
    ASSERT_EQ(run_failing("").status, 0);
    long file_sync = 0;
    for (const call_use& u : read_call_trace(trace))
        if (file_sync == 0 && u.call == "fsync" && u.detail.rfind(directory + "/.written.", 0) == 0)
            file_sync = u.number;
    const long directory_sync = use_concerning(read_call_trace(trace), "fsync", directory);
    ASSERT_NE(file_sync, 0) << "no fsync of the temporary file:\n" << read_file(trace);
    ASSERT_GT(directory_sync, file_sync) << read_file(trace);

    // The tree as it was before the clean run.
    ASSERT_EQ(unlink(out().c_str()), 0);
    if (GetParam().out_exists)
        write_file(out(), "older contents\n");
    const run_result file_failed = run_failing("fsync:" + std::to_string(file_sync) + ":5");
    EXPECT_EQ(file_failed.status, 1);
    EXPECT_EQ(file_failed.err,
              "unseal-keytables: " + out() + ": cannot write: Input/output error\n");
    EXPECT_TRUE(same_tree(snapshot_tree(out_dir()), before));

    const run_result directory_failed =
        run_failing("fsync:" + std::to_string(directory_sync) + ":5");
    EXPECT_EQ(directory_failed.status, 1);
    EXPECT_EQ(directory_failed.err,
              "unseal-keytables: " + out() + ": cannot sync its directory: Input/output error\n");
}

INSTANTIATE_TEST_SUITE_P(cases, keytables_output, testing::ValuesIn(output_cases), case_name());

TEST(keytables_output, new_tables_never_replace_a_file) {
    temp_dir dir;
    write_file(dir / "deployment.tables", "the deployment's key\n");
    const run_result run = run_keytables("--new -o " + shell_quote(dir / "deployment.tables"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unseal-keytables: " + dir / "deployment.tables" +
                           ": not overwritten: File exists\n");
    EXPECT_EQ(read_file(dir / "deployment.tables"), "the deployment's key\n");
    EXPECT_EQ(snapshot_tree(dir.path()).size(), 2u);
}

TEST(keytables_output, a_missing_directory_is_named_with_the_cause) {
    temp_dir dir;
    const run_result run = run_keytables("--new -o " + shell_quote(dir / "none/x.tables"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unseal-keytables: " + dir / "none/x.tables" +
                           ": cannot create a temporary file beside it: No such file or "
                           "directory\n");
}

// A real full disk: a small tmpfs, filled, in a mount namespace of the test's own.
TEST(keytables_output, a_full_disk_leaves_no_file) {
    if (geteuid() != 0 || run_command("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and unshare for a private tmpfs";
    temp_dir dir;
    const std::string disk = dir / "disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    const std::string script = "mount -t tmpfs -o size=16k tmpfs " + shell_quote(disk) + " && " +
                               "(head -c 1M /dev/zero > " + shell_quote(disk + "/filler") +
                               ") 2>/dev/null; " + shell_quote(keytables_tool()) + " --new -o " +
                               shell_quote(disk + "/new.tables") + "; echo status $?; ls -A " +
                               shell_quote(disk);
    const run_result run = run_captured("unshare -m sh -c " + shell_quote(script));
    EXPECT_EQ(run.out, "status 1\nfiller\n");
    EXPECT_EQ(run.err,
              "unseal-keytables: " + disk + "/new.tables: cannot write: No space left on device\n");
}
} // namespace

namespace {
// --new says where the tables went and gives their fingerprint, apart from the tables.
TEST(keytables_output, new_tables_say_where_they_went_and_their_fingerprint) {
    temp_dir dir;
    const std::string tables = dir / "new.tables";
    const run_result to_file = run_keytables("--new -o " + shell_quote(tables));
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out,
              "unseal-keytables: new tables written to " + tables +
                  " (mode 0600); SHA-256 of key and IV: " + tables_fingerprint(tables) + "\n");
    EXPECT_EQ(to_file.err, "");

    const run_result to_stdout = run_keytables(std::string("--key ") + key_hex + " --iv " + iv_hex);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    write_file(dir / "shown.tables", to_stdout.out);
    EXPECT_EQ(to_stdout.err, "unseal-keytables: new tables written to standard output; SHA-256 "
                             "of key and IV: " +
                                 tables_fingerprint(dir / "shown.tables") + "\n");
}
} // namespace

namespace {
// The fingerprint is the SHA-256 of the key's 32 bytes and then the IV's 16, those --show gives:
// a known answer, worked out by sha256sum apart from the crypto library the tools use.
TEST(keytables_output, the_fingerprint_is_the_sha256_of_the_key_then_the_iv) {
    temp_dir dir;
    const std::string given = dir / "given.tables";
    const run_result made = run_keytables(std::string("--key ") + key_hex + " --iv " + iv_hex +
                                          " -o " + shell_quote(given));
    ASSERT_EQ(made.status, 0) << made.err;
    for (const std::string& tables : {given, build_tables()}) {
        const run_result shown = run_keytables("--show " + shell_quote(tables) + " --format shell");
        ASSERT_EQ(shown.status, 0) << shown.err;
        const std::string key = shown.out.substr(4, 64);
        const std::string iv = shown.out.substr(4 + 64 + 4, 32);
        ASSERT_EQ(shown.out, "KEY=" + key + " IV=" + iv + "\n");
        if (tables == given) {
            EXPECT_EQ(key, key_hex);
            EXPECT_EQ(iv, iv_hex);
        }
        write_file(dir / "key-and-iv", bytes_of_hex(key + iv));
        const run_result digest = run_captured("sha256sum < " + shell_quote(dir / "key-and-iv"));
        ASSERT_EQ(digest.status, 0) << digest.err;
        EXPECT_EQ(tables_fingerprint(tables), digest.out.substr(0, 64)) << tables;
    }
    EXPECT_NE(made.out.find("SHA-256 of key and IV: " + tables_fingerprint(given) + "\n"),
              std::string::npos)
        << made.out;
}
} // namespace

namespace {
// A crypto library that computes no SHA-256: its configuration loads the null provider alone.
const char no_digest_configuration[] = "openssl_conf = init\n"
                                       "[init]\n"
                                       "providers = providers\n"
                                       "[providers]\n"
                                       "null = null\n"
                                       "[null]\n"
                                       "activate = 1\n";

struct no_digest_case {
    const char* name;
    bool seal;             // else unseal-keytables
    std::string arguments; // OUT, TABLES and SRC stand for their paths
};

void PrintTo(const no_digest_case& c, std::ostream* os) {
    *os << c.name;
}

const no_digest_case no_digest_cases[] = {
    {"generated_source", false, "--emit-source TABLES OUT"},
    {"generated_source_to_standard_output", false, "--emit-source TABLES -"},
    {"new_tables", false, "--new -o OUT"},
    {"tables_for_a_key", false, std::string("--key ") + key_hex + " --iv " + iv_hex + " -o OUT"},
    {"check", false, "--check TABLES"},
    {"sealing", true, "--tables TABLES SRC OUT"},
    {"verifying", true, "--verify --tables TABLES SRC"},
};

class no_digest : public testing::TestWithParam<no_digest_case> {};

// Without its fingerprint a device build could not be told apart from one of another key, nor a
// sealed tree's key from another: the tool fails before it writes anything, to a file or to
// standard output, and says why.
TEST_P(no_digest, a_fingerprint_that_cannot_be_computed_fails_and_writes_nothing) {
    temp_dir dir;
    write_file(dir / "openssl.cnf", no_digest_configuration);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    write_tree_file(dir / "src", "flash.bin", "image");
    write_tree_file(dir / "src", "setup/run", "#!/bin/sh\n");
    std::string arguments = substituted(GetParam().arguments, dir / "out/written", build_tables());
    const size_t src = arguments.find("SRC");
    if (src != std::string::npos)
        arguments.replace(src, 3, shell_quote(dir / "src"));
    const run_result run = run_captured(
        "OPENSSL_CONF=" + shell_quote(dir / "openssl.cnf") + " " +
        shell_quote(GetParam().seal ? seal_tool() : keytables_tool()) + " " + arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string(GetParam().seal ? "seal" : "unseal-keytables") +
                           ": cannot compute the SHA-256 fingerprint of the key\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot_tree(dir / "out").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(cases, no_digest, testing::ValuesIn(no_digest_cases), case_name());
} // namespace
