/*
 * Turns one list of option entries into getopt_long's short-option string and long-option table,
 * parses argv into the given options in order plus the operands, and turns each getopt error into
 * one misuse message that names the option as the user wrote it. The help text is printed from the
 * same entries, so help and parsing share one source. getopt's own messages are switched off, so
 * every error goes through misuse.
 */
#include "command_line.hpp"

#include <getopt.h>

#include <cstring>

namespace {
const option_entry* find_entry(const std::vector<option_entry>& entries, int id) {
    for (const option_entry& entry : entries)
        if (entry.id == id)
            return &entry;
    return nullptr;
}

// "--name=value" -> "--name": what the user meant to give, without the value.
std::string without_value(const char* argument) {
    const char* equals = std::strchr(argument, '=');
    return equals == nullptr ? argument : std::string(argument, equals);
}
// "-o" or "--output", as the user wrote it.
std::string as_written(const option_entry& entry, const char* argument) {
    // An entry with a short name shows as "-o" unless the argument began with "--", so "--output"
    // stays "--output".
    if (entry.short_name != 0 && std::strncmp(argument, "--", 2) != 0)
        return std::string("-") + entry.short_name;
    return std::string("--") + entry.long_name;
}
} // namespace

parse_result misuse(const char* program, const std::string& what) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
            program);
    return parse_result::misuse;
}

parse_result parse_command_line(const char* program, int argc, char** argv,
                                const std::vector<option_entry>& entries, command_line* out) {
    std::vector<option> long_options;
    std::string short_options = ":"; // a missing value is told apart from an unknown option
    for (const option_entry& entry : entries) {
        if (entry.long_name != nullptr)
            long_options.push_back({entry.long_name,
                                    entry.value != nullptr ? required_argument : no_argument,
                                    nullptr, entry.id});
        // Entries 'o' with a value and 'h' without give ":o:h".
        if (entry.short_name != 0)
            short_options += std::string(1, entry.short_name) + (entry.value != nullptr ? ":" : "");
    }
    // getopt_long stops at this all-zero entry.
    long_options.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    optind = 1;
    for (;;) {
        // If getopt finished an argument, optind has moved past it and it sits at optind - 1;
        // inside a cluster such as -xy optind has not moved, and argv[previous] is still the one.
        const int previous = optind;
        const int id = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (id == -1)
            break;
        // The argument that went wrong is the last one getopt looked at.
        const char* argument = argv[optind > previous ? optind - 1 : previous];
        const option_entry* entry = find_entry(entries, id == ':' || id == '?' ? optopt : id);
        if (id == ':' && entry != nullptr)
            return misuse(program,
                          as_written(*entry, argument) + " needs a value (" + entry->value + ")");
        // A known entry given with "--" that yields '?' means a value on an option that takes
        // none, such as "--help=x".
        if (id == '?' && entry != nullptr && std::strncmp(argument, "--", 2) == 0)
            return misuse(program, as_written(*entry, argument) + " takes no value");
        if (id == '?' && optopt != 0)
            return misuse(program, std::string("unknown option -") + static_cast<char>(optopt));
        // What remains are unknown or ambiguous long options; "--out=x" is named as "--out".
        if (id == '?')
            return misuse(program, "unknown or ambiguous option " + without_value(argument));
        // optarg points into argv, so the stored values live as long as argv does.
        out->options.push_back(
            {id, entry != nullptr && entry->value != nullptr ? optarg : nullptr});
    }
    // By default GNU getopt_long moves operands after the options, so everything from optind on is
    // an operand.
    for (int i = optind; i < argc; ++i)
        out->operands.push_back(argv[i]);
    return parse_result::go_on;
}

void print_help(const char* usage, const std::vector<option_entry>& entries, const char* closing) {
    fputs(usage, stdout);
    fputs("\nOptions:\n", stdout);
    for (const option_entry& entry : entries) {
        // Entries without a short name start with spaces so that every long name lines up; the
        // names column is padded to 30.
        std::string names = entry.short_name != 0 ? std::string("-") + entry.short_name : "  ";
        if (entry.long_name != nullptr)
            names += std::string(entry.short_name != 0 ? ", " : "  ") + "--" + entry.long_name;
        if (entry.value != nullptr)
            names += std::string(" ") + entry.value;
        printf("  %-30s %s\n", names.c_str(), entry.help);
    }
    fputs(closing, stdout);
}

void print_version(const char* program) {
    printf("%s (unseal) %s\n", program, UNSEAL_VERSION);
}

parse_result answer_help_or_version(int id, const char* program, const char* usage,
                                    const std::vector<option_entry>& entries, const char* closing) {
    // Any id other than 'h' is taken for --version.
    if (id == 'h')
        print_help(usage, entries, closing);
    else
        print_version(program);
    return parse_result::answered;
}
