// A tool run to read the device's root file system (a decompressor, unsquashfs, debugfs): an
// argument vector, no shell, its standard output read through a pipe and its standard error
// kept for the message when it fails. The child and every descriptor are owned here.
#pragma once

#include "common/owned_resources.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

// A child process, killed and reaped when its holder goes without having waited for it.
class owned_child {
  public:
    owned_child() = default;
    explicit owned_child(pid_t pid) : pid_(pid) {}
    owned_child(owned_child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    owned_child& operator=(const owned_child&) = delete;
    ~owned_child();

    // Takes a started child; the holder must hold none.
    void adopt(pid_t pid) { pid_ = pid; }

    // Its wait status into *status; 0, or -1 with errno.
    [[nodiscard]] int wait(int* status);

  private:
    pid_t pid_ = -1;
};

struct running_tool {
    std::string name; // argv[0], as the messages name it
    owned_child child;
    owned_fd output; // the read end of its standard output
    owned_fd errors; // a memory file its standard error goes to
};

// A path as an operand no tool takes for an option ("./-x" for "-x"): unsquashfs has no "--".
std::string operand_path(const std::string& path);

// Starts argv[0] (found on PATH) in the C locale, no pager, its standard input input (or
// /dev/null when -1). 0, or -1 once reported: a tool that is not installed is named with the
// Debian package that has it.
[[nodiscard]] int start_tool(const std::vector<std::string>& argv, running_tool* tool,
                             int input = -1);

// Reads what is left of its output (so that it never dies of a closed pipe), waits for it, and
// reports its failure with its own message, about path. 0 when it exited 0, or -1 once reported.
[[nodiscard]] int finish_tool(running_tool* tool, const std::string& path);

// What the tool wrote on its standard error so far.
std::string tool_errors(const running_tool& tool);

// Runs the tool to its end, its whole output appended to *output. 0, or -1 once reported.
[[nodiscard]] int run_tool(const std::vector<std::string>& argv, const std::string& path,
                           std::string* output, int input = -1);

// Runs the tool, the first length bytes of its output into *head. 0, or -1 once reported.
[[nodiscard]] int tool_head(const std::vector<std::string>& argv, const std::string& path,
                            size_t length, std::string* head);
