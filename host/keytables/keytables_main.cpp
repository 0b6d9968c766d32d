// unseal-keytables: makes, checks and compiles a deployment's position tables.
#include "common/hex.hpp"
#include "common/printable_path.hpp"
#include "host/common/atomic_file.hpp"
#include "host/common/command_line.hpp"
#include "host/common/report.hpp"
#include "host/tables/fingerprint.hpp"
#include "host/tables/irregularities.hpp"
#include "host/tables/key_and_iv.hpp"
#include "host/tables/tables_file.hpp"
#include "host/tables/tables_loading.hpp"
#include "host/tables/tables_source.hpp"
#include "keytables_arguments.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char way_out[] = "--allow-irregular-tables (-DUNSEAL_ALLOW_IRREGULAR_TABLES=ON in the "
                       "device build)";

int load(const keytables_arguments& args, position_tables* tables, key_and_iv* material) {
    return load_tables(args.input, tables_policy{args.allow_irregular, way_out}, tables, material);
}

// A failure of no path, reported; the exit status of a failure.
int fail(const char* message) {
    (void)report_message(message);
    return 1;
}

// A new tables file is a secret: created for the owner alone, never over an existing file.
int write_new_tables(const key_and_iv& material, const char* output) {
    position_tables tables;
    if (tables_for_key(material, &tables) != 0)
        return fail("this key cannot be written as tables (a digit fills more than one row holds)");
    std::string fingerprint;
    if (key_fingerprint_hex(material, &fingerprint) != 0)
        return 1;
    text_output out;
    if (open_text_output(output, 0600, false, &out) != 0)
        return 1;
    write_tables_file(out.stream, tables);
    if (close_text_output(&out) != 0)
        return 1;
    // Said where it does not mix with the tables themselves.
    fprintf(out.stream == stdout ? stderr : stdout,
            "%s: new tables written to %s%s; SHA-256 of key and IV: %s\n", keytables_program,
            printable_path(out.name.c_str()).c_str(), out.stream == stdout ? "" : " (mode 0600)",
            fingerprint.c_str());
    return 0;
}

// The report is on standard output: each problem, then the verdict.
int check_tables(const keytables_arguments& args) {
    const char* path = args.input;
    position_tables tables;
    row_lines lines;
    if (read_tables_file(path, &tables, &lines) != 0)
        return 1;
    const std::vector<tables_problem> problems = find_irregularities(tables, &lines);
    for (const tables_problem& problem : problems)
        printf("%s\n", printable_path(describe_problem(path, problem).c_str()).c_str());
    if (refuses_tables(problems, tables, args.allow_irregular)) {
        printf("%s: %s\n", path,
               gives_no_position(tables) ? "empty, never accepted" : "irregular tables");
        return 1;
    }
    key_and_iv material;
    if (assemble_key_and_iv(tables, &material) != 0)
        return fail("out of memory");
    std::string fingerprint;
    if (key_fingerprint_hex(material, &fingerprint) != 0)
        return 1;
    printf("%s: %s\nSHA-256 of key and IV: %s\n", path,
           problems.empty() ? "well-formed" : "irregular tables, accepted", fingerprint.c_str());
    return 0;
}

void print_key(FILE* out, const key_and_iv& material, show_format format) {
    const std::string key = to_hex(material.key, sizeof material.key);
    const std::string iv = to_hex(material.iv, sizeof material.iv);
    const char* form = format == show_format::openssl ? "-K %s -iv %s\n"
                       : format == show_format::shell ? "KEY=%s IV=%s\n"
                                                      : "key %s\niv %s\n";
    fprintf(out, form, key.c_str(), iv.c_str());
}

// Writes what write makes to args.output, mode 0600: key, IV and tables are as secret as the
// tables file. Everything write needs is made before, so a failure there writes nothing.
template <typename Write>
int write_output(const keytables_arguments& args, bool replace, Write write) {
    text_output out;
    if (open_text_output(args.output, 0600, replace, &out) != 0)
        return 1;
    write(out.stream);
    return close_text_output(&out) == 0 ? 0 : 1;
}

int show_key(const keytables_arguments& args) {
    position_tables tables;
    key_and_iv material;
    if (load(args, &tables, &material) != 0)
        return 1;
    return write_output(args, false, [&](FILE* out) { print_key(out, material, args.format); });
}

// The generated source is rebuilt over its older self. Without its fingerprint the build could
// not be told apart from one of another key, so there is no source without one.
int emit_source(const keytables_arguments& args) {
    position_tables tables;
    key_and_iv material;
    if (load(args, &tables, &material) != 0)
        return 1;
    key_fingerprint_digest fingerprint;
    if (compute_key_fingerprint(material, &fingerprint) != 0)
        return 1;
    return write_output(
        args, true, [&](FILE* out) { write_tables_source(out, tables, fingerprint, args.input); });
}

int fingerprint_of(const keytables_arguments& args) {
    std::string fingerprint;
    if (read_build_fingerprint(args.input, &fingerprint) != 0)
        return 1;
    printf("%s: SHA-256 of key and IV: %s\n", printable_path(args.input).c_str(),
           fingerprint.c_str());
    return 0;
}

int run_keytables(keytables_arguments& args) {
    switch (args.action) {
    case keytables_action::new_tables: {
        key_and_iv material;
        if (random_key_and_iv(&material) != 0)
            return fail("the OS's random source failed");
        return write_new_tables(material, args.output);
    }
    case keytables_action::tables_for_key:
        return write_new_tables(args.material, args.output);
    case keytables_action::check:
        return check_tables(args);
    case keytables_action::show:
        return show_key(args);
    case keytables_action::emit_source:
        return emit_source(args);
    case keytables_action::fingerprint_of:
        return fingerprint_of(args);
    }
    return 1;
}
} // namespace

int main(int argc, char** argv) {
    return run_host_tool(keytables_program, argc, argv, parse_keytables_arguments, run_keytables);
}
