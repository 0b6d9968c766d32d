#include "doc_blocks.hpp"
#include "run_result.hpp"
#include "test_support.hpp"
#include "text_lines.hpp"

#include <cstddef>
#include <regex>
#include <sstream>

namespace doc_examples {
namespace {
constexpr char marker = '\036'; // cannot occur in the tools' output

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool continues(const std::string& line) {
    return !line.empty() && line.back() == '\\';
}

struct fence {
    std::string kind;
    bool not_run = false;
};

fence read_fence(const std::string& line) {
    std::istringstream words(line.substr(3));
    fence f;
    words >> f.kind;
    std::string word;
    while (words >> word)
        f.not_run = f.not_run || word == "not-run";
    return f;
}

// The commands of one block, from its lines between the fences.
void read_block(const fence& f, const std::vector<std::string>& lines, int first_line,
                doc_blocks* blocks) {
    doc_command* current = nullptr;
    bool continuing = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const int number = first_line + static_cast<int>(i);
        if (continuing) {
            current->text += "\n" + line;
            continuing = continues(line);
            continue;
        }
        const bool is_command =
            f.kind == "sh" ? !line.empty() && line[0] != '#' : starts_with(line, "$ ");
        if (is_command) {
            doc_command command;
            command.line = number;
            command.text = f.kind == "sh" ? line : line.substr(2);
            command.shown = f.kind == "console";
            blocks->commands.push_back(command);
            current = &blocks->commands.back();
            continuing = continues(line);
        } else if (f.kind == "console") {
            if (current == nullptr)
                blocks->problems.push_back(std::to_string(number) + ": output before any command");
            else
                current->expected.push_back(line);
        }
    }
}

// The line without the indentation of its fence (a block inside a list item is indented).
std::string unindented(const std::string& line, size_t indent) {
    size_t spaces = 0;
    while (spaces < indent && spaces < line.size() && line[spaces] == ' ')
        ++spaces;
    return line.substr(spaces);
}

bool is_fence(const std::string& line, size_t* indent) {
    *indent = line.find_first_not_of(' ');
    return *indent != std::string::npos && line.compare(*indent, 3, "```") == 0;
}
} // namespace

doc_blocks parse_document(const std::string& markdown) {
    doc_blocks blocks;
    const std::vector<std::string> all = stream_lines(markdown);
    for (size_t i = 0; i < all.size(); ++i) {
        size_t indent = 0;
        if (!is_fence(all[i], &indent))
            continue;
        const int fence_line = static_cast<int>(i) + 1;
        const fence f = read_fence(all[i].substr(indent));
        std::vector<std::string> inside;
        size_t end = i + 1;
        size_t closing_indent = 0;
        while (end < all.size() && !is_fence(all[end], &closing_indent))
            inside.push_back(unindented(all[end++], indent));
        if (end == all.size())
            blocks.problems.push_back(std::to_string(fence_line) + ": block never closed");
        i = end;
        if (f.kind != "console" && f.kind != "sh" && f.kind != "text") {
            blocks.problems.push_back(std::to_string(fence_line) + ": block of kind \"" + f.kind +
                                      "\": console, sh or text expected");
        } else if (f.not_run) {
            blocks.skipped_lines.push_back(fence_line);
        } else if (f.kind != "text") {
            read_block(f, inside, fence_line + 1, &blocks);
            ++blocks.blocks_run;
        }
    }
    return blocks;
}

std::vector<command_result> run_session(const std::vector<doc_command>& commands,
                                        const std::string& work_dir,
                                        const std::string& path_prefix) {
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
        script += "printf '\\036%d\\n' " + std::to_string(i) + "\n";
        // The brace on a line of its own, after a comment the command may end with.
        script += "{ " + commands[i].text + "\n} 2>&1\n";
        script += "printf '\\n\\036=%d\\n' \"$?\"\n";
    }
    test_support::temp_dir dir;
    test_support::write_file(dir / "session.sh", script);
    const test_support::run_result run = test_support::run_captured(
        "cd " + test_support::shell_quote(work_dir) + " && PATH=" +
        test_support::shell_quote(path_prefix) + ":\"$PATH\" bash --noprofile --norc " +
        test_support::shell_quote(dir / "session.sh") + " </dev/null 2>&1");

    std::vector<command_result> results(commands.size());
    const std::string& out = run.out;
    for (size_t start = out.find(marker); start != std::string::npos;) {
        const size_t number_end = out.find('\n', start);
        const size_t end = out.find(std::string("\n") + marker + "=", number_end);
        if (number_end == std::string::npos || end == std::string::npos)
            break;
        const size_t index = std::stoul(out.substr(start + 1, number_end - start - 1));
        if (index >= results.size())
            break;
        command_result& result = results[index];
        result.ran = true;
        result.output = out.substr(number_end + 1, end - number_end - 1);
        result.status = std::stoi(out.substr(end + 3)); // after "\n", the marker and "="
        start = out.find(marker, out.find('\n', end + 2));
    }
    return results;
}

std::string masked(const std::string& text, const std::string& work_dir) {
    std::string result = text;
    for (size_t at; !work_dir.empty() && (at = result.find(work_dir)) != std::string::npos;)
        result.replace(at, work_dir.size(), "$PWD");
    static const std::regex hex("[0-9a-f]{32,}");
    static const std::regex seconds("\\b[0-9]+(\\.[0-9]+)? s\\b");
    result = std::regex_replace(result, hex, "HEX");
    return std::regex_replace(result, seconds, "N s");
}

bool output_matches(const std::vector<std::string>& expected,
                    const std::vector<std::string>& output) {
    // matched[i][j]: expected from i on matches output from j on.
    const size_t rows = expected.size();
    const size_t columns = output.size();
    std::vector<std::vector<bool>> matched(rows + 1, std::vector<bool>(columns + 1, false));
    matched[rows][columns] = true;
    for (size_t i = rows; i-- > 0;) {
        for (size_t j = columns + 1; j-- > 0;) {
            if (expected[i] == "...")
                matched[i][j] = matched[i + 1][j] || (j < columns && matched[i][j + 1]);
            else
                matched[i][j] = j < columns && expected[i] == output[j] && matched[i + 1][j + 1];
        }
    }
    return matched[0][0];
}

std::vector<std::string> departures(const std::vector<doc_command>& commands,
                                    const std::vector<command_result>& results,
                                    const std::string& work_dir) {
    std::vector<std::string> found;
    for (size_t i = 0; i < commands.size(); ++i) {
        const doc_command& command = commands[i];
        const command_result& result = results[i];
        const std::string where = std::to_string(command.line) + ": " + command.text;
        if (!result.ran) {
            found.push_back(where + "\n  never ran: the session ended before it");
            continue;
        }
        if (!command.shown) {
            if (result.status != 0)
                found.push_back(where + "\n  exit status " + std::to_string(result.status) +
                                ", output:\n" + result.output);
            continue;
        }
        std::vector<std::string> expected;
        for (const std::string& line : command.expected)
            expected.push_back(masked(line, work_dir));
        const std::vector<std::string> output = stream_lines(masked(result.output, work_dir));
        if (!output_matches(expected, output)) {
            std::string text = where + "\n  the document shows:\n";
            for (const std::string& line : expected)
                text += "    " + line + "\n";
            text += "  the command printed (exit status " + std::to_string(result.status) + "):\n";
            for (const std::string& line : output)
                text += "    " + line + "\n";
            found.push_back(text);
        }
    }
    return found;
}

} // namespace doc_examples
