// unseal-keytables: makes, checks and compiles a deployment's position tables.
#include "atomic_file.hpp"
#include "key_tables_file.hpp"
#include "tables_irregularities.hpp"
#include "tables_loading.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Printed to standard error, with exit status 2, whenever the arguments match none of these forms;
// -o is only honoured by the --new and --key forms.
const char usage[] = "usage: unseal-keytables --new [-o FILE]\n"
                     "       unseal-keytables --key HEX64 --iv HEX32 [-o FILE]\n"
                     "       unseal-keytables --check [--allow-irregular-tables] FILE\n"
                     "       unseal-keytables --show [--allow-irregular-tables] FILE\n"
                     "       unseal-keytables --emit-source [--allow-irregular-tables] FILE OUT\n";

// Set by main when the flag appears anywhere on the command line, and read by load and
// check_tables.
bool allow_irregular = false;
const char way_out[] = "--allow-irregular-tables (-DUNSEAL_ALLOW_IRREGULAR_TABLES=ON in the "
                       "device build)";

// Applies the tool's policy to load_tables; on a nonzero result the callers return 1 without
// adding a message of their own.
int load(const char* path, position_tables* tables, key_and_iv* material) {
    return load_tables(path, tables_policy{"unseal-keytables", allow_irregular, way_out}, tables,
                       material);
}

// Returns 1 so that every caller can end with return fail(...) and exit with status 1.
int fail(const std::string& message) {
    fprintf(stderr, "unseal-keytables: %s\n", message.c_str());
    return 1;
}

// A new tables file is a secret: created for the owner alone, never over an existing file.
int write_new_tables(const key_and_iv& material, const char* output) {
    position_tables tables;
    // A nonzero result means the key cannot be laid out as tables, so nothing is opened or
    // written.
    if (tables_for_key(material, &tables) != 0)
        return fail("this key cannot be written as tables (a digit fills more than one row holds)");
    text_output out;
    std::string error;
    // The output is null when no -o was given, and it is passed on to open_text_output as it is.
    if (open_text_output(output, 0600, false, &out, &error) != 0)
        return fail(error);
    write_tables_file(out.stream, tables);
    // Any error from closing the output fails the command, even after the tables were written.
    if (close_text_output(&out, &error) != 0)
        return fail(error);
    return 0;
}

// A fingerprint tells two deployments' keys apart without showing either.
std::string fingerprint(const key_and_iv& material) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole key_and_iv object, key and IV together, so a change in either
    // gives a different fingerprint.
    if (EVP_Digest(&material, sizeof material, digest, &length, EVP_sha256(), nullptr) != 1)
        return "";
    return to_hex(digest, length);
}

// The report is on standard output: each problem, then the verdict.
int check_tables(const char* path) {
    position_tables tables;
    row_lines lines;
    std::string error;
    // Reads the file without the loading policy, so that every irregularity can be listed instead
    // of the file being refused; the row lines let each problem name where it occurs.
    if (read_tables_file(path, &tables, &error, &lines) != 0)
        return fail(error);
    const std::vector<tables_problem> problems = find_irregularities(tables, &lines);
    for (const tables_problem& problem : problems)
        printf("%s\n", describe_problem(path, problem).c_str());
    // Irregular tables fail unless --allow-irregular-tables was given, and tables that give no
    // position fail even then. For example, one problem with the flag on non-empty tables prints
    // the problem and ends with "irregular tables, accepted" and exit 0.
    if (!problems.empty() && (!allow_irregular || gives_no_position(tables))) {
        printf("%s: %s\n", path,
               gives_no_position(tables) ? "empty, never accepted" : "irregular tables");
        return 1;
    }
    key_and_iv material;
    if (assemble_key_and_iv(tables, &material) != 0)
        return fail("out of memory");
    printf("%s: %s\nSHA-256 of key and IV: %s\n", path,
           problems.empty() ? "well-formed" : "irregular tables, accepted",
           fingerprint(material).c_str());
    return 0;
}

int show_tables(const char* path) {
    position_tables tables;
    key_and_iv material;
    if (load(path, &tables, &material) != 0)
        return 1;
    // Prints the secret key and IV in hex on standard output.
    printf("key %s\niv %s\n", to_hex(material.key, sizeof material.key).c_str(),
           to_hex(material.iv, sizeof material.iv).c_str());
    return 0;
}

int emit_source(const char* path, const char* output) {
    position_tables tables;
    key_and_iv material;
    // Goes through the same policy as --show, so irregular tables need the flag here too.
    if (load(path, &tables, &material) != 0)
        return 1;
    // The source holds the tables: as secret as they are.
    text_output out;
    std::string error;
    if (open_text_output(output, 0600, true, &out, &error) != 0)
        return fail(error);
    write_tables_source(out.stream, tables, path);
    if (close_text_output(&out, &error) != 0)
        return fail(error);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    const auto is = [&](int i, const char* flag) {
        return i < argc && std::strcmp(argv[i], flag) == 0;
    };
    // Removes every copy of the flag and shifts the later arguments down, copying argv[argc],
    // which is null, into the last slot; --i makes the argument that moved into slot i get checked
    // as well.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--allow-irregular-tables") == 0) {
            allow_irregular = true;
            for (int j = i; j < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    const char* output = nullptr;
    // -o is only seen as the last two arguments: for "--new -o f", argc 4 becomes 2 and the output
    // is f.
    if (argc >= 2 && is(argc - 2, "-o")) {
        output = argv[argc - 1];
        argc -= 2;
    }
    if (argc == 2 && is(1, "--new")) {
        key_and_iv material;
        if (random_key_and_iv(&material) != 0)
            return fail("the OS's random source failed");
        return write_new_tables(material, output);
    }
    if (argc == 5 && is(1, "--key") && is(3, "--iv")) {
        key_and_iv material;
        if (parse_hex(argv[2], material.key, sizeof material.key) != 0 ||
            parse_hex(argv[4], material.iv, sizeof material.iv) != 0)
            return fail("--key takes 64 hex digits and --iv 32");
        return write_new_tables(material, output);
    }
    // The --check, --show and --emit-source forms refuse -o.
    if (output == nullptr && argc == 3 && is(1, "--check"))
        return check_tables(argv[2]);
    if (output == nullptr && argc == 3 && is(1, "--show"))
        return show_tables(argv[2]);
    if (output == nullptr && argc == 4 && is(1, "--emit-source"))
        return emit_source(argv[2], argv[3]);
    fputs(usage, stderr);
    return 2;
}
