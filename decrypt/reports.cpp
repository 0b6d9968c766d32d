// The report lines' shapes; their texts are in reports.hpp.
#include "reports.hpp"
#include "common/printable_path.hpp"

#include <cstdio>
#include <cstring>

// puts adds the newline itself, and the text is printed as it is, never read as a format.
void report_line(const char* what) {
    puts(what);
}

void report_path(const char* what, const char* path) {
    printf("%s %s\n", what, printable_path(path).c_str());
}

void report_joined_path(const char* what, const char* dir, const char* name) {
    // Each half is made printable on its own and the slash is added only in the output, so no
    // joined buffer is needed.
    printf("%s %s/%s\n", what, printable_path(dir).c_str(), printable_path(name).c_str());
}

void report_path_with_error(const char* what, const char* path, int error) {
    printf("%s %s (%d:%s)\n", what, printable_path(path).c_str(), error, strerror(error));
}

void report_error(const char* what, int error) {
    printf("%s (%d:%s)\n", what, error, strerror(error));
}

// The one report in this file written to standard error rather than standard output.
void report_path_on_stderr(const char* what, const char* path) {
    fprintf(stderr, "%s %s\n", what, printable_path(path).c_str());
}
