/*
 * Stages an upgrade package under a case directory's ramdisk tree, runs sandbox.sh with the unseal
 * binary on it, and reads back what each run left under out. The staging calls and the option
 * setters only write files into the case directory. run and run_batch then pass that directory to
 * sandbox.sh. results_in turns each output directory into a sandbox_run and checks its streams for
 * the build's key material. sandbox_test probes once per process whether the sandbox can be made,
 * and skips or fails each test when it cannot.
 */
#include "sandbox_case.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace e2e {
namespace {

// Fits calls that return 0 on success and set errno on failure; the exception names the call and
// the error text.
void check_call(int result, const std::string& what) {
    if (result != 0)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Empty when the sandbox can be made here; otherwise why not. One command when it can: a
// cross-built test pays for each command it starts as for a whole test of its own.
const std::string& namespace_unavailable_reason() {
    // Probed once per process, and the reason is cached for every later test.
    static const std::string reason = []() -> std::string {
        temp_dir dir;
        const std::string log = dir / "log";
        const std::string quiet = " >" + shell_quote(log) + " 2>&1";
        // In the private namespace: these mounts never reach the host.
        const std::string mounts =
            "mkdir " + shell_quote(dir / "m") + " " + shell_quote(dir / "u") + " " +
            shell_quote(dir / "w") + " && mount -t tmpfs probe " + shell_quote(dir / "m") +
            " && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir / "u" +
            ",workdir=" + dir / "w" + " /etc";
        // The mounts go inside one unshare run, so a zero exit proves both the namespace and the
        // tmpfs and overlay mounts work.
        if (run_command("unshare --mount --pid --fork --mount-proc --propagation private sh -c " +
                        shell_quote(mounts) + quiet) == 0)
            return "";
        // Read now, because the next probe redirects into the same log and overwrites it.
        const std::string mounting = read_file(log);
        // The second probe tells whether the namespace itself fails or only the mounts inside it
        // do, and each case reports its own log.
        if (run_command("unshare --mount --pid --fork --mount-proc true" + quiet) != 0)
            return "cannot make a private mount and pid namespace (unshare --mount --pid --fork "
                   "--mount-proc): " +
                   read_file(log);
        return "cannot mount a tmpfs and an overlay inside a private namespace: " + mounting;
    }();
    return reason;
}

std::string upper(std::string text) {
    // Only a to f change, which is all that hex text needs.
    for (auto& c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

void expect_no_key_material(const std::string& text, const std::string& where) {
    // A nonfatal expectation per form, so every leaked form is reported, not just the first.
    for (const auto& form : key_material_forms())
        EXPECT_EQ(text.find(form), std::string::npos) << where << " holds the key material";
}

} // namespace

// Gives six forms, three each for the key and then the IV: raw bytes, lower-case hex and
// upper-case hex.
std::vector<std::string> key_material_forms() {
    const auto& key = test_support::build_key();
    std::vector<std::string> forms;
    for (const auto& hex : {key.key, key.iv}) {
        forms.push_back(test_support::bytes_of_hex(hex));
        forms.push_back(hex);
        forms.push_back(upper(hex));
    }
    return forms;
}

// Reads the copy the run left under out_dir, which can differ from the staged files.
std::map<std::string, std::string> sandbox_run::files() const {
    return test_support::regular_files(out_dir + "/ramdisk");
}

std::map<std::string, std::string> sandbox_case::staged_files() const {
    return test_support::regular_files(dir_ / "ramdisk");
}

std::string sandbox_run::file(const std::string& staged) const {
    return read_file(path(staged));
}

bool sandbox_run::exists(const std::string& staged) const {
    struct stat st;
    // Uses lstat, so a staged symlink counts as existing even when its target does not.
    return lstat(path(staged).c_str(), &st) == 0;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // first is the index of the first differing byte, or the shorter length when one is a prefix.
    // For example, "ab" against "abc" gives 2.
    size_t first = 0;
    while (first < actual.size() && first < expected.size() && actual[first] == expected[first])
        ++first;
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at byte " << first;
}

sandbox_case::sandbox_case() {
    // Throws if the ramdisk directory cannot be made, so no case runs without a staging area.
    check_call(mkdir((dir_ / "ramdisk").c_str(), 0755), "mkdir");
}

void sandbox_case::make_parents(const std::string& path) const {
    test_support::make_directories(path.substr(0, path.rfind('/')));
}

void sandbox_case::put(const std::string& staged, const std::string& bytes) {
    make_parents(staged_path(staged));
    write_file(staged_path(staged), bytes);
}

std::string sandbox_case::seal(const std::string& staged, const std::string& plaintext) {
    const std::string ciphertext = test_support::openssl_seal(plaintext);
    put(staged, ciphertext);
    return ciphertext;
}

// The 8-byte "TRAILER!" follows the ciphertext, outside any cipher block.
void sandbox_case::flash_image(const std::string& plaintext) {
    put("flash.bin", test_support::openssl_seal(plaintext) + "TRAILER!");
}

void sandbox_case::script(const std::string& staged, const std::string& body) {
    (void)seal(staged, "#!/bin/sh\n" + body);
    // The mode is set on the sealed file itself, since it is decrypted in place.
    check_call(chmod(staged_path(staged).c_str(), 0755), "chmod");
}

void sandbox_case::package_scripts(int check_status, int patch_status) {
    // Each script appends its name to the file named by UNSEAL_TEST_RECORD, so the record shows
    // which scripts ran and in what order.
    script("setup/check", "echo check >> \"$UNSEAL_TEST_RECORD\"\necho 'check: running'\nexit " +
                              std::to_string(check_status) + "\n");
    script("setup/patch", "echo patch >> \"$UNSEAL_TEST_RECORD\"\necho 'patch: running'\nexit " +
                              std::to_string(patch_status) + "\n");
}

void sandbox_case::directory(const std::string& staged) {
    test_support::make_directories(staged_path(staged));
}

void sandbox_case::fifo(const std::string& staged) {
    make_parents(staged_path(staged));
    check_call(mkfifo(staged_path(staged).c_str(), 0644), "mkfifo");
}

void sandbox_case::device(const std::string& staged, unsigned major, unsigned minor) {
    make_parents(staged_path(staged));
    check_call(mknod(staged_path(staged).c_str(), S_IFCHR | 0644, makedev(major, minor)), "mknod");
}

void sandbox_case::symlink(const std::string& staged, const std::string& target) {
    make_parents(staged_path(staged));
    check_call(::symlink(target.c_str(), staged_path(staged).c_str()), "symlink");
}

void sandbox_case::hard_link(const std::string& staged, const std::string& existing_staged) {
    make_parents(staged_path(staged));
    // existing_staged must already be staged, or link fails and this throws.
    check_call(link(staged_path(existing_staged).c_str(), staged_path(staged).c_str()), "link");
}

void sandbox_case::sparse(const std::string& staged, long long size) {
    // Truncating an empty file up to size writes no data, so the file is all hole.
    put(staged, "");
    check_call(truncate(staged_path(staged).c_str(), size), "truncate");
}

void sandbox_case::with_verifier() {
    check_call(mkdir((dir_ / "usr_bin").c_str(), 0755), "mkdir");
    // A stub that always exits 0.
    write_file(dir_ / "usr_bin/verify_pkg", "#!/bin/sh\nexit 0\n");
    check_call(chmod((dir_ / "usr_bin/verify_pkg").c_str(), 0755), "chmod");
}

void sandbox_case::with_stdin(const std::string& text) {
    // These setters only leave marker files in the case directory; sandbox.sh gets the directory
    // and reads them.
    write_file(dir_ / "stdin", text);
}

void sandbox_case::combined_output() {
    write_file(dir_ / "combined", "");
}

void sandbox_case::without_shell() {
    write_file(dir_ / "no_shell", "");
}

void sandbox_case::run_sandbox(const std::vector<std::string>& args) {
    // The sandbox gets the case directory and the unseal binary before the case's own arguments.
    std::vector<std::string> argv = {UNSEAL_TEST_SANDBOX, dir_.path(), UNSEAL_TEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());

    // Nothing of the test's own environment leaks in: IS_ONVIF only when the case sets it.
    std::vector<std::string> env_text = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    if (onvif_)
        env_text.push_back("IS_ONVIF=" + *onvif_);
    // Added after IS_ONVIF, in name order, since environment_ is a map.
    for (const auto& [name, value] : environment_)
        env_text.push_back(name + "=" + value);
    // The suite run under valgrind, say: the wrapper is the run's, not the case's.
    if (const char* wrapper = getenv("UNSEAL_TEST_WRAPPER"))
        env_text.push_back(std::string("UNSEAL_SANDBOX_WRAPPER=") + wrapper);
    // A cross-built unseal runs under its emulator; the commands it runs stay the host's.
    if (UNSEAL_TEST_EMULATOR[0] != '\0')
        env_text.push_back(std::string("UNSEAL_SANDBOX_EMULATOR=") + UNSEAL_TEST_EMULATOR);
    const std::string log = dir_ / "sandbox.log";
    // A nonzero exit of the sandbox itself throws with its log, apart from unseal's own status in
    // the results.
    if (test_support::run_program(argv, log, &env_text) != 0)
        throw std::runtime_error("sandbox.sh failed:\n" + read_file(log));
    // What unseal printed is in the results; the sandbox itself has nothing to say.
    EXPECT_EQ(read_file(log), "") << "the sandbox's own output";
}

sandbox_run sandbox_case::results_in(const std::string& out_dir) {
    sandbox_run result;
    result.out_dir = out_dir;
    // atoi gives 0 for text without leading digits.
    result.status = std::atoi(read_file(result.out_dir + "/status").c_str());
    result.out = read_file(result.out_dir + "/stdout");
    result.err = read_file(result.out_dir + "/stderr");
    result.combined = read_file(result.out_dir + "/combined");
    result.services = read_file(result.out_dir + "/services");
    result.alive = read_file(result.out_dir + "/alive");
    result.record = read_file(result.out_dir + "/record");
    result.ramdisk_kib = read_file(result.out_dir + "/ramdisk_kib");
    result.order = read_file(result.out_dir + "/order");
    // Drops the trailing newline so the value compares directly with remounted_kib.
    if (!result.ramdisk_kib.empty() && result.ramdisk_kib.back() == '\n')
        result.ramdisk_kib.pop_back();

    // Every run read back is checked, so no test can skip the key-material check.
    expect_no_key_material(result.out, "standard output");
    expect_no_key_material(result.err, "standard error");
    expect_no_key_material(result.combined, "the combined output");
    return result;
}

sandbox_run sandbox_case::run(const std::vector<std::string>& args) {
    run_sandbox(args);
    return results_in(dir_ / "out");
}

std::vector<sandbox_run> sandbox_case::run_batch(int count, const std::vector<std::string>& args) {
    run_sandbox(args);
    std::vector<sandbox_run> results;
    // One sandbox run fills out/1 to out/count. The results keep that order, and a count of 0
    // gives an empty vector.
    for (int tree = 1; tree <= count; ++tree)
        results.push_back(results_in(dir_ / ("out/" + std::to_string(tree))));
    return results;
}

void sandbox_test::SetUp() {
    // An empty reason means the sandbox can be made, and the test proceeds.
    const std::string& reason = namespace_unavailable_reason();
    if (reason.empty())
        return;
    const char* ci = getenv("CI");
    // A fatal failure or skip in SetUp stops the test body from running. With CI set to a nonempty
    // value the test fails; otherwise it is skipped with the reason.
    if (ci != nullptr && *ci != '\0')
        FAIL() << "CI must run the end-to-end tests, but " << reason;
    GTEST_SKIP() << reason;
}

} // namespace e2e
