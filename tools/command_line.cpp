/*
 * Turns a table of option_spec entries into getopt_long's short and long option lists, parses argv
 * with them, and collects the options by id plus the operands into a command_line. Errors go
 * through misuse, which prints one line and a pointer to --help and returns exit status 2.
 * print_help lays out the same table, so help text and parser share one source.
 */
#include "command_line.hpp"

#include <getopt.h>

#include <cstring>

namespace {
const option_spec* find_spec(const std::vector<option_spec>& specs, int id) {
    for (const option_spec& spec : specs)
        if (spec.id == id)
            return &spec;
    return nullptr;
}

// "--name=value" -> "--name": what the user meant to give, without the value.
std::string without_value(const char* argument) {
    const char* equals = std::strchr(argument, '=');
    return equals == nullptr ? argument : std::string(argument, equals);
}
// "-o" or "--output", as the user wrote it.
std::string as_written(const option_spec& spec, const char* argument) {
    if (spec.short_name != 0 && std::strncmp(argument, "--", 2) != 0)
        return std::string("-") + spec.short_name;
    return std::string("--") + spec.long_name;
}
} // namespace

int misuse(const char* program, const std::string& what) {
    fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program, what.c_str(),
            program);
    return 2;
}

int parse_command_line(const char* program, int argc, char** argv,
                       const std::vector<option_spec>& specs, command_line* out) {
    std::vector<option> long_options;
    std::string short_options = ":"; // a missing value is told apart from an unknown option
    for (const option_spec& spec : specs) {
        if (spec.long_name != nullptr)
            long_options.push_back({spec.long_name,
                                    spec.value != nullptr ? required_argument : no_argument,
                                    nullptr, spec.id});
        if (spec.short_name != 0)
            short_options += std::string(1, spec.short_name) + (spec.value != nullptr ? ":" : "");
    }
    // getopt_long needs an all-zero entry to end the list.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // opterr = 0 silences getopt's own messages, since misuse writes them; optind = 1 starts the
    // scan at argv[1].
    opterr = 0;
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int id = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (id == -1)
            break;
        // The argument that went wrong is the last one getopt looked at.
        const char* argument = argv[optind > previous ? optind - 1 : previous];
        // On ':' or '?', glibc puts the offending option's character, or a known long option's id,
        // in optopt; it is 0 for an unknown long option.
        const option_spec* spec = find_spec(specs, id == ':' || id == '?' ? optopt : id);
        if (id == ':' && spec != nullptr)
            return misuse(program,
                          as_written(*spec, argument) + " needs a value (" + spec->value + ")");
        // Only a long option can carry an unwanted value, written as --name=value.
        if (id == '?' && spec != nullptr && std::strncmp(argument, "--", 2) == 0)
            return misuse(program, as_written(*spec, argument) + " takes no value");
        if (id == '?' && optopt != 0)
            return misuse(program, std::string("unknown option -") + static_cast<char>(optopt));
        if (id == '?')
            return misuse(program, "unknown or ambiguous option " + without_value(argument));
        // The value is kept only for options that take one.
        out->options.push_back({id, spec != nullptr && spec->value != nullptr ? optarg : nullptr});
    }
    // GNU getopt_long moves operands behind the options, so everything from optind on is an
    // operand.
    for (int i = optind; i < argc; ++i)
        out->operands.push_back(argv[i]);
    return 0;
}

void print_help(const char* usage, const std::vector<option_spec>& specs, const char* closing) {
    fputs(usage, stdout);
    fputs("\nOptions:\n", stdout);
    for (const option_spec& spec : specs) {
        // Options without a short name are indented by two spaces so their long names line up:
        // "-o, --output FILE" beside "    --verbose".
        std::string names = spec.short_name != 0 ? std::string("-") + spec.short_name : "  ";
        if (spec.long_name != nullptr)
            names += std::string(spec.short_name != 0 ? ", " : "  ") + "--" + spec.long_name;
        if (spec.value != nullptr)
            names += std::string(" ") + spec.value;
        printf("  %-30s %s\n", names.c_str(), spec.help);
    }
    fputs(closing, stdout);
}

void print_version(const char* program) {
    printf("%s (unseal) %s\n", program, UNSEAL_VERSION);
}
