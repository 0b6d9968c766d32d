// The command blocks of a markdown document, run as a reader pastes them, and their output
// compared with what the text shows.
//
// A fenced block says by its info string what it is:
//   ```console   a session: a line "$ COMMAND" is a command, the lines after it up to the next
//                command are what it prints (standard output and error, as a terminal shows
//                them); a line "..." stands for any number of lines.
//   ```sh        commands alone: each must exit with status 0; what they print is not shown.
//   ```text      no commands: output, a file's contents, a table.
// A further word "not-run" (```sh not-run) marks a block that is never run (it installs
// packages, or takes far longer than a test may); it is counted as skipped. A fence without one
// of these kinds is an error, so that no block goes unchecked unnoticed. In both kinds of
// command block a line ending in "\" goes on on the next; in ```sh, "#" lines are comments.
#pragma once

#include <string>
#include <vector>

namespace doc_examples {

struct doc_command {
    int line = 0;       // in the document
    std::string text;   // as bash is given it
    bool shown = false; // in a console block: its output is compared
    std::vector<std::string> expected;
};

struct doc_blocks {
    std::vector<doc_command> commands; // of the blocks to run, in the document's order
    int blocks_run = 0;
    std::vector<int> skipped_lines;    // the fence line of each not-run block
    std::vector<std::string> problems; // "LINE: what is wrong"
};

doc_blocks parse_document(const std::string& markdown);

struct command_result {
    bool ran = false; // false when the session ended before it
    int status = -1;
    std::string output;
};

// Runs the commands one after another in one bash session in work_dir, with path_prefix before
// PATH; standard input is empty.
std::vector<command_result> run_session(const std::vector<doc_command>& commands,
                                        const std::string& work_dir,
                                        const std::string& path_prefix);

// What varies between runs made the same everywhere: hex of 32 digits or more (keys, digests),
// times in seconds, and the work directory's path, written $PWD.
std::string masked(const std::string& text, const std::string& work_dir);

// Whether the output's lines are the expected ones, "..." matching any number of lines.
bool output_matches(const std::vector<std::string>& expected,
                    const std::vector<std::string>& output);

// Every way the run departs from the document, one text per command, with its line.
std::vector<std::string> departures(const std::vector<doc_command>& commands,
                                    const std::vector<command_result>& results,
                                    const std::string& work_dir);

} // namespace doc_examples
