/*
 * Runs a shell command with its output and error redirected to files in a temporary directory,
 * then reads both back into the result.
 */
#include "run_result.hpp"

#include "test_support.hpp"

namespace test_support {

run_result run_captured(const std::string& command_line) {
    temp_dir dir;
    run_result result;
    result.status = run_command(command_line + " > " + shell_quote(dir / "out") + " 2> " +
                                shell_quote(dir / "err"));
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    return result;
}

} // namespace test_support
