// seal: the host-side companion of unseal. Seals a plaintext staging area, or checks a sealed one.
#include "interrupt_signals.hpp"
#include "path_text.hpp"
#include "seal.hpp"
#include "tables_loading.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
const char usage[] =
    "usage: seal --tables FILE [--allow-irregular-tables] [--trailer HEX16 | --no-trailer] SRC "
    "DEST\n"
    "       seal --verify --tables FILE [--allow-irregular-tables] [--no-trailer] DIR\n";

struct arguments {
    const char* tables = nullptr;
    const char* trailer_hex = nullptr;
    bool no_trailer = false;
    bool verify = false;
    bool allow_irregular = false;
    std::vector<std::string> paths;
};

// 0, or -1 for a command line that usage describes better than any message.
int parse_arguments(int argc, char** argv, arguments* args) {
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--tables") == 0 && has_value && args->tables == nullptr)
            args->tables = argv[++i];
        else if (std::strcmp(argv[i], "--trailer") == 0 && has_value && !args->trailer_hex)
            args->trailer_hex = argv[++i];
        else if (std::strcmp(argv[i], "--no-trailer") == 0)
            args->no_trailer = true;
        else if (std::strcmp(argv[i], "--verify") == 0)
            args->verify = true;
        else if (std::strcmp(argv[i], "--allow-irregular-tables") == 0)
            args->allow_irregular = true;
        else if (std::strncmp(argv[i], "--", 2) == 0)
            return -1;
        else
            args->paths.push_back(argv[i]);
    }
    if (args->tables == nullptr || (args->no_trailer && args->trailer_hex != nullptr))
        return -1;
    if (args->verify)
        return args->paths.size() == 1 && args->trailer_hex == nullptr ? 0 : -1;
    return args->paths.size() == 2 ? 0 : -1;
}

int seal_tree(const arguments& args, const key_and_iv& material) {
    seal_options options{!args.no_trailer, {}};
    if (args.trailer_hex != nullptr &&
        parse_hex(args.trailer_hex, options.trailer_bytes, sizeof options.trailer_bytes) != 0) {
        fprintf(stderr, "seal: --trailer takes 16 hex digits\n");
        return -1;
    }
    const std::string source = without_trailing_slashes(args.paths[0]);
    const std::string destination = without_trailing_slashes(args.paths[1]);
    bool destination_exists = false;
    if (check_destination(source, destination, &destination_exists) != 0)
        return -1;
    std::vector<tree_entry> entries;
    if (scan_staging_area(source, scan_options{false, options.trailer}, &entries) != 0)
        return -1;
    catch_interrupt_signals();
    if (write_sealed_tree(source, destination, destination_exists, entries, material, options) == 0)
        return 0;
    if (interrupt_signal() != 0)
        die_of_signal(interrupt_signal());
    return -1;
}
} // namespace

int main(int argc, char** argv) {
    arguments args;
    if (parse_arguments(argc, argv, &args) != 0) {
        fputs(usage, stderr);
        return 2;
    }
    key_and_iv material;
    position_tables tables;
    if (load_tables(args.tables,
                    tables_policy{"seal", args.allow_irregular, "--allow-irregular-tables"},
                    &tables, &material) != 0)
        return 1;
    if (args.verify)
        return verify_sealed_tree(args.paths[0], !args.no_trailer, material) == 0 ? 0 : 1;
    return seal_tree(args, material) == 0 ? 0 : 1;
}
