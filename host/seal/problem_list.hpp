// Every problem of a tree in one run: each on a line of its own up to a limit, then a count.
#pragma once

#include <cstdio>
#include <string>

struct problem_list {
    FILE* out;
    const char* prefix; // "seal: ", or "" for a report on standard output
    int shown_at_most;
    int count;
};

constexpr int problems_shown = 20;

problem_list make_problem_list(FILE* out, const char* prefix);

// "PREFIX PATH: REASON", control characters of both escaped; shown while under the limit.
void add_problem(problem_list* list, const std::string& path, const std::string& reason);

// After several problems, or more than were shown: "PREFIX WHERE: N problems[, the first M
// shown]". Nothing for none or one.
void close_problem_list(const problem_list& list, const std::string& where);
