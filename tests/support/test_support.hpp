// Helpers shared by the unit and end-to-end tests.
#pragma once

#include "random_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
// The bytes that hex text (two digits a byte, either case) stands for.
std::string bytes_of_hex(const std::string& hex);
void write_file(const std::string& path, const std::string& contents);

// A Unix socket bound at path, as a daemon leaves one behind.
void bind_socket(const std::string& path);

// mkdir -p, in the process itself; throws if path cannot be made a directory.
void make_directories(const std::string& path);

// Runs a shell command line; returns its exit status, or -1.
int run_command(const std::string& command_line);
// Runs argv[0] (found on PATH unless it names a path) with no shell between: standard input
// /dev/null, standard output and error into log_path, in the given environment or else the
// test's own. Its exit status, or -1 if it did not exit or could not start (errno says why).
int run_program(const std::vector<std::string>& argv, const std::string& log_path,
                const std::vector<std::string>* environment = nullptr);
std::string shell_quote(const std::string& text);

// The key and IV of the tables this build was configured with, as hex text.
struct hex_key {
    std::string key;
    std::string iv;
};
const hex_key& build_key();

// Encrypts with the openssl command line: AES-256-CBC, PKCS#7 padding, the given key.
std::string openssl_seal(const std::string& plaintext, const hex_key& key = build_key());
std::string openssl_unseal(const std::string& ciphertext, const hex_key& key = build_key());

// What run writes on standard error, where the host code reports its failures.
template <typename Run> std::string standard_error_of(Run run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
}

// What print writes to the stream it is given, as text.
template <typename Print> std::string printed_text(Print print) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) {
        ADD_FAILURE() << "open_memstream failed";
        return "";
    }
    print(out);
    fclose(out);
    std::string copy(text, size);
    free(text);
    return copy;
}

} // namespace test_support
