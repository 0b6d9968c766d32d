// The host tools' command lines, as in GNU tools: --opt value and --opt=value, short options,
// "--" ending the options; --help and --version; misuse told and pointed to --help.
#pragma once

#include "report.hpp"
#include "standard_output.hpp"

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

// What parsing a command line comes to.
enum class parse_result {
    go_on,    // the arguments are complete: do the work
    answered, // --help or --version has been answered: exit 0
    misuse,   // the misuse has been reported: exit 2
};

// go_on, or misuse once it has been reported (an unknown option, a missing or unwanted value).
[[nodiscard]] parse_result parse_command_line(const char* program, int argc, char** argv,
                                              const std::vector<option_entry>& entries,
                                              command_line* out);

// "PROGRAM: what" and a pointer to --help, on standard error; returns misuse.
parse_result misuse(const char* program, const std::string& what);

// The usage lines, then one line per option, on standard output.
void print_help(const char* usage, const std::vector<option_entry>& entries, const char* closing);

// "PROGRAM (unseal) VERSION" on standard output.
void print_version(const char* program);

// For the id of --help ('h') or --version (any other): prints the help or the version; answered.
parse_result answer_help_or_version(int id, const char* program, const char* usage,
                                    const std::vector<option_entry>& entries, const char* closing);

// A host tool's main: the reports of its failures begin with program; run gives the exit status
// of the work itself, which becomes 1 when what it wrote on standard output could not be written.
template <typename Arguments>
int run_host_tool(const char* program, int argc, char** argv,
                  parse_result (*parse)(int, char**, Arguments*), int (*run)(Arguments&)) {
    set_report_program(program);
    Arguments args;
    int status = 2;
    switch (parse(argc, argv, &args)) {
    case parse_result::go_on:
        status = run(args);
        break;
    case parse_result::answered:
        status = 0;
        break;
    case parse_result::misuse:
        break;
    }
    // What the run printed is part of its result: a success whose output was lost is a failure.
    if (close_standard_output() != 0 && status == 0)
        return 1;
    return status;
}
