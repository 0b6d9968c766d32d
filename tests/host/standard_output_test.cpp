// What a host tool prints on standard output is its result: when it cannot be written (a full
// disk, a closed descriptor), the tool says so once and exits 1.
#include "tests/support/call_trace.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/elf_files.hpp"
#include "tests/support/seal_support.hpp"
#include "tests/support/text_lines.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>

using namespace test_support;

namespace {
struct output_case {
    const char* name;
    bool seal;             // else unseal-keytables
    std::string arguments; // TABLES, SRC, DEST, SEALED and BUILD stand for their paths
    int status;            // the exit status of a run whose output was written: 1 stays 1
};

void PrintTo(const output_case& c, std::ostream* os) {
    *os << c.name;
}

const output_case output_cases[] = {
    {"seal_sealing", true, "--tables TABLES SRC DEST", 0},
    {"seal_verifying", true, "--verify --tables TABLES SEALED", 0},
    {"seal_verifying_against_a_build", true,
     "--verify --tables TABLES --device-binary BUILD SEALED", 0},
    // More lines of problems than the stream's buffer holds: written, and failed, before the end.
    {"seal_verifying_a_tree_of_many_problems", true, "--verify --tables TABLES SRC", 1},
    {"seal_help", true, "--help", 0},
    {"seal_version", true, "--version", 0},
    {"keytables_check", false, "--check TABLES", 0},
    {"keytables_fingerprint_of", false, "--fingerprint-of BUILD", 0},
    {"keytables_show", false, "--show TABLES", 0},
    {"keytables_new_tables", false, "--new", 0},
    {"keytables_generated_source", false, "--emit-source TABLES -", 0},
    {"keytables_help", false, "--help", 0},
};

std::string substituted(std::string text, const std::map<std::string, std::string>& paths) {
    for (const auto& [name, path] : paths) {
        const size_t at = text.find(name);
        if (at != std::string::npos)
            text.replace(at, name.size(), shell_quote(path));
    }
    return text;
}

class standard_output : public testing::TestWithParam<output_case> {
  protected:
    void SetUp() override {
        write_tree_file(dir_ / "src", "flash.bin", "flash image");
        write_tree_file(dir_ / "src", "setup/check", "#!/bin/sh\n", 0755);
        for (int i = 0; i < 30; ++i)
            write_tree_file(dir_ / "src", "setup/" + std::string(150, 'a') + std::to_string(i),
                            "not sealed");
        ASSERT_EQ(run_seal("--tables " + shell_quote(build_tables()) + " " +
                           shell_quote(dir_ / "src") + " " + shell_quote(dir_ / "sealed"))
                      .status,
                  0);
        write_file(dir_ / "unseal", elf_build_bytes(tables_fingerprint(build_tables())));
    }

    // The tool's run with its standard output redirected as given, with variables set.
    run_result run(const std::string& redirection, const std::string& variables = "") {
        const std::string arguments =
            substituted(GetParam().arguments, {{"TABLES", build_tables()},
                                               {"SRC", dir_ / "src"},
                                               {"DEST", dir_ / ("dest" + std::to_string(runs_++))},
                                               {"SEALED", dir_ / "sealed"},
                                               {"BUILD", dir_ / "unseal"}});
        return run_captured("{ " + variables + (variables.empty() ? "" : " ") +
                            shell_quote(tool()) + " " + arguments + " " + redirection + "; }");
    }

    std::string tool() const { return GetParam().seal ? seal_tool() : keytables_tool(); }

    temp_dir dir_;
    int runs_ = 0;
};

TEST_P(standard_output, that_cannot_be_written_fails_the_run_with_one_line) {
    const std::string program = GetParam().seal ? "seal" : "unseal-keytables";
    const run_result written = run(">&1");
    EXPECT_EQ(written.status, GetParam().status) << written.err;
    EXPECT_NE(written.out, "");
    EXPECT_EQ(written.err.find("cannot write"), std::string::npos) << written.err;
    for (const auto& [redirection, cause] :
         {std::pair<std::string, std::string>{">/dev/full", "No space left on device"},
          {">&-", "Bad file descriptor"}}) {
        const run_result lost = run(redirection);
        EXPECT_EQ(lost.status, 1) << redirection;
        // Said once, and nothing said of output that was lost ("new tables written to
        // standard output").
        EXPECT_EQ(lost.err, program + ": standard output: cannot write: " + cause + "\n")
            << redirection;
    }
}

// Every byte flushed, and then the close fails (as a file system that reports a lost
// write-back at close does): the output is not known to be whole, and the run fails.
TEST_P(standard_output, that_fails_to_close_after_the_flush_fails_the_run) {
    if (std::string(UNSEAL_TEST_FAIL_CALL).empty())
        GTEST_SKIP() << "no preload library for this build's host tools (cross, sanitized or "
                        "static build)";
    const std::string program = GetParam().seal ? "seal" : "unseal-keytables";
    const std::string out = dir_ / "out";
    const std::string trace = dir_ / "trace";
    const run_result written =
        run(">" + shell_quote(out), fail_call_variables(UNSEAL_TEST_FAIL_CALL, tool(), trace));
    ASSERT_EQ(written.status, GetParam().status) << written.err;
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(out.c_str(), resolved), nullptr);
    const long close = use_concerning(read_call_trace(trace), "fclose", resolved);
    ASSERT_NE(close, 0) << "standard output not closed:\n" << read_file(trace);

    const run_result lost =
        run(">" + shell_quote(out), fail_call_variables(UNSEAL_TEST_FAIL_CALL, tool(), trace,
                                                        "fclose:" + std::to_string(close) + ":5"));
    EXPECT_EQ(lost.status, 1);
    // Said once, last. (--new has said "new tables written to standard output" by then: it
    // speaks after the flush, before the close.)
    const std::vector<std::string> said = stream_lines(lost.err);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), program + ": standard output: cannot write: Input/output error");
    EXPECT_EQ(lost.err.find("cannot write"), lost.err.rfind("cannot write")) << lost.err;
    // Everything was written before the close.
    EXPECT_NE(read_file(out), "");
}

INSTANTIATE_TEST_SUITE_P(cases, standard_output, testing::ValuesIn(output_cases), case_name());
} // namespace
