// The guide's pipeline examples, docs/examples/gitlab-ci.yml and github-actions.yml: YAML that
// yamllint passes, a job that checks the package before the drilled preflight and keeps its
// JUnit report, and the job's shell lines run where they can run here, against a package sealed
// with the openssl command line: the check passes for the build's key and stops the job for
// another.
#include "test_support.hpp"

#include "tests/support/run_result.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace test_support;

namespace {
const std::string source_dir = UNSEAL_TEST_SOURCE_DIR;
const std::string build_dir = UNSEAL_TEST_BUILD_DIR;
const std::string build_tables = UNSEAL_TEST_BUILD_TABLES; // the key build/unseal carries

// A line of a job that does not run here, and why.
struct not_here {
    const char* start;
    const char* why;
};
const not_here not_run_here[] = {
    {"dpkg --add-architecture ", "it changes the host's package system"},
    {"apt-get ", "it installs packages on the host, which a test never changes"},
    {"unseal-preflight ",
     "it boots the emulated device with the deployment's static ARM build, fetching the guest "
     "with apt-get download, for minutes"},
};

struct job {
    std::string name;
    std::vector<std::string> lines; // shell commands, a line continued with "\" joined
    std::string report;             // where the JUnit report is kept, or ""
};

// A script's commands: continuation lines joined, blank and comment lines left out.
std::vector<std::string> commands_of(const std::string& script) {
    std::vector<std::string> commands;
    std::istringstream lines(script);
    std::string command;
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        line = start == std::string::npos ? "" : line.substr(start);
        const bool goes_on = !line.empty() && line.back() == '\\';
        command += goes_on ? line.substr(0, line.size() - 1) : line;
        if (goes_on)
            continue;
        if (!command.empty() && command[0] != '#')
            commands.push_back(command);
        command.clear();
    }
    return commands;
}

// The jobs of the CI file at path, as tests/docs/pipeline_jobs.py reads them.
std::vector<job> jobs_of(const std::string& path) {
    const run_result read = run_captured(shell_quote(source_dir + "/tests/docs/pipeline_jobs.py") +
                                         " " + shell_quote(path));
    EXPECT_EQ(read.status, 0) << read.err;
    std::vector<job> jobs;
    std::istringstream lines(read.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, name, value;
        words >> kind >> name >> value;
        if (kind == "job")
            jobs.push_back({name, {}, ""});
        else if (jobs.empty() || jobs.back().name != name)
            ADD_FAILURE() << "a line of no job: " << line;
        else if (kind == "shell")
            for (const std::string& command : commands_of(bytes_of_hex(value)))
                jobs.back().lines.push_back(command);
        else
            jobs.back().report = value;
    }
    return jobs;
}

const char* why_not_here(const std::string& command) {
    for (const not_here& entry : not_run_here)
        if (command.rfind(entry.start, 0) == 0)
            return entry.why;
    return nullptr;
}

struct pipeline {
    const char* name;
    const char* path; // below docs/examples
};

class doc_pipeline_examples : public testing::TestWithParam<pipeline> {
  protected:
    std::string path() const { return source_dir + "/docs/examples/" + GetParam().path; }
};

TEST_P(doc_pipeline_examples, pass_yamllint) {
    const run_result lint = run_captured("yamllint --strict -d default " + shell_quote(path()));
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

TEST_P(doc_pipeline_examples, check_the_package_then_drill_and_keep_the_junit_report) {
    const std::vector<job> jobs = jobs_of(path());
    ASSERT_EQ(jobs.size(), 1u);
    const job& preflight = jobs[0];
    size_t verify = preflight.lines.size(), drill = preflight.lines.size();
    for (size_t i = 0; i < preflight.lines.size(); ++i) {
        const std::string& line = preflight.lines[i];
        if (line.rfind("seal --verify ", 0) == 0 && line.find("--device-binary ") != line.npos)
            verify = i;
        if (line.rfind("unseal-preflight ", 0) == 0 && line.find(" --drill ") != line.npos &&
            line.find(" --report-junit report.xml ") != line.npos)
            drill = i;
    }
    ASSERT_LT(verify, preflight.lines.size()) << "no seal --verify --device-binary";
    ASSERT_LT(drill, preflight.lines.size()) << "no unseal-preflight --drill --report-junit";
    EXPECT_LT(verify, drill);
    EXPECT_EQ(preflight.report, "report.xml");
}

// A sealed package as the openssl command line makes it under key: flash.bin with its trailer,
// and the two scripts.
void openssl_package(const std::string& dir, const hex_key& key) {
    make_directories(dir + "/setup");
    write_file(dir + "/flash.bin", openssl_seal(std::string(100, 'F'), key) + std::string(8, '\0'));
    write_file(dir + "/setup/check", openssl_seal("#!/bin/sh\nexit 0\n", key));
    write_file(dir + "/setup/patch", openssl_seal("#!/bin/sh\nexit 0\n", key));
}

// The job's lines that run here, in a bash that stops at the first failing one as CI's does,
// with the variables CI would give: the tables as a file (GitLab's variable of type File) and
// as a secret's text (GitHub's), the device build this build's, which carries the build's key.
run_result run_here(const std::vector<std::string>& lines, const std::string& work,
                    const std::string& tables) {
    std::string script = "set -e -o pipefail\n";
    for (const std::string& line : lines)
        script += line + "\n";
    write_file(work + "/job.sh", script);
    make_directories(work + "/runner-temp");
    return run_captured(
        "cd " + shell_quote(work) +
        " && env PATH=" + shell_quote(build_dir + ":" + getenv("PATH")) +
        " DEVICE_BINARY=" + shell_quote(build_dir + "/unseal") +
        " DEPLOYMENT_TABLES=" + shell_quote(tables) + " TABLES=" + shell_quote(read_file(tables)) +
        " RUNNER_TEMP=" + shell_quote(work + "/runner-temp") + " bash --noprofile --norc job.sh");
}

TEST_P(doc_pipeline_examples, run_their_lines_that_can_run_here) {
    const std::vector<job> jobs = jobs_of(path());
    ASSERT_EQ(jobs.size(), 1u);
    std::vector<std::string> here;
    for (const std::string& line : jobs[0].lines) {
        if (const char* why = why_not_here(line))
            std::cout << GetParam().path << ": not run here: " << line << ": " << why << "\n";
        else
            here.push_back(line);
    }
    ASSERT_FALSE(here.empty());
    temp_dir dir;
    openssl_package(dir / "sealed", build_key());
    const run_result passed = run_here(here, dir.path(), build_tables);
    EXPECT_EQ(passed.status, 0) << passed.out << passed.err;
    EXPECT_NE(passed.out.find("sealed: verified 3 sealed files"), std::string::npos) << passed.out;
    EXPECT_NE(passed.out.find("carries the key of these tables"), std::string::npos) << passed.out;

    // Under another key (one digit away, so the same every run) the check fails, and the job
    // stops before the preflight.
    std::string other = build_key().key;
    other.back() = other.back() == '0' ? '1' : '0';
    ASSERT_EQ(run_command(shell_quote(build_dir + "/unseal-keytables") + " --key " + other +
                          " --iv " + build_key().iv + " -o " + shell_quote(dir / "other.tables") +
                          " > /dev/null"),
              0);
    const run_result stopped = run_here(here, dir.path(), dir / "other.tables");
    EXPECT_NE(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_NE((stopped.out + stopped.err).find("sealed: none of the 3 sealed files verifies"),
              std::string::npos)
        << stopped.out << stopped.err;
}

INSTANTIATE_TEST_SUITE_P(ci, doc_pipeline_examples,
                         testing::Values(pipeline{"gitlab_ci", "gitlab-ci.yml"},
                                         pipeline{"github_actions", "github-actions.yml"}),
                         [](const testing::TestParamInfo<pipeline>& info) {
                             return std::string(info.param.name);
                         });
} // namespace
