// Irregular tables stop a host tool unless the user says that the devices already carry them.
#include "tables_loading.hpp"

#include "common/printable_path.hpp"
#include "tables_irregularities.hpp"

#include <cstdio>

namespace {
// Joins a count and a noun, adding an "s" unless the count is one: 1 gives "1 problem", 3 gives "3
// problems".
std::string count_of(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
} // namespace

int load_tables(const char* path, const tables_policy& policy, position_tables* tables,
                key_and_iv* material) {
    std::string error;
    row_lines lines;
    // A file that cannot be read is reported with the program's name and the reader's own error
    // text, and nothing more is attempted.
    if (read_tables_file(path, tables, &error, &lines) != 0) {
        fprintf(stderr, "%s: %s\n", policy.program, error.c_str());
        return -1;
    }
    const std::vector<tables_problem> problems = find_irregularities(*tables, &lines);
    // Tables with no problem are accepted. Tables with problems are accepted only if the policy
    // allows irregular tables and they give a position, so tables that give none are refused even
    // then.
    const bool refused =
        !problems.empty() && (!policy.allow_irregular || gives_no_position(*tables));
    // Every problem is printed before the verdict, and "warning: " is added only when the tables
    // are still accepted.
    for (const tables_problem& problem : problems)
        fprintf(stderr, "%s: %s%s\n", policy.program,
                refused ? "" : "warning: ", describe_problem(path, problem).c_str());
    if (refused) {
        if (gives_no_position(*tables))
            fprintf(stderr, "%s: %s: refused: tables that give no position are never used\n",
                    policy.program, printable_path(path).c_str());
        else
            fprintf(stderr,
                    "%s: %s: irregular tables (%s), refused; %s accepts them for "
                    "devices that already carry them\n",
                    policy.program, printable_path(path).c_str(),
                    count_of(problems.size(), "problem").c_str(), policy.way_out);
        return -1;
    }
    // Key and IV are assembled only from accepted tables.
    if (assemble_key_and_iv(*tables, material) != 0) {
        fprintf(stderr, "%s: out of memory\n", policy.program);
        return -1;
    }
    return 0;
}
