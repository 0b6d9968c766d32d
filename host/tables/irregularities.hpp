// What makes position tables irregular, each problem once with the lines of the file it concerns.
//
// Regular tables give every position of the key text and of the IV text exactly once and hold
// no value after a row's ending 0. The device takes any tables all the same: where two rows give
// a position the higher digit wins, a position no row gives is the digit 0, and values past a
// row's end or past the text are ignored.
#pragma once

#include "package/key_tables.hpp"
#include "tables_file.hpp"

#include <string>
#include <vector>

struct tables_problem {
    std::vector<int> lines; // lines of the tables file it concerns, ascending; none when unknown
    std::string text;
};

// Every irregularity, ordered by line; the positions not given come last, one problem per
// table. Tables that give no position at all are one problem, "empty". lines may be null.
std::vector<tables_problem> find_irregularities(const position_tables& tables,
                                                const row_lines* lines);

// True when no row of either table gives a position: the device's key would be all zeros.
bool gives_no_position(const position_tables& tables);

// Whether a host tool refuses tables of these problems: irregular ones unless they are allowed,
// and tables that give no position always.
bool refuses_tables(const std::vector<tables_problem>& problems, const position_tables& tables,
                    bool allow_irregular);

// "FILE:LINE: text", or "FILE: text" for a problem of no line.
std::string describe_problem(const std::string& path, const tables_problem& problem);
