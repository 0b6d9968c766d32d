// seal: the host-side companion of unseal. Seals a plaintext staging area, or checks a sealed one.
#include "host/common/command_line.hpp"
#include "host/tables/fingerprint.hpp"
#include "host/tables/tables_loading.hpp"
#include "interrupt_signals.hpp"
#include "link_notes.hpp"
#include "scan.hpp"
#include "seal_arguments.hpp"
#include "seal_program.hpp"
#include "source_date_epoch.hpp"
#include "summary.hpp"
#include "verify.hpp"
#include "write.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {
// Carries the trailer choice, the expected bytes, the device binary and strict_links over to
// verify_sealed_tree. The bytes are copied with memcpy because one array member cannot be assigned
// from another.
verify_options verify_options_of(const seal_arguments& args) {
    verify_options options{
        args.options.trailer, args.trailer_given, {}, args.device_binary, args.strict_links};
    std::memcpy(options.trailer_bytes, args.options.trailer_bytes, sizeof options.trailer_bytes);
    return options;
}

int seal_tree(const seal_arguments& args, const key_and_iv& material) {
    bool destination_exists = false;
    const int destination_checked =
        check_destination(args.source, args.destination, &destination_exists);
    // The tree's problems are listed even when DEST has one, so one run shows them all.
    std::vector<tree_entry> entries;
    if (scan_staging_area(args.source, scan_options{false, args.options.trailer, args.strict_links},
                          &entries) != 0 ||
        destination_checked != 0)
        return -1;
    std::string fingerprint;
    // The fingerprint is computed before anything is written, so a failure here leaves DEST as it
    // was.
    if (key_fingerprint_hex(material, &fingerprint) != 0)
        return -1;
    // The handlers are installed just before writing, because write_sealed_tree leaves them to its
    // caller.
    catch_interrupt_signals();
    if (write_sealed_tree(args.source, args.destination, destination_exists, entries, material,
                          args.options) == 0) {
        print_seal_summary(args.destination, entries, args.options.trailer, fingerprint);
        print_link_notes(args.destination, entries);
        return 0;
    }
    // After an interrupted write, die_of_signal is called with that signal instead of returning
    // the status 1.
    if (interrupt_signal() != 0)
        die_of_signal(interrupt_signal());
    return -1;
}

int run_seal(seal_arguments& args) {
    key_and_iv material;
    position_tables tables;
    // The tables are loaded in both modes, because verifying needs the same key and IV as sealing.
    if (load_tables(args.tables, tables_policy{args.allow_irregular, "--allow-irregular-tables"},
                    &tables, &material) != 0)
        return 1;
    // Only sealing reads SOURCE_DATE_EPOCH, so --verify ignores it, even a malformed value.
    if (!args.verify && take_source_date_epoch(&args.options) != 0)
        return 1;
    if (args.verify)
        return verify_sealed_tree(args.source, verify_options_of(args), material) == 0 ? 0 : 1;
    return seal_tree(args, material) == 0 ? 0 : 1;
}
} // namespace

int main(int argc, char** argv) {
    return run_host_tool(seal_program, argc, argv, parse_seal_arguments, run_seal);
}
