// Paths in the one-line reports of the decryption.
#pragma once

#include <string>

// A name may hold any byte but "/" and NUL: a newline in one would split its report in two, and
// a report must stay one line. Control characters are written as C escapes (\n, \t, \r, \ooo);
// every other byte, so every path of a well-formed package, is written as it is.
std::string printable_path(const char* path);
