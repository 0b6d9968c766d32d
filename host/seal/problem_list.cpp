/*
 * Prints each added problem while count is within shown_at_most, and counts every one;
 * close_problem_list then sums up. Example: 25 problems give 20 lines, then "seal: TOP: 25
 * problems, the first 20 shown". A single problem gives no summary line.
 */
#include "problem_list.hpp"

#include "common/printable_path.hpp"

problem_list make_problem_list(FILE* out, const char* prefix) {
    return problem_list{out, prefix, problems_shown, 0};
}

void add_problem(problem_list* list, const std::string& path, const std::string& reason) {
    if (++list->count <= list->shown_at_most)
        fprintf(list->out, "%s%s: %s\n", list->prefix, printable_path(path.c_str()).c_str(),
                printable_path(reason.c_str()).c_str());
}

void close_problem_list(const problem_list& list, const std::string& where) {
    if (list.count <= 1)
        return;
    fprintf(list.out, "%s%s: %d problems", list.prefix, printable_path(where.c_str()).c_str(),
            list.count);
    if (list.count > list.shown_at_most)
        fprintf(list.out, ", the first %d shown", list.shown_at_most);
    fputc('\n', list.out);
}
