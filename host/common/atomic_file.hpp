// A file written whole or not at all: the text goes to a temporary file in the target's
// directory, which is flushed, fsync'ed and renamed into place only when it is complete.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class atomic_file {
  public:
    atomic_file() = default;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    ~atomic_file(); // removes the temporary file unless it was committed

    // Opens a temporary file beside path with mode. With replace false an existing path is an
    // error, now and at commit. 0, or -1 once "PATH: what: cause" is reported.
    [[nodiscard]] int open(const std::string& path, mode_t mode, bool replace);
    FILE* stream() const { return stream_; }
    // Flushes, syncs and closes the temporary file, then moves it to path and syncs the
    // directory. 0, or -1 once reported as for open; the temporary file is gone either way.
    [[nodiscard]] int commit();

  private:
    void discard();

    std::string path_;
    std::string temporary_;
    FILE* stream_ = nullptr;
    bool replace_ = false;
};

// Where -o sends text: "-" is standard output, anything else an atomic_file.
struct text_output {
    atomic_file file;
    FILE* stream = nullptr;
    std::string name; // for messages: the path, or "standard output"
};
// 0, or -1 once reported, as for atomic_file.
[[nodiscard]] int open_text_output(const char* path, mode_t mode, bool replace, text_output* out);
[[nodiscard]] int close_text_output(text_output* out);
