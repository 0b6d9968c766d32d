// The generated source of the device build: the tables and the note of their key's fingerprint.
#include "tables_source.hpp"

using namespace key_tables;

namespace {
// An ELF note, in an allocated section of its own: strip keeps it, nothing reads it at run time.
void write_fingerprint_note(FILE* out, const key_fingerprint_digest& fingerprint) {
    const unsigned char* digest = fingerprint.bytes;
    fprintf(out,
            "\n// SHA-256 of the key and IV these tables give, never the key: unseal-keytables\n"
            "// --fingerprint-of tells which key a build carries.\n"
            "namespace {\n"
            "struct tables_note {\n"
            "    unsigned name_size, description_size, type;\n"
            "    char name[%zu];\n"
            "    unsigned char description[%zu];\n"
            "};\n"
            "__attribute__((section(\".note.unseal.tables\"), used, aligned(4)))\n"
            "const tables_note fingerprint_note = {%zu, %zu, %u, \"%s\", {",
            (sizeof tables_note_owner + 3) / 4 * 4, key_fingerprint_bytes, sizeof tables_note_owner,
            key_fingerprint_bytes, tables_note_type, tables_note_owner);
    for (size_t i = 0; i < key_fingerprint_bytes; ++i)
        fprintf(out, "%s%d", i == 0 ? "" : ",", digest[i]);
    fputs("}};\n} // namespace\n", out);
}

template <int Positions>
void write_rows_source(FILE* out, const unsigned char (&rows)[digit_rows][Positions]) {
    fputs("    {\n", out);
    for (int d = 0; d < digit_rows; ++d) {
        fputs("        {", out);
        for (int c = 0; c < Positions && rows[d][c] != 0; ++c)
            fprintf(out, "%d,", rows[d][c]);
        fputs("},\n", out);
    }
    fputs("    },\n", out);
}
} // namespace

void write_tables_source(FILE* out, const position_tables& tables,
                         const key_fingerprint_digest& fingerprint, const char* origin) {
    fprintf(out, "// Generated from %s by unseal-keytables; do not edit.\n", origin);
    fputs("#include \"package/key_tables.hpp\"\n\nconst position_tables deployment_tables = {\n",
          out);
    write_rows_source(out, tables.key_rows);
    write_rows_source(out, tables.iv_rows);
    fputs("};\n", out);
    write_fingerprint_note(out, fingerprint);
}
