// Every command block of the README and of the host-tools guide, run as written against the
// example inputs of docs/examples/, in a directory that stands for the top of the tree (its
// build/ is this build, its keys/ and docs/ the tree's); the output must be what the text shows.
#include "doc_blocks.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

using namespace doc_examples;
using namespace test_support;

namespace {
const std::string source_dir = UNSEAL_TEST_SOURCE_DIR;
const std::string build_dir = UNSEAL_TEST_BUILD_DIR;

// Links to this build and to the tree's keys and documents; for a document that does not copy
// the examples itself, a fresh copy of them.
void prepare_work_dir(const std::string& work, bool with_examples) {
    if (with_examples) {
        ASSERT_EQ(run_command("cp -R " + shell_quote(source_dir + "/docs/examples/.") + " " +
                              shell_quote(work)),
                  0);
    }
    for (const char* name : {"keys", "docs"})
        ASSERT_EQ(symlink((source_dir + "/" + name).c_str(), (work + "/" + name).c_str()), 0);
    ASSERT_EQ(symlink(build_dir.c_str(), (work + "/build").c_str()), 0);
}

std::string joined(const std::vector<int>& numbers) {
    std::string text;
    for (int number : numbers)
        text += (text.empty() ? "" : ", ") + std::to_string(number);
    return text;
}

std::vector<std::string> run_document_text(const std::string& markdown, const std::string& name,
                                           doc_blocks* blocks, bool with_examples = true) {
    *blocks = parse_document(markdown);
    temp_dir dir;
    prepare_work_dir(dir.path(), with_examples);
    const std::vector<command_result> results =
        run_session(blocks->commands, dir.path(), build_dir);
    std::cout << name << ": ran " << blocks->commands.size() << " commands in "
              << blocks->blocks_run << " blocks; skipped " << blocks->skipped_lines.size()
              << " blocks marked not-run"
              << (blocks->skipped_lines.empty() ? ""
                                                : " (lines " + joined(blocks->skipped_lines) + ")")
              << "\n";
    return departures(blocks->commands, results, dir.path());
}
} // namespace

struct document {
    const char* test_name;
    const char* path;
    bool copies_examples; // its commands copy docs/examples/ themselves
};

class documented_examples : public testing::TestWithParam<document> {};

TEST_P(documented_examples, every_command_block_runs_as_shown) {
    const std::string name = GetParam().path;
    const std::string markdown = read_file(source_dir + "/" + name);
    ASSERT_FALSE(markdown.empty()) << name;
    doc_blocks blocks;
    const std::vector<std::string> found =
        run_document_text(markdown, name, &blocks, !GetParam().copies_examples);
    for (const std::string& problem : blocks.problems)
        ADD_FAILURE() << name << ":" << problem;
    EXPECT_GT(blocks.blocks_run, 0) << name << " has no block that is run";
    for (const std::string& departure : found)
        ADD_FAILURE() << name << ":" << departure;
}

INSTANTIATE_TEST_SUITE_P(documents, documented_examples,
                         testing::Values(document{"readme", "README.md", true},
                                         document{"host_tools_guide", "docs/host-tools.md", false},
                                         document{"security", "docs/security.md", false}),
                         [](const testing::TestParamInfo<document>& info) {
                             return std::string(info.param.test_name);
                         });

// The runner itself, on documents written to show each of its rules.
TEST(documented_examples_runner, output_that_departs_from_the_text_is_found) {
    const std::string markdown = "```console\n"
                                 "$ echo right\n"
                                 "right\n"
                                 "$ echo wrong\n"
                                 "as shown\n"
                                 "$ printf 'one\\ntwo\\n'\n"
                                 "one\n"
                                 "```\n";
    doc_blocks blocks;
    const std::vector<std::string> found = run_document_text(markdown, "departing", &blocks);
    ASSERT_EQ(blocks.commands.size(), 3u);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].rfind("4: echo wrong", 0), 0u) << found[0];
    EXPECT_EQ(found[1].rfind("6: printf", 0), 0u) << found[1];
}

TEST(documented_examples_runner, digests_times_and_the_work_path_are_masked_elided_lines_skipped) {
    const std::string markdown =
        "```console\n"
        "$ sha256sum /dev/null | cut -c1-64; echo \"took 1.25 s in $PWD\"\n"
        "0000000000000000000000000000000000000000000000000000000000000000\n"
        "took 9 s in $PWD\n"
        "$ seq 5\n"
        "1\n"
        "...\n"
        "5\n"
        "$ seq 3\n"
        "1\n"
        "...\n"
        "4\n"
        "```\n";
    doc_blocks blocks;
    const std::vector<std::string> found = run_document_text(markdown, "masked", &blocks);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("9: seq 3", 0), 0u) << found[0];
}

TEST(documented_examples_runner, a_session_keeps_its_state_indented_blocks_run_failures_are_found) {
    const std::string markdown = "```sh\n"
                                 "# a comment, no command\n"
                                 "name=kept \\\n"
                                 "  && touch made\n"
                                 "false\n"
                                 "```\n"
                                 "1. in a list item, indented:\n"
                                 "   ```console\n"
                                 "   $ echo $name; ls made\n"
                                 "   kept\n"
                                 "   made\n"
                                 "   ```\n";
    doc_blocks blocks;
    const std::vector<std::string> found = run_document_text(markdown, "session", &blocks);
    ASSERT_EQ(blocks.commands.size(), 3u);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].rfind("5: false\n  exit status 1", 0), 0u) << found[0];
}

TEST(documented_examples_runner, not_run_blocks_are_counted_and_unknown_fences_refused) {
    const std::string markdown = "```sh not-run\n"
                                 "touch /nonexistent-dir/never-made\n"
                                 "```\n"
                                 "```text\n"
                                 "$ not a command\n"
                                 "```\n"
                                 "```\n"
                                 "an unmarked block\n"
                                 "```\n"
                                 "```bash\n"
                                 "echo unknown kind\n"
                                 "```\n";
    doc_blocks blocks = parse_document(markdown);
    EXPECT_TRUE(blocks.commands.empty());
    EXPECT_EQ(blocks.blocks_run, 0);
    EXPECT_EQ(blocks.skipped_lines, std::vector<int>{1});
    ASSERT_EQ(blocks.problems.size(), 2u);
    EXPECT_EQ(blocks.problems[0].rfind("7: block of kind \"\"", 0), 0u) << blocks.problems[0];
    EXPECT_EQ(blocks.problems[1].rfind("10: block of kind \"bash\"", 0), 0u) << blocks.problems[1];
}
