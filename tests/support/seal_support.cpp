/*
 * Runs the seal and unseal-keytables binaries fixed at build time through the shell, and makes or
 * inspects tables files with them. Arguments reach the shell as given, so callers quote them; only
 * the tool paths are quoted here.
 */
#include "seal_support.hpp"

#include <stdexcept>

namespace test_support {

std::string seal_tool() {
    return UNSEAL_TEST_SEAL_TOOL;
}

run_result run_seal(const std::string& arguments) {
    return run_captured(shell_quote(seal_tool()) + " " + arguments);
}

std::string keytables_tool() {
    return UNSEAL_TEST_KEYTABLES_TOOL;
}

run_result run_keytables(const std::string& arguments) {
    return run_captured(shell_quote(keytables_tool()) + " " + arguments);
}

std::string write_tables_for(const hex_key& key, const std::string& dir) {
    const std::string path = dir + "/other.tables";
    if (run_command(std::string(UNSEAL_TEST_KEYTABLES_TOOL) + " --key " + key.key + " --iv " +
                    key.iv + " -o " + shell_quote(path)) != 0)
        throw std::runtime_error("unseal-keytables --key failed");
    return path;
}

std::string tables_fingerprint(const std::string& tables) {
    const std::string out = run_keytables("--check " + shell_quote(tables)).out;
    const std::string label = "SHA-256 of key and IV: ";
    const size_t at = out.find(label);
    // Takes the 64 characters after the label, the length of a SHA-256 digest in hex; the result
    // is "none" when the label is absent.
    return at == std::string::npos ? "none" : out.substr(at + label.size(), 64);
}

std::string build_tables() {
    return UNSEAL_TEST_TABLES;
}

} // namespace test_support
