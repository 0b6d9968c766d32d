// Reading, checking and writing the deployment's tables file.
#include "key_tables_file.hpp"
#include "common/key_assembly.hpp"
#include "host/common/report.hpp"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace key_tables;

namespace {
struct file_closer {
    void operator()(FILE* f) const { (void)fclose(f); }
};
using owned_file = std::unique_ptr<FILE, file_closer>;

struct line_parser {
    const char* cursor;
    void skip_blanks() {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\r')
            ++cursor;
    }
    bool at_end() {
        skip_blanks();
        return *cursor == '\0' || *cursor == '\n' || *cursor == '#';
    }
};

int report_at_line(const char* path, int line, const std::string& reason) {
    return report_failure(std::string(path) + ":" + std::to_string(line), reason);
}

// One "key D: V V ..." or "iv D: V V ..." line into its row; "" or the reason it is malformed.
std::string parse_row_line(const char* text, int line, position_tables* tables, row_lines* lines) {
    line_parser p{text};
    p.skip_blanks();
    bool is_key;
    if (std::strncmp(p.cursor, "key", 3) == 0) {
        is_key = true;
        p.cursor += 3;
    } else if (std::strncmp(p.cursor, "iv", 2) == 0) {
        is_key = false;
        p.cursor += 2;
    } else {
        return "expected \"key D:\" or \"iv D:\"";
    }
    if (*p.cursor != ' ' && *p.cursor != '\t')
        return "expected a blank after the table name";
    p.skip_blanks();
    const int row = hex_digit_value(*p.cursor);
    if (row < 0 || p.cursor[1] != ':')
        return "expected one lower-case hex digit and \":\"";
    p.cursor += 2;

    int& seen_on = is_key ? lines->key[row] : lines->iv[row];
    if (seen_on != 0)
        return std::string(is_key ? "key" : "iv") + " row " + p.cursor[-2] +
               " given twice, first on line " + std::to_string(seen_on);
    seen_on = line;

    unsigned char* cells = is_key ? tables->key_rows[row] : tables->iv_rows[row];
    const int capacity = is_key ? key_row_positions : iv_row_positions;
    int count = 0;
    while (!p.at_end()) {
        if (!std::isdigit(static_cast<unsigned char>(*p.cursor)))
            return "expected a decimal value";
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(p.cursor, &end, 10);
        if (errno != 0 || value > 255)
            return "value out of range 0-255";
        if (*end != '\0' && *end != '\n' && *end != ' ' && *end != '\t' && *end != '\r' &&
            *end != '#')
            return "expected a decimal value";
        if (count == capacity)
            return "more than " + std::to_string(capacity) + " values in one row";
        cells[count++] = static_cast<unsigned char>(value);
        p.cursor = end;
    }
    return "";
}

// Unbiased index below bound from the OS's random source.
int random_below(int bound, int* out) {
    const unsigned limit = 256u - 256u % static_cast<unsigned>(bound);
    for (;;) {
        unsigned char byte;
        if (getrandom(&byte, 1, 0) != 1)
            return -1;
        if (byte < limit) {
            *out = byte % bound;
            return 0;
        }
    }
}

template <int Positions>
int fill_rows(const unsigned char* bytes, int text_length,
              unsigned char (&rows)[digit_rows][Positions]) {
    std::memset(rows, 0, sizeof rows);
    int counts[digit_rows] = {};
    for (int p = 0; p < text_length; ++p) {
        const int nibble = p % 2 == 0 ? bytes[p / 2] >> 4 : bytes[p / 2] & 0x0f;
        if (counts[nibble] == Positions)
            return -1; // one digit at every position: the row cannot hold them all
        rows[nibble][counts[nibble]++] = static_cast<unsigned char>(p == 0 ? position_zero : p);
    }
    for (int d = 0; d < digit_rows; ++d)
        for (int i = counts[d] - 1; i > 0; --i) {
            int j;
            if (random_below(i + 1, &j) != 0)
                return -1;
            std::swap(rows[d][i], rows[d][j]);
        }
    return 0;
}

template <int Positions>
void write_rows(FILE* out, const char* name, const unsigned char (&rows)[digit_rows][Positions]) {
    for (int d = 0; d < digit_rows; ++d) {
        fprintf(out, "%s %x:", name, d);
        for (int c = 0; c < Positions && rows[d][c] != 0; ++c)
            fprintf(out, " %d", rows[d][c]);
        fputc('\n', out);
    }
}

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

int read_tables_file(const char* path, position_tables* tables, row_lines* lines) {
    std::memset(tables, 0, sizeof *tables);
    row_lines own_lines;
    if (lines == nullptr)
        lines = &own_lines;
    std::memset(lines, 0, sizeof *lines);
    owned_file file(fopen(path, "r"));
    if (!file)
        return report_errno(path, "cannot open", errno);
    char text[4096];
    for (int line = 1; fgets(text, sizeof text, file.get()) != nullptr; ++line) {
        if (std::strchr(text, '\n') == nullptr && !feof(file.get()))
            return report_at_line(path, line, "line too long");
        line_parser p{text};
        if (p.at_end())
            continue;
        std::string reason = parse_row_line(text, line, tables, lines);
        if (!reason.empty())
            return report_at_line(path, line, reason);
    }
    if (ferror(file.get()))
        return report_errno(path, "cannot read", errno);
    return 0;
}

int assemble_key_and_iv(const position_tables& tables, key_and_iv* out) {
    unsigned char* key = nullptr;
    unsigned char* iv = nullptr;
    if (build_key_material_from(tables, &key, &iv) != 0)
        return -1;
    std::memcpy(out->key, key, key_bytes);
    std::memcpy(out->iv, iv, iv_bytes);
    std::free(key);
    std::free(iv);
    return 0;
}

int compute_key_fingerprint(const key_and_iv& material, key_fingerprint_digest* fingerprint) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(&material, sizeof material, digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != key_fingerprint_bytes)
        return -1;
    std::memcpy(fingerprint->bytes, digest, key_fingerprint_bytes);
    return 0;
}

std::string key_fingerprint(const key_and_iv& material) {
    key_fingerprint_digest fingerprint;
    if (compute_key_fingerprint(material, &fingerprint) != 0)
        return "";
    return to_hex(fingerprint.bytes, key_fingerprint_bytes);
}

int tables_for_key(const key_and_iv& material, position_tables* tables) {
    if (fill_rows(material.key, key_text_length, tables->key_rows) != 0)
        return -1;
    return fill_rows(material.iv, iv_text_length, tables->iv_rows);
}

int random_key_and_iv(key_and_iv* out) {
    const ssize_t wanted = sizeof *out;
    return getrandom(out, sizeof *out, 0) == wanted ? 0 : -1;
}

void write_tables_file(FILE* out, const position_tables& tables) {
    fputs("# unseal position tables: the deployment's key material. Keep this file secret.\n", out);
    write_rows(out, "key", tables.key_rows);
    write_rows(out, "iv", tables.iv_rows);
}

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
