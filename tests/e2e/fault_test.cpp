// The real unseal with one of its calls made to fail (tests/faults/fail_call.cpp, preloaded):
// each failure is reported as it should be, costs at most the one file it concerns, and the run
// goes on with the rest of the package.
#include "tests/support/call_trace.hpp"
#include "tests/support/sandbox_case.hpp"

namespace e2e {
namespace {

const std::string app = "setup/sub/app.bin";
const std::string flash = "flash.bin";
const char* const scripts[] = {"setup/check", "setup/patch"};

// One package for every case: a file in a subdirectory of the setup tree (over a chunk, so a
// failure after the write-back leaves a long plaintext and a ciphertext tail), the package
// scripts, a bookkeeping file in clear and the flash image with its trailer.
struct package {
    std::map<std::string, std::string> plaintext; // of every file unseal decrypts
};

package stage(sandbox_case& c) {
    package p;
    p.plaintext[app] = random_bytes(chunk + chunk / 2);
    (void)c.seal(app, p.plaintext[app]);
    c.package_scripts(0, 0);
    for (const char* script : scripts)
        p.plaintext[script] = test_support::openssl_unseal(c.staged_files()[script]);
    c.put("setup/release-list", "release 7.1\n");
    p.plaintext[flash] = random_bytes(5000);
    c.put(flash, openssl_seal(p.plaintext[flash]) + "TRAILER!");
    c.put("flash.pkg", "the archive the launcher unpacked");
    return p;
}

using use = test_support::call_use;
const auto read_trace = test_support::read_call_trace;

// The use number of the nth use of call from the first use that concerned anchor on.
long use_number(const std::vector<use>& trace, const std::string& call, const std::string& anchor,
                int nth) {
    size_t i = 0;
    while (i < trace.size() && trace[i].detail != anchor)
        ++i;
    for (; i < trace.size(); ++i)
        if (trace[i].call == call && --nth == 0)
            return trace[i].number;
    return 0;
}

std::string describe(const std::vector<use>& trace) {
    std::string text;
    for (const use& u : trace)
        text += u.call + " " + std::to_string(u.number) + " " + u.detail + "\n";
    return text;
}

struct fault_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const fault_case& c) { return os << c.name; }
    const char* call;
    std::string anchor; // the trace detail from which on the nth use of call is the one to fail
    int nth;
    int error;
    bool decrypt_only;                  // run with "-d"
    std::vector<std::string> untouched; // byte for byte as staged
    std::string not_truncated;          // its plaintext written back, its ciphertext's tail after
    int status;
    std::string out;
    std::string err;
    const char* library_error; // if set, err is one line of the library's holding this
};

using injected_failure = sandbox_table_test<fault_case>;

TEST_P(injected_failure, is_reported_costs_only_its_file_and_the_run_goes_on) {
    if (UNSEAL_TEST_SANITIZED)
        GTEST_SKIP() << "the preload library cannot sit beside AddressSanitizer's runtime, which "
                        "must come first and owns the allocator";
    if (UNSEAL_TEST_STATIC)
        GTEST_SKIP() << "a static unseal has no dynamic loader to preload the library";
    const fault_case& param = GetParam();
    sandbox_case c;
    const package p = stage(c);
    const std::map<std::string, std::string> staged = c.staged_files();
    const std::string trace_path = c.outside("trace");
    c.preload(UNSEAL_TEST_FAIL_CALL);
    c.environment("UNSEAL_FAIL_CALL_TRACE", trace_path);
    const std::vector<std::string> args =
        param.decrypt_only ? std::vector<std::string>{"-d"} : std::vector<std::string>{};

    // A run without a failure shows which use of the call concerns the case's file.
    const sandbox_run observed = c.run(args);
    const std::vector<use> clean_trace = read_trace(trace_path);
    const long n = use_number(clean_trace, param.call, param.anchor, param.nth);
    ASSERT_NE(n, 0) << "no use " << param.nth << " of " << param.call << " from " << param.anchor
                    << " on:\n"
                    << describe(clean_trace);
    if (param.decrypt_only) {
        EXPECT_TRUE(same_bytes(observed.file(app), p.plaintext.at(app)));
        ASSERT_EQ(observed.out, "");
    }

    ASSERT_EQ(unlink(trace_path.c_str()), 0);
    c.environment("UNSEAL_FAIL_CALL", std::string(param.call) + ":" + std::to_string(n) + ":" +
                                          std::to_string(param.error));
    const sandbox_run r = c.run(args);
    const std::vector<use> trace = read_trace(trace_path);
    ASSERT_EQ(use_number(trace, param.call, param.anchor, param.nth), n)
        << "the failing run took another road:\n"
        << describe(trace);

    EXPECT_EQ(r.status, param.status);
    EXPECT_EQ(r.out, param.out);
    if (param.library_error != nullptr) {
        EXPECT_EQ(stream_lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(":error:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(param.library_error), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.err, param.err);
    }

    // Every file of the staging area, and nothing else: the archive is gone, the bookkeeping
    // file as shipped, each decrypted file as the case says.
    std::map<std::string, std::string> expected = staged;
    expected.erase("flash.pkg");
    for (const auto& [path, plaintext] : p.plaintext)
        expected[path] = plaintext;
    for (const std::string& path : param.untouched)
        expected[path] = staged.at(path);
    if (!param.not_truncated.empty()) {
        const std::string& plaintext = p.plaintext.at(param.not_truncated);
        expected[param.not_truncated] =
            plaintext + staged.at(param.not_truncated).substr(plaintext.size());
    }
    const std::map<std::string, std::string> left = r.files();
    for (const auto& [path, contents] : expected) {
        ASSERT_EQ(left.count(path), 1u) << path << " is gone";
        EXPECT_TRUE(same_bytes(left.at(path), contents)) << path;
    }
    EXPECT_EQ(left.size(), expected.size());

    // The device was prepared before anything could fail, and stays so.
    EXPECT_EQ(r.services, all_services_stopped);
    EXPECT_EQ(r.ramdisk_kib, remounted_kib);
    EXPECT_EQ(r.record, "") << "the package scripts ran";
}

const std::string in_ramdisk = "/mnt/ramdisk/";

// The call fails for file: its line on standard output, the file as staged.
fault_case unopened(const char* name, const char* call, const std::string& file, int error,
                    const std::string& line) {
    return {name, call, in_ramdisk + file, 1, error, true, {file}, "", 0, line + "\n", "", nullptr};
}

// The call fails after file's write-back: its plaintext stands at the start, not truncated.
fault_case not_truncated(const char* name, const char* call, const std::string& file, int error,
                         const std::string& line) {
    return {name, call, in_ramdisk + file, 1, error, true, {}, file, 0, line + "\n", "", nullptr};
}

// The nth use of a library call for file fails: the library's queued error, the file as staged.
fault_case refused_by_library(const char* name, const char* call, const std::string& file, int nth,
                              const char* error_line) {
    return {name, call, in_ramdisk + file, nth, 0, true, {file}, "", 0, "", "", error_line};
}

// opendir fails for dir: its line on standard error, the files below it as staged.
fault_case unwalked(const char* name, const char* dir, int error,
                    const std::vector<std::string>& files) {
    const std::string line = std::string("Can't open ") + dir + "\n";
    return {name, "opendir", dir, 1, error, true, files, "", 0, "", line, nullptr};
}

// The nth key-material calloc fails: exit status 255, nothing decrypted, nothing printed.
fault_case unkeyed(const char* name, int nth) {
    const std::vector<std::string> all = {app, "setup/check", "setup/patch", flash};
    return {name, "calloc", "1025", nth, 12, false, all, "", 255, "", "", nullptr};
}

const char init_error[] = "digital envelope routines:EVP_DecryptInit_ex:initialization error";
const char context_error[] = "digital envelope routines:EVP_CIPHER_CTX_new:malloc failure";
const std::string app_path = in_ramdisk + app;
const std::string flash_path = in_ramdisk + flash;

INSTANTIATE_TEST_SUITE_P(
    e2e, injected_failure,
    ::testing::Values(
        unopened("open_of_a_setup_file", "open", app, 13,
                 "Open file fail " + app_path + " (13:Permission denied)"),
        unopened("open_of_the_flash_image", "open", flash, 24,
                 "Open file fail " + flash_path + " (24:Too many open files)"),
        unopened("fstat_of_a_setup_file", "fstat", app, 5, "Unable to stat file: " + app_path),
        unopened("fstat_of_the_flash_image", "fstat", flash, 5,
                 "Unable to stat file: " + flash_path),
        unopened("mmap_of_a_setup_file", "mmap", app, 12,
                 "Mmap file fail " + app_path + " (12:Cannot allocate memory)"),
        unopened("mmap_of_the_flash_image", "mmap", flash, 19,
                 "Mmap file fail " + flash_path + " (19:No such device)"),
        not_truncated("munmap_of_a_setup_file", "munmap", app, 22,
                      "Munmap fail (22:Invalid argument)"),
        not_truncated("munmap_of_the_flash_image", "munmap", flash, 12,
                      "Munmap fail (12:Cannot allocate memory)"),
        not_truncated("ftruncate_of_a_setup_file", "ftruncate", app, 5,
                      "Truncate fail (5:Input/output error)"),
        not_truncated("ftruncate_of_the_flash_image", "ftruncate", flash, 27,
                      "Truncate fail (27:File too large)"),
        // The RAM disk cannot hold the file once written: refused before its first byte.
        unopened("fallocate_of_a_setup_file", "fallocate", app, 28,
                 "Allocate fail " + app_path + " (28:No space left on device)"),
        unopened("fallocate_of_the_flash_image", "fallocate", flash, 28,
                 "Allocate fail " + flash_path + " (28:No space left on device)"),
        // A file system that cannot reserve pages: decrypted as before, nothing printed.
        fault_case{"fallocate_not_supported",
                   "fallocate",
                   app_path,
                   1,
                   95,
                   true,
                   {},
                   "",
                   0,
                   "",
                   "",
                   nullptr},
        unwalked("opendir_of_the_setup_tree", "/mnt/ramdisk/setup", 24,
                 {app, "setup/check", "setup/patch"}),
        unwalked("opendir_of_a_subdirectory", "/mnt/ramdisk/setup/sub", 12, {app}),
        unkeyed("calloc_of_the_key_block", 1), unkeyed("calloc_of_the_iv_block", 2),
        // The shell cannot be started: status 0, nothing printed, the package scripts not run.
        fault_case{
            "execl_of_the_shell", "execl", "/bin/sh", 1, 2, false, {}, "", 0, "", "", nullptr},
        refused_by_library("context_for_a_setup_file", "EVP_CIPHER_CTX_new", app, 1, context_error),
        refused_by_library("context_for_the_flash_image", "EVP_CIPHER_CTX_new", flash, 1,
                           context_error),
        refused_by_library("final_block_check_initialisation_for_a_setup_file",
                           "EVP_DecryptInit_ex", app, 1, init_error),
        refused_by_library("decryption_initialisation_for_a_setup_file", "EVP_DecryptInit_ex", app,
                           2, init_error),
        refused_by_library("final_block_check_initialisation_for_the_flash_image",
                           "EVP_DecryptInit_ex", flash, 1, init_error),
        refused_by_library("decryption_initialisation_for_the_flash_image", "EVP_DecryptInit_ex",
                           flash, 2, init_error)),
    case_name());

} // namespace
} // namespace e2e
