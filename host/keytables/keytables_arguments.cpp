// unseal-keytables' command line: one action, its options, its help, and what misuse is told.
#include "keytables_arguments.hpp"
#include "host/common/command_line.hpp"

#include "common/hex.hpp"

#include <cstring>

namespace {
// Ids for the options with no short letter, counting up from just past version_option so that none
// of them equals it.
enum {
    new_option = version_option + 1,
    key_option,
    iv_option,
    check_option,
    show_option,
    emit_source_option,
    fingerprint_of_option,
    format_option,
    allow_irregular_option,
};

// Both parsing and the help text work from this table. --key, --iv, --format, -o and the four FILE
// options carry a value; --new, --allow-irregular-tables, -h and --version do not.
const std::vector<option_entry> keytables_option_table = {
    {new_option, "new", 0, nullptr, "new tables for a fresh random key and IV"},
    {key_option, "key", 0, "HEX64", "new tables for this key (with --iv)"},
    {iv_option, "iv", 0, "HEX32", "and this IV"},
    {check_option, "check", 0, "FILE", "is FILE well-formed? its key's SHA-256 fingerprint"},
    {show_option, "show", 0, "FILE", "the key and IV that FILE gives, in hex"},
    {format_option, "format", 0, "FORM", "--show as plain (default), openssl (-K, -iv) or shell"},
    {emit_source_option, "emit-source", 0, "FILE", "the C++ source of FILE's tables, into OUT"},
    {fingerprint_of_option, "fingerprint-of", 0, "BINARY",
     "the fingerprint of the key an unseal build carries"},
    {'o', "output", 'o', "OUT", "write to OUT (mode 0600, never over a file; - is stdout)"},
    {allow_irregular_option, "allow-irregular-tables", 0, nullptr,
     "accept tables that do not give every position once"},
    {'h', "help", 'h', nullptr, "show this help and exit"},
    {version_option, "version", 0, nullptr, "show the version and exit"},
};

// One usage form for each action, matching what check_combination accepts.
const char usage[] = "Usage: unseal-keytables --new [-o OUT]\n"
                     "  or:  unseal-keytables --key HEX64 --iv HEX32 [-o OUT]\n"
                     "  or:  unseal-keytables --check FILE\n"
                     "  or:  unseal-keytables --show FILE [--format FORM] [-o OUT]\n"
                     "  or:  unseal-keytables --emit-source FILE OUT\n"
                     "  or:  unseal-keytables --fingerprint-of BINARY\n"
                     "Make, check and compile a deployment's position tables, the key material\n"
                     "compiled into unseal.\n";

const char closing[] = "\nExit status: 0 when done, 1 on failure (irregular tables included), 2 "
                       "for a wrong\ncommand line.\n";

// Counts action options rather than recording which ones were seen, so giving --check twice is
// misuse just as --check with --show is.
struct given_action {
    int count = 0;
};

// Compares exactly, so "Plain" or "open" are refused with the given value quoted back.
parse_result parse_format(const char* value, show_format* format) {
    if (std::strcmp(value, "plain") == 0)
        *format = show_format::plain;
    else if (std::strcmp(value, "openssl") == 0)
        *format = show_format::openssl;
    else if (std::strcmp(value, "shell") == 0)
        *format = show_format::shell;
    else
        return misuse(keytables_program,
                      std::string("--format takes plain, openssl or shell, not '") + value + "'");
    return parse_result::go_on;
}

// The actions whose option names the file they work on.
struct file_action {
    int option;
    keytables_action action;
};
// Maps each option that names a file to its action, so the parser handles all four in one case.
constexpr file_action file_actions[] = {
    {check_option, keytables_action::check},
    {show_option, keytables_action::show},
    {emit_source_option, keytables_action::emit_source},
    {fingerprint_of_option, keytables_action::fingerprint_of},
};

keytables_action action_on_file(int option) {
    for (const file_action& entry : file_actions)
        if (entry.option == option)
            return entry.action;
    return keytables_action::check; // not reached: called for the options above alone
}

// The last action option seen sets args->action and input; the count lets check_combination refuse
// a second one.
void set_action(given_action* given, keytables_arguments* args, keytables_action action,
                const char* input) {
    ++given->count;
    args->action = action;
    args->input = input;
}

// Checks the combination once every option is known.
parse_result check_combination(const keytables_arguments& args, const given_action& action,
                               const char* key_hex, const char* iv_hex, bool format_given,
                               const command_line& given) {
    if (action.count == 0)
        return misuse(
            keytables_program,
            "say what to do: --new, --key, --check, --show, --emit-source or --fingerprint-of");
    if (action.count > 1)
        return misuse(
            keytables_program,
            "give one of --new, --key, --check, --show, --emit-source and --fingerprint-of");
    // Reached for --iv given with some action other than --key. --iv with no action at all was
    // already caught by the caller.
    if ((key_hex == nullptr) != (iv_hex == nullptr))
        return misuse(keytables_program, "--key and --iv go together");
    if (format_given && args.action != keytables_action::show)
        return misuse(keytables_program, "--format goes with --show");
    // -o is refused only for --check and --fingerprint-of.
    if (args.output != nullptr &&
        (args.action == keytables_action::check || args.action == keytables_action::fingerprint_of))
        return misuse(keytables_program, "-o goes with --new, --key, --show and --emit-source");
    // --emit-source without -o needs OUT as an operand, and every other case needs none. For
    // example, "--emit-source t out.cpp" wants 1 operand and gets 1, while "--check a b" wants 0,
    // gets 1 and quotes "b".
    const size_t operands_wanted =
        args.action == keytables_action::emit_source && args.output == nullptr ? 1 : 0;
    if (given.operands.size() != operands_wanted)
        return misuse(keytables_program,
                      operands_wanted == 1
                          ? "--emit-source FILE takes OUT (or -o OUT)"
                          : std::string("unexpected operand '") + given.operands[0] + "'");
    return parse_result::go_on;
}
} // namespace

// Gathers the options in order, checks their combination, then takes the OUT operand and decodes
// the hex. A command line of the wrong shape is therefore told so before its digits are looked at.
parse_result parse_keytables_arguments(int argc, char** argv, keytables_arguments* args) {
    command_line given;
    if (parse_command_line(keytables_program, argc, argv, keytables_option_table, &given) !=
        parse_result::go_on)
        return parse_result::misuse;
    given_action action;
    const char* key_hex = nullptr;
    const char* iv_hex = nullptr;
    bool format_given = false;
    for (const given_option& option : given.options) {
        switch (option.id) {
        case new_option:
            set_action(&action, args, keytables_action::new_tables, nullptr);
            break;
        case key_option:
            set_action(&action, args, keytables_action::tables_for_key, nullptr);
            key_hex = option.value;
            break;
        case iv_option:
            iv_hex = option.value;
            break;
        case check_option:
        case show_option:
        case emit_source_option:
        case fingerprint_of_option:
            set_action(&action, args, action_on_file(option.id), option.value);
            break;
        case format_option:
            format_given = true;
            // --format may be repeated: each value is checked, and the last one stands.
            if (parse_format(option.value, &args->format) != parse_result::go_on)
                return parse_result::misuse;
            break;
        case 'o':
            // A second -o is misuse at once, even before the action is known.
            if (args->output != nullptr)
                return misuse(keytables_program, "-o is given twice");
            args->output = option.value;
            break;
        case allow_irregular_option:
            args->allow_irregular = true;
            break;
        // Help or version answers on the spot, and options after it on the line are not looked at.
        default: // --help or --version
            return answer_help_or_version(option.id, keytables_program, usage,
                                          keytables_option_table, closing);
        }
    }
    // Without this check, --iv given alone would be told to name an action; this gives the pairing
    // message instead.
    if (iv_hex != nullptr && key_hex == nullptr && action.count == 0)
        return misuse(keytables_program, "--key and --iv go together");
    if (check_combination(*args, action, key_hex, iv_hex, format_given, given) !=
        parse_result::go_on)
        return parse_result::misuse;
    // check_combination has ensured that exactly one operand is present here.
    if (args->action == keytables_action::emit_source && args->output == nullptr)
        args->output = given.operands[0];
    // check_combination has ruled out --key without --iv, so iv_hex is set whenever key_hex is. A
    // bad value in either gives the same single message.
    if (key_hex != nullptr &&
        (parse_hex(key_hex, args->material.key, sizeof args->material.key) != 0 ||
         parse_hex(iv_hex, args->material.iv, sizeof args->material.iv) != 0))
        return misuse(keytables_program, "--key takes 64 hex digits and --iv 32");
    return parse_result::go_on;
}
