// seal: the host-side companion of unseal. Seals a plaintext staging area, or checks a sealed one.
#include "interrupt_signals.hpp"
#include "seal.hpp"
#include "tables_loading.hpp"

#include <string>
#include <vector>

namespace {
// Checks the destination and scans the source before anything is written; interrupt signals are
// caught only for the writing, and if one arrived during a failed write, the process ends through
// die_of_signal after write_sealed_tree has removed what it wrote.
int seal_tree(const seal_arguments& args, const key_and_iv& material) {
    bool destination_exists = false;
    if (check_destination(args.source, args.destination, &destination_exists) != 0)
        return -1;
    std::vector<tree_entry> entries;
    if (scan_staging_area(args.source, scan_options{false, args.options.trailer}, &entries) != 0)
        return -1;
    catch_interrupt_signals();
    if (write_sealed_tree(args.source, args.destination, destination_exists, entries, material,
                          args.options) == 0)
        return 0;
    if (interrupt_signal() != 0)
        die_of_signal(interrupt_signal());
    return -1;
}
} // namespace

int main(int argc, char** argv) {
    seal_arguments args;
    const int parsed = parse_seal_arguments(argc, argv, &args);
    if (parsed != 0)
        return parsed == 1 ? 0 : 2;
    key_and_iv material;
    position_tables tables;
    if (load_tables(args.tables,
                    tables_policy{"seal", args.allow_irregular, "--allow-irregular-tables"},
                    &tables, &material) != 0)
        return 1;
    // Verifying needs the loaded key as well and writes nothing.
    if (args.verify)
        return verify_sealed_tree(args.source, args.options.trailer, material) == 0 ? 0 : 1;
    return seal_tree(args, material) == 0 ? 0 : 1;
}
