// The one-line reports of the decryptor and the walk: the device's output, in one place. Every
// path is written in printable form, so each report stays one line.
#pragma once

namespace report {
// "WHAT", on standard output.
constexpr char invalid_input_parameters[] = "Invalid input parameters";
// "WHAT PATH", on standard output.
constexpr char not_a_regular_file[] = "Not a regular file";
constexpr char file_too_large[] = "File too large";
constexpr char already_decrypted[] = "Already decrypted";
constexpr char unable_to_stat[] = "Unable to stat file:";
constexpr char link_not_followed[] = "Link not followed";
constexpr char outside_the_setup_tree[] = "Outside the setup tree";
constexpr char link_to_a_clear_file[] = "Link to a clear file";
constexpr char already_walked[] = "Already walked";
constexpr char path_too_long[] = "Path too long";
// "WHAT PATH (ERRNO:TEXT)", on standard output.
constexpr char open_failed[] = "Open file fail";
constexpr char mmap_failed[] = "Mmap file fail";
constexpr char allocate_failed[] = "Allocate fail";
// "WHAT (ERRNO:TEXT)", on standard output.
constexpr char munmap_failed[] = "Munmap fail";
constexpr char truncate_failed[] = "Truncate fail";
// "WHAT PATH", on standard error.
constexpr char cannot_open_directory[] = "Can't open";
} // namespace report

void report_line(const char* what);
void report_path(const char* what, const char* path);
void report_path_with_error(const char* what, const char* path, int error);
void report_error(const char* what, int error);
void report_path_on_stderr(const char* what, const char* path);
