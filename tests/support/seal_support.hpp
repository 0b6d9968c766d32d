// Helpers for the tests of seal and unseal-keytables: runs of the tools and tables for a key.
#pragma once

#include "run_result.hpp"
#include "test_support.hpp"
#include "tree_snapshot.hpp"

#include <string>

namespace test_support {

// The seal binary of this build.
std::string seal_tool();

// Runs seal with the arguments (already quoted), standard output and error captured.
run_result run_seal(const std::string& arguments);

// The unseal-keytables binary of this build, and a run of it like run_seal's.
std::string keytables_tool();
run_result run_keytables(const std::string& arguments);

// A tables file for the key, written into dir; its path.
std::string write_tables_for(const hex_key& key, const std::string& dir);
// The fingerprint unseal-keytables --check gives a tables file ("none" when it gives none).
std::string tables_fingerprint(const std::string& tables);
// The tables file this build was configured with.
std::string build_tables();

} // namespace test_support
