// Irregular tables stop a host tool unless the user says that the devices already carry them.
#include "tables_loading.hpp"

#include "host/common/report.hpp"
#include "irregularities.hpp"

namespace {
// "1 problem", "3 problems".
std::string count_of(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}
} // namespace

int load_tables(const char* path, const tables_policy& policy, position_tables* tables,
                key_and_iv* material) {
    row_lines lines;
    if (read_tables_file(path, tables, &lines) != 0)
        return -1;
    // lines lets each problem name the lines of the file it concerns.
    const std::vector<tables_problem> problems = find_irregularities(*tables, &lines);
    const bool refused = refuses_tables(problems, *tables, policy.allow_irregular);
    // Every problem is reported whether or not the tables are refused, prefixed "warning: " when
    // they pass.
    for (const tables_problem& problem : problems)
        (void)report_message((refused ? "" : "warning: ") + describe_problem(path, problem));
    // Empty tables are refused whatever the policy, so way_out is not offered for them.
    if (refused && gives_no_position(*tables))
        return report_failure(path, "refused: tables that give no position are never used");
    if (refused)
        return report_failure(path, "irregular tables (" + count_of(problems.size(), "problem") +
                                        "), refused; " + policy.way_out +
                                        " accepts them for devices that already carry them");
    // Assembled only for tables that passed, so material is not written when the tables are
    // refused.
    if (assemble_key_and_iv(*tables, material) != 0)
        return report_message("out of memory");
    return 0;
}
