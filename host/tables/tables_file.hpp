// The deployment's tables file, on the build host.
//
// Format: "#" starts a comment, blank lines are ignored, every other line is
//   key D: V V ...   (at most 63 values)   or   iv D: V V ...   (at most 31 values)
// where D is one lower-case hex digit (the row) and each V a cell value 0-255: a text position,
// 255 standing for position 0 and 0 ending the row's list. A row not given is empty.
#pragma once

#include "package/key_tables.hpp"

#include <cstdio>

// The line of the tables file that gave each row; 0 for a row not given.
struct row_lines {
    int key[key_tables::digit_rows];
    int iv[key_tables::digit_rows];
};

// 0, or -1 once "FILE:LINE: reason" (or "FILE: reason") is reported. Rows are taken as written,
// values after a row's ending 0 included; lines, when given, gets each row's line.
[[nodiscard]] int read_tables_file(const char* path, position_tables* tables,
                                   row_lines* lines = nullptr);

void write_tables_file(FILE* out, const position_tables& tables);
