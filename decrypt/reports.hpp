// The one-line reports of the decryptor and the walk: the device's output, in one place. Every
// path is written in printable form, so each report stays one line.
#pragma once

namespace report {
// "WHAT", on standard output.
inline constexpr char invalid_input_parameters[] = "Invalid input parameters";
// "WHAT PATH", on standard output.
inline constexpr char not_a_regular_file[] = "Not a regular file";
inline constexpr char file_too_large[] = "File too large";
inline constexpr char already_decrypted[] = "Already decrypted";
inline constexpr char unable_to_stat[] = "Unable to stat file:";
inline constexpr char link_not_followed[] = "Link not followed";
inline constexpr char outside_the_setup_tree[] = "Outside the setup tree";
inline constexpr char link_to_a_clear_file[] = "Link to a clear file";
inline constexpr char already_walked[] = "Already walked";
inline constexpr char path_too_long[] = "Path too long";
// "WHAT PATH (ERRNO:TEXT)", on standard output.
inline constexpr char open_failed[] = "Open file fail";
inline constexpr char mmap_failed[] = "Mmap file fail";
inline constexpr char allocate_failed[] = "Allocate fail";
// "WHAT (ERRNO:TEXT)", on standard output.
inline constexpr char munmap_failed[] = "Munmap fail";
inline constexpr char truncate_failed[] = "Truncate fail";
// "WHAT PATH", on standard error.
inline constexpr char cannot_open_directory[] = "Can't open";
} // namespace report

void report_line(const char* what);
void report_path(const char* what, const char* path);
// "WHAT DIR/NAME", for a path that was never joined.
void report_joined_path(const char* what, const char* dir, const char* name);
void report_path_with_error(const char* what, const char* path, int error);
void report_error(const char* what, int error);
void report_path_on_stderr(const char* what, const char* path);
