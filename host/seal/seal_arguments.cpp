// seal's command line: its options, its help, and what each misuse is told.
#include "seal_arguments.hpp"
#include "host/common/command_line.hpp"
#include "host/common/path_text.hpp"
#include "seal_program.hpp"

#include "common/hex.hpp"

namespace {
// Each id follows version_option, so the ids of this file's own options differ from it and from
// one another; the switch in parse_seal_arguments chooses by these ids.
enum {
    tables_option = version_option + 1,
    trailer_option,
    no_trailer_option,
    verify_option,
    allow_irregular_option,
    device_binary_option,
    strict_links_option,
};

// The options given a value name (FILE, HEX16, BINARY) take a value. Only help has a short form,
// 'h', which is also its id. The help lists the options in this order.
const std::vector<option_entry> seal_option_table = {
    {tables_option, "tables", 0, "FILE", "the deployment's position tables (required)"},
    {trailer_option, "trailer", 0, "HEX16",
     "the 8 bytes that follow the sealed flash.bin (default: zeros)"},
    {no_trailer_option, "no-trailer", 0, nullptr,
     "no trailer, for devices that have /usr/bin/verify_pkg"},
    {allow_irregular_option, "allow-irregular-tables", 0, nullptr,
     "accept tables that do not give every position once"},
    {strict_links_option, "strict-links", 0, nullptr,
     "refuse every link but one to a sealed file of setup/"},
    {verify_option, "verify", 0, nullptr, "check the sealed tree DIR instead; it changes nothing"},
    {device_binary_option, "device-binary", 0, "BINARY",
     "with --verify: was DIR sealed for this unseal build?"},
    {'h', "help", 'h', nullptr, "show this help and exit"},
    {version_option, "version", 0, nullptr, "show the version and exit"},
};

const char usage[] =
    "Usage: seal --tables FILE [OPTION]... SRC DEST\n"
    "  or:  seal --verify --tables FILE [OPTION]... DIR\n"
    "Seal the plaintext staging area SRC (flash.bin and setup/) into DEST, a new or empty\n"
    "directory, as unseal decrypts it on the device; or check the sealed tree DIR.\n";

// It is handed to the help answer together with usage, as the text that closes the help.
const char closing[] = "\nExit status: 0 when done, 1 on failure, 2 for a wrong command line.\n";

// A value-taking option may appear only once. A second use is a misuse rather than last-one-wins,
// so two --tables never quietly pick one of them.
parse_result take_once(const char** slot, const char* value, const char* name) {
    if (*slot != nullptr)
        return misuse(seal_program, std::string(name) + " is given twice");
    *slot = value;
    return parse_result::go_on;
}
} // namespace

parse_result parse_seal_arguments(int argc, char** argv, seal_arguments* args) {
    // Any result other than go_on from the generic parser becomes misuse here.
    command_line given;
    if (parse_command_line(seal_program, argc, argv, seal_option_table, &given) !=
        parse_result::go_on)
        return parse_result::misuse;
    // The two trailer options are only collected in the loop. Their conflict and the hex are
    // checked after it, so their order on the command line does not matter.
    const char* trailer_hex = nullptr;
    bool no_trailer = false;
    for (const given_option& option : given.options) {
        switch (option.id) {
        case tables_option:
            if (take_once(&args->tables, option.value, "--tables") != parse_result::go_on)
                return parse_result::misuse;
            break;
        case trailer_option:
            if (take_once(&trailer_hex, option.value, "--trailer") != parse_result::go_on)
                return parse_result::misuse;
            break;
        case no_trailer_option:
            no_trailer = true;
            break;
        case verify_option:
            args->verify = true;
            break;
        case strict_links_option:
            args->strict_links = true;
            break;
        case allow_irregular_option:
            args->allow_irregular = true;
            break;
        case device_binary_option:
            if (take_once(&args->device_binary, option.value, "--device-binary") !=
                parse_result::go_on)
                return parse_result::misuse;
            break;
        // --help or --version answers at once and ends parsing, even before a missing --tables
        // would be reported.
        default: // --help or --version
            return answer_help_or_version(option.id, seal_program, usage, seal_option_table,
                                          closing);
        }
    }
    // The checks across options run only after every option is seen.
    if (args->tables == nullptr)
        return misuse(seal_program, "--tables FILE is required");
    if (args->device_binary != nullptr && !args->verify)
        return misuse(seal_program, "--device-binary goes with --verify");
    if (no_trailer && trailer_hex != nullptr)
        return misuse(seal_program, "--trailer and --no-trailer exclude each other");
    // With neither trailer option the trailer stays on, with the zero bytes seal_options was built
    // with. --no-trailer turns it off.
    args->options.trailer = !no_trailer;
    args->trailer_given = trailer_hex != nullptr;
    // Whatever parse_hex refuses for the 8-byte buffer is reported as not being 16 hex digits.
    if (trailer_hex != nullptr && parse_hex(trailer_hex, args->options.trailer_bytes,
                                            sizeof args->options.trailer_bytes) != 0)
        return misuse(seal_program,
                      std::string("--trailer takes 16 hex digits, not '") + trailer_hex + "'");
    // Sealing needs SRC and DEST, --verify only DIR. For example, three operands with --verify
    // give "--verify takes one DIR, not 3 operands".
    const size_t wanted = args->verify ? 1 : 2;
    if (given.operands.size() != wanted)
        return misuse(seal_program, std::string(args->verify ? "--verify takes one DIR"
                                                             : "sealing takes SRC and DEST") +
                                        ", not " + std::to_string(given.operands.size()) +
                                        (given.operands.size() == 1 ? " operand" : " operands"));
    // Trailing slashes are dropped, so "src/" and "src" give the same path to what follows.
    args->source = without_trailing_slashes(given.operands[0]);
    if (!args->verify)
        args->destination = without_trailing_slashes(given.operands[1]);
    return parse_result::go_on;
}
