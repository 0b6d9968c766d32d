// The host tools' command lines, as in GNU tools: --opt value and --opt=value, short options,
// "--" ending the options; --help and --version; misuse told and pointed to --help.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct option_entry {
    int id;                // what parsing returns for it; a short option's own character
    const char* long_name; // without the dashes
    char short_name;       // 0 for none
    const char* value;     // the value's name in the help ("FILE"); null for an option without
    const char* help;      // one line
};

struct given_option {
    int id;
    const char* value; // null for an option without a value
};

struct command_line {
    std::vector<given_option> options; // in the order given
    std::vector<const char*> operands;
};

enum { version_option = 1000 }; // --help is 'h'

// 0; or 2 after the misuse has been reported (an unknown option, a missing or unwanted value).
[[nodiscard]] int parse_command_line(const char* program, int argc, char** argv,
                                     const std::vector<option_entry>& entries, command_line* out);

// "PROGRAM: what" and a pointer to --help, on standard error; returns 2, the status of misuse.
int misuse(const char* program, const std::string& what);

// The usage lines, then one line per option, on standard output.
void print_help(const char* usage, const std::vector<option_entry>& entries, const char* closing);

// "PROGRAM (unseal) VERSION" on standard output.
void print_version(const char* program);

// For the id of --help ('h') or --version (any other): prints the help or the version and
// returns 1, a parser's status for "answered".
int answer_help_or_version(int id, const char* program, const char* usage,
                           const std::vector<option_entry>& entries, const char* closing);

// A host tool's main: parse returns 0 to go on, 1 when --help or --version has been answered, 2
// once a misuse has been reported; run gives the exit status of the work itself.
template <typename Arguments>
int run_host_tool(int argc, char** argv, int (*parse)(int, char**, Arguments*),
                  int (*run)(Arguments&)) {
    Arguments args;
    const int parsed = parse(argc, argv, &args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    return run(args);
}
