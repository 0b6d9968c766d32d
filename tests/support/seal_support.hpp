// Helpers for the tests of seal: trees on disk, snapshots of them, and runs of the tool.
#pragma once

#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>

namespace test_support {

// Writes relative below top with the given mode, making the directories it needs.
void write_tree_file(const std::string& top, const std::string& relative,
                     const std::string& contents, mode_t mode = 0644);

// Every entry below top (top itself as ""), by relative path: its type and mode, a file's bytes
// (of a file over 16 MiB, its size), a link's text, and with_times its modification time. Equal
// snapshots mean equal trees.
std::map<std::string, std::string> snapshot_tree(const std::string& top, bool with_times = false);

// Equal snapshots, or the paths where they differ, without dumping megabytes of contents.
::testing::AssertionResult same_tree(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected);

struct run_result {
    int status;
    std::string out;
    std::string err;
};

// The seal binary of this build.
std::string seal_tool();

// Runs seal with the arguments (already quoted), standard output and error captured.
run_result run_seal(const std::string& arguments);

// The unseal-keytables binary of this build, and a run of it like run_seal's.
std::string keytables_tool();
run_result run_keytables(const std::string& arguments);

// Runs a shell command line (already quoted), standard output and error captured.
run_result run_captured(const std::string& command_line);

// A tables file for the key, written into dir; its path.
std::string write_tables_for(const hex_key& key, const std::string& dir);
// The fingerprint unseal-keytables --check gives a tables file ("none" when it gives none).
std::string tables_fingerprint(const std::string& tables);
// The tables file this build was configured with.
std::string build_tables();

} // namespace test_support
