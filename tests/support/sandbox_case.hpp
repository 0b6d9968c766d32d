// A staged upgrade package and one run of the real unseal on it, through sandbox.sh.
#pragma once

#include "case_name.hpp"
#include "package/package.hpp"
#include "run_result.hpp"
#include "test_support.hpp"
#include "text_lines.hpp"
#include "tree_snapshot.hpp"
#include "upgrade/device_processes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The helpers every case uses, by their short names.
using test_support::bind_socket;
using test_support::case_name;
using test_support::has_line;
using test_support::openssl_seal;
using test_support::random_bytes;
using test_support::read_file;
using test_support::run_command;
using test_support::shell_quote;
using test_support::temp_dir;
using test_support::write_file;

// The ciphertext unseal hands to one update call: files over it take several.
constexpr int chunk = sealed_file::chunk_size;

// What the service scripts record when the device's services are all stopped, in order.
inline const std::string all_services_stopped = [] {
    std::string records;
    for (const char* name : device_processes::stopped_services)
        records += std::string(name) + " stop\n";
    return records;
}();
// The RAM disk after unseal's remount, as df shows it; the sandbox mounts 64 MiB.
inline const std::string remounted_kib = std::to_string(staging::ramdisk_kib);

// What one run left in CASE/out: unseal's status, standard output and error, and what the
// sandbox recorded around it.
struct sandbox_run : test_support::run_result {
    std::string out_dir;
    std::string combined; // stdout and stderr of a case made with combined_output()
    std::string services;
    std::string alive;
    std::string record;
    std::string ramdisk_kib;
    std::string order; // of a batch run: the staged entries in directory order, NUL-ended

    // A file of the staging area as the run left it ("setup/check", "flash.bin").
    std::string file(const std::string& staged) const;
    bool exists(const std::string& staged) const;
    std::string path(const std::string& staged) const { return out_dir + "/ramdisk/" + staged; }
    // Every regular file of the staging area as the run left it, by staged path.
    std::map<std::string, std::string> files() const;
};

// Equal contents, reported by size and first difference rather than by dumping megabytes.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// One case directory; staged paths are relative to /mnt/ramdisk.
class sandbox_case {
  public:
    sandbox_case();

    void put(const std::string& staged, const std::string& bytes);
    // Seals plaintext with the build's key into the staged file; returns the ciphertext.
    std::string seal(const std::string& staged, const std::string& plaintext);
    // flash.bin sealed, with the 8-byte trailer the rule drops while the verifier is absent.
    void flash_image(const std::string& plaintext);
    // A sealed shell script, executable as it will be once decrypted in place.
    void script(const std::string& staged, const std::string& body);
    // check records "check" and prints "check: running"; patch likewise.
    void package_scripts(int check_status, int patch_status);
    void directory(const std::string& staged);
    void fifo(const std::string& staged);
    void device(const std::string& staged, unsigned major, unsigned minor);
    void symlink(const std::string& staged, const std::string& target);
    void hard_link(const std::string& staged, const std::string& existing_staged);
    void sparse(const std::string& staged, long long size);
    // The staging area itself, empty until filled: what sandbox.sh copies onto /mnt/ramdisk.
    std::string staging_area() const { return dir_ / "ramdisk"; }
    // A path of the case directory, outside the staging area but visible in the sandbox.
    std::string outside(const std::string& name) const { return dir_ / name; }

    void with_verifier();
    void with_stdin(const std::string& text);
    void combined_output();
    void without_shell();
    void onvif(const std::string& value) { onvif_ = value; }
    // A library preloaded into unseal alone, and a variable for the sandbox and unseal.
    void preload(const std::string& library) { environment("UNSEAL_SANDBOX_PRELOAD", library); }
    void environment(const std::string& name, const std::string& value) {
        environment_[name] = value;
    }
    // Every regular file of the staging area as staged so far, by staged path.
    std::map<std::string, std::string> staged_files() const;

    // Runs sandbox.sh on this case; the environment holds PATH, LC_ALL, IS_ONVIF if set, what
    // environment() added, and UNSEAL_TEST_WRAPPER as the sandbox's wrapper of unseal. The same
    // case may be run again: each run starts from the staged files.
    sandbox_run run(const std::vector<std::string>& args = {});
    // Runs sandbox.sh once on the trees batch_area()/N/ramdisk, N = 1..count, each staged and
    // run in turn as run() does with one; their results in order.
    std::vector<sandbox_run> run_batch(int count, const std::vector<std::string>& args = {});
    std::string batch_area() const { return dir_ / "batch"; }

  private:
    void run_sandbox(const std::vector<std::string>& args);
    static sandbox_run results_in(const std::string& out_dir);
    std::string staged_path(const std::string& staged) const {
        return dir_ / ("ramdisk/" + staged);
    }
    void make_parents(const std::string& path) const;

    temp_dir dir_;
    std::optional<std::string> onvif_;
    std::map<std::string, std::string> environment_;
};

// Every test that runs the binary needs a private mount and pid namespace.
class sandbox_test : public ::testing::Test {
  protected:
    void SetUp() override;
};

template <typename Case>
class sandbox_table_test : public sandbox_test, public ::testing::WithParamInterface<Case> {};

// The build's key and IV as raw bytes and as hex text in both cases.
std::vector<std::string> key_material_forms();

} // namespace e2e
