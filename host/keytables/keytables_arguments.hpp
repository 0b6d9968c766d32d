// unseal-keytables: what its command line asks for.
#pragma once

#include "host/common/command_line.hpp"

#include "host/tables/key_and_iv.hpp"

#include <string>

// The name every message of unseal-keytables begins with.
constexpr char keytables_program[] = "unseal-keytables";

enum class keytables_action {
    new_tables,
    tables_for_key,
    check,
    show,
    emit_source,
    fingerprint_of
};

// How --show prints the key and IV.
enum class show_format {
    plain,   // "key HEX\niv HEX"
    openssl, // "-K HEX -iv HEX", for the openssl enc command line
    shell,   // "KEY=HEX IV=HEX", for a shell's eval or env
};

struct keytables_arguments {
    keytables_action action = keytables_action::new_tables;
    key_and_iv material{};        // of --key and --iv
    const char* input = nullptr;  // the tables file of --check, --show, --emit-source; the
                                  // binary of --fingerprint-of
    const char* output = nullptr; // -o FILE, or the OUT of --emit-source; null or "-": stdout
    show_format format = show_format::plain;
    bool allow_irregular = false;
};

[[nodiscard]] parse_result parse_keytables_arguments(int argc, char** argv,
                                                     keytables_arguments* args);
