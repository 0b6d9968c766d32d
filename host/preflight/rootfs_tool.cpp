/*
 * Starts helper programs with posix_spawnp, with no shell, and collects their output and failures.
 * start_tool connects standard input to /dev/null or a given descriptor, standard output to a pipe
 * the caller reads, and standard error to a memory file, and it runs the tool in a C-locale
 * environment with pagers set to a fixed value. The running_tool it fills owns the child and both
 * descriptors. After reading, the caller must call finish_tool, which drains the rest of the
 * output, reaps the child, and turns a nonzero exit or a signal into one report. run_tool collects
 * all of a tool's output and tool_head only its first bytes.
 */
#include "rootfs_tool.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "host/common/text_lines.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {
// The Debian package of each tool the reading runs, for the message when one is missing.
const char* debian_package(const std::string& tool) {
    struct entry {
        const char* tool;
        const char* package;
    };
    static const entry packages[] = {{"gzip", "gzip"},
                                     {"bzip2", "bzip2"},
                                     {"xz", "xz-utils"},
                                     {"zstd", "zstd"},
                                     {"unsquashfs", "squashfs-tools"},
                                     {"debugfs", "e2fsprogs"}};
    for (const entry& e : packages)
        if (tool == e.tool)
            return e.package;
    return nullptr;
}

// Destroys the file actions only if init succeeded, so ready() must be checked before get() is
// used.
class owned_spawn_actions {
  public:
    owned_spawn_actions() { ready_ = posix_spawn_file_actions_init(&actions_) == 0; }
    owned_spawn_actions(const owned_spawn_actions&) = delete;
    owned_spawn_actions& operator=(const owned_spawn_actions&) = delete;
    ~owned_spawn_actions() {
        if (ready_)
            (void)posix_spawn_file_actions_destroy(&actions_);
    }
    bool ready() const { return ready_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ready_ = false;
};

// The caller's environment in the C locale: the tools' messages are shown as they are.
std::vector<std::string> c_locale_environment() {
    std::vector<std::string> env;
    // Any existing LC_ALL, LANGUAGE, PAGER and DEBUGFS_PAGER entries are dropped before the fixed
    // ones are appended, so each appears once; the '=' in each prefix keeps a name such as PAGERX
    // from matching.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LC_ALL=", 7) != 0 && std::strncmp(*e, "LANGUAGE=", 9) != 0 &&
            std::strncmp(*e, "PAGER=", 6) != 0 && std::strncmp(*e, "DEBUGFS_PAGER=", 14) != 0)
            env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");
    env.emplace_back("LANGUAGE=");
    env.emplace_back("PAGER=__none__");
    env.emplace_back("DEBUGFS_PAGER=__none__");
    return env;
}

// The pointers point into texts' buffers, so texts must outlive them and must not change; the
// trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// The first line of the tool's errors that says something (its usage would be many), or how it
// ended.
std::string failure_text(const running_tool& tool, int status) {
    // Trailing spaces and CRs are trimmed and blank lines skipped; the first remaining line gets
    // the tool's name as a prefix unless it already has it, so "bad image" from debugfs becomes
    // "debugfs: bad image".
    for (std::string line : stream_lines(tool_errors(tool))) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            continue;
        return line.rfind(tool.name + ": ", 0) == 0 ? line : tool.name + ": " + line;
    }
    // When standard error says nothing, the message falls back to the signal or the exit status.
    if (WIFSIGNALED(status))
        return tool.name + " was killed by signal " + std::to_string(WTERMSIG(status));
    return tool.name + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}
} // namespace

// Runs only for a child that was never waited for, because wait sets pid_ to -1; errno is saved so
// that a cleanup during an error return keeps the errno the caller is about to report.
owned_child::~owned_child() {
    if (pid_ <= 0)
        return;
    int saved = errno;
    (void)kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = saved;
}

// pid_ is cleared only after a successful waitpid, so a failed wait leaves the destructor to kill
// and reap the child.
int owned_child::wait(int* status) {
    pid_t got;
    while ((got = waitpid(pid_, status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return -1;
    pid_ = -1;
    return 0;
}

std::string operand_path(const std::string& path) {
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

int start_tool(const std::vector<std::string>& argv, running_tool* tool, int input) {
    tool->name = argv[0];
    int ends[2];
    // Both pipe ends are close-on-exec, and the child gets the write end only through dup2 onto 1;
    // the parent's copy closes when input_end goes out of scope, so the reader sees end of file
    // once the child exits.
    if (pipe2(ends, O_CLOEXEC) != 0)
        return report_errno(argv[0], "cannot make a pipe", errno);
    tool->output.reset(ends[0]);
    owned_fd input_end(ends[1]);
    // Standard error goes to a memory file, not a pipe, so a tool that writes many errors cannot
    // block on a full pipe; the text is read back later with pread.
    tool->errors.reset(memfd_create("tool-errors", MFD_CLOEXEC));
    if (!tool->errors)
        return report_errno(argv[0], "cannot make a file for its errors", errno);
    owned_spawn_actions actions;
    // The file actions run in the child in this order: standard input, then output, then errors.
    if (!actions.ready() ||
        (input < 0 ? posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0)
                   : posix_spawn_file_actions_adddup2(actions.get(), input, 0)) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), input_end.get(), 1) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), tool->errors.get(), 2) != 0)
        return report_errno(argv[0], "cannot prepare its start", ENOMEM);
    // The arguments are copied because pointers needs mutable strings.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = c_locale_environment();
    std::vector<char*> arg_pointers = pointers(args);
    std::vector<char*> env_pointers = pointers(env);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr,
                                   arg_pointers.data(), env_pointers.data());
    if (error == ENOENT && debian_package(argv[0]) != nullptr)
        return report_failure(argv[0], std::string("not installed: reading this image needs it "
                                                   "(Debian package ") +
                                           debian_package(argv[0]) + ")");
    if (error != 0)
        return report_errno(argv[0], "cannot run it", error);
    // The child is adopted only after a successful spawn; on each earlier return, the owned
    // descriptors close and no child exists.
    tool->child.adopt(pid);
    return 0;
}

std::string tool_errors(const running_tool& tool) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    ssize_t got;
    // pread reads from explicit offsets, starting at 0, so the result does not depend on the file
    // offset the child's writes moved.
    while ((got = pread(tool.errors.get(), buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return text;
}

int finish_tool(running_tool* tool, const std::string& path) {
    unsigned char buffer[65536];
    // Each chunk is thrown away, which lets a caller that read only part of the output (as
    // tool_head does) still finish the tool.
    const int drained = read_to_end(tool->output.get(), tool->name, buffer, sizeof buffer,
                                    [](const unsigned char*, size_t) { return 0; });
    // The read end is closed before waiting.
    tool->output.reset();
    int status = 0;
    // The child is reaped even when draining failed, and the drain's -1 is returned only after
    // that.
    if (tool->child.wait(&status) != 0)
        return report_errno(tool->name, "cannot wait for it", errno);
    if (drained != 0)
        return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    return report_failure(path, failure_text(*tool, status));
}

int run_tool(const std::vector<std::string>& argv, const std::string& path, std::string* output,
             int input) {
    running_tool tool;
    if (start_tool(argv, &tool, input) != 0)
        return -1;
    unsigned char buffer[65536];
    // If reading fails, the early return leaves running_tool's destructor to kill and reap the
    // child.
    if (read_to_end(tool.output.get(), tool.name, buffer, sizeof buffer,
                    [output](const unsigned char* bytes, size_t length) {
                        output->append(reinterpret_cast<const char*>(bytes), length);
                        return 0;
                    }) != 0)
        return -1;
    return finish_tool(&tool, path);
}

int tool_head(const std::vector<std::string>& argv, const std::string& path, size_t length,
              std::string* head) {
    running_tool tool;
    if (start_tool(argv, &tool) != 0)
        return -1;
    // Reads until length bytes have arrived or end of file, retrying on EINTR; a 100-byte file
    // with length 512 gives a 100-byte head, and a length of 0 reads nothing.
    head->assign(length, '\0');
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(tool.output.get(), head->data() + got, length - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return report_errno(tool.name, "cannot read its output", errno);
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    head->resize(got);
    return finish_tool(&tool, path);
}
