// How a host tool says a failure: once, where it happens, on standard error, with the path and
// the cause; callers pass -1 up and add nothing.
#pragma once

#include <string>

// The name the reports begin with ("seal"); run_host_tool sets it.
void set_report_program(const char* program);

// "PROGRAM: PATH: REASON". A reason may quote names (a link's text, a value given), so both are
// escaped as paths are: one report stays one line. Returns -1.
int report_failure(const std::string& path, const std::string& reason);
// The same for a fixed reason: the text reaches the binary whole, where the string overload's
// inlined copy of a literal splits it in pieces that read as misspelt words (lintian's check).
int report_failure(const std::string& path, const char* reason);
// "PROGRAM: PATH: WHAT: strerror(error)"; -1.
int report_errno(const std::string& path, const char* what, int error);
// "PROGRAM: TEXT", for a failure of no path; -1.
int report_message(const std::string& text);
