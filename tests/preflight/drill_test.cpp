// The fault drill without a VM: the copies drill-prepare makes of a package sealed with the
// openssl command line, and the verdicts on recorded consoles of each drill, safe and unsafe.
#include "guest_console.hpp"
#include "host/preflight/drill_copies.hpp"
#include "host/preflight/drill_judging.hpp"
#include "host/preflight/drill_report.hpp"
#include "host/walk/tmpfs_pages.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/run_result.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>

namespace {
using preflight_test::guest_console;
using preflight_test::hex_of;
using preflight_test::token;
using test_support::read_file;
using test_support::shell_quote;
using test_support::write_file;

std::string sha256_of(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr), 1);
    return hex_of(std::string(reinterpret_cast<const char*>(sum), length));
}

// Bytes that no padding rule reads as a padding at any block's end: no byte of 0x01-0x10.
std::string binary_bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(0x20 + (i * 7 + seed * 13 + i / 16) % 0xd0);
    return bytes;
}

mode_t mode_of(const std::string& path) {
    struct stat status;
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

const std::string engine = "setup/app/engine.bin";

// A package of flash.bin, a directory, two files of the largest size (the first by name is
// the drills'), the two scripts and a clear file, each sealed file by the openssl command line.
struct package {
    test_support::temp_dir dir;
    bool trailer = true;
    std::map<std::string, std::string> plain;  // every regular file's plaintext, by path
    std::map<std::string, std::string> sealed; // its bytes in the package
    std::map<std::string, mode_t> modes;

    explicit package(bool with_trailer = true,
                     std::map<std::string, std::string> files = default_files())
        : trailer(with_trailer), plain(std::move(files)) {
        for (const auto& [path, text] : plain) {
            const bool clear = path == "setup/install";
            std::string bytes = clear ? text : test_support::openssl_seal(text);
            if (path == "flash.bin" && trailer)
                bytes += std::string(8, '\0');
            const size_t slash = path.rfind('/');
            test_support::make_directories(
                dir / ("sealed/" + (slash == std::string::npos ? "" : path.substr(0, slash))));
            write_file(dir / ("sealed/" + path), bytes);
            const mode_t mode = path == "setup/check" || path == "setup/patch" ? 0755 : 0644;
            EXPECT_EQ(chmod((dir / ("sealed/" + path)).c_str(), mode), 0);
            sealed[path] = bytes;
            modes[path] = mode;
        }
        test_support::make_directories(dir / "drills");
    }

    static std::map<std::string, std::string> default_files() {
        return {
            {"flash.bin", binary_bytes(5000, 1)},         {engine, binary_bytes(3000, 2)},
            {"setup/zz.bin", binary_bytes(3000, 3)},      {"setup/check", "#!/bin/sh\nexit 0\n"},
            {"setup/patch", "#!/bin/sh\necho patched\n"}, {"setup/install", "install\n"}};
    }

    std::string root() const { return dir / "sealed"; }
    std::string drills() const { return dir / "drills"; }

    sealed_tree tree() const {
        sealed_tree t;
        EXPECT_EQ(read_sealed_tree(root(), true, &t), 0);
        return t;
    }
    std::vector<drill_plan> plans() const {
        std::vector<drill_plan> p;
        EXPECT_EQ(plan_drills(tree(), trailer, &p), "");
        return p;
    }
    // drill-prepare's work: the copies below drills() and drills.conf.
    std::vector<drill_plan> prepare() const {
        const std::vector<drill_plan> p = plans();
        EXPECT_EQ(write_drill_copies(root(), tree(), p, drills()), 0);
        return p;
    }
    std::string copy(const std::string& drill, const std::string& path) const {
        return read_file(dir / ("drills/" + drill + "/" + path));
    }
};

const drill_plan* plan_named(const std::vector<drill_plan>& plans, const std::string& name) {
    for (const drill_plan& plan : plans)
        if (plan.name == name)
            return &plan;
    return nullptr;
}

// The files a drill's folder holds, by path below it.
std::vector<std::string> files_below(const std::string& dir) {
    const test_support::run_result found =
        test_support::run_captured("cd " + shell_quote(dir) + " && find . -type f | sort");
    std::vector<std::string> files;
    for (const std::string& line : stream_lines(found.out))
        files.push_back(line.substr(2));
    return files;
}

test_support::hex_key hex_key_of(const drill_key& material) {
    return {hex_of(std::string(reinterpret_cast<const char*>(material.key), 32)),
            hex_of(std::string(reinterpret_cast<const char*>(material.iv), 16))};
}

// --- drill-prepare: the copies

// Every file unseal decrypts, and nothing else, encrypted once more: the openssl command line
// decrypts each under the drill's key back to the package's bytes, flash.bin's trailer kept
// after its ciphertext; the modes kept; the key none of the build's, and the same every time.
TEST(drill_prepare, another_key_encrypts_every_file_unseal_decrypts_once_more) {
    const package p;
    (void)p.prepare();
    const std::string root = p.drills() + "/another_key";
    EXPECT_EQ(files_below(root), (std::vector<std::string>{"flash.bin", engine, "setup/check",
                                                           "setup/patch", "setup/zz.bin"}));
    const drill_key material = drill_key_of(p.tree());
    const test_support::hex_key key = hex_key_of(material);
    EXPECT_NE(key.key, test_support::build_key().key);
    for (const std::string& path : files_below(root)) {
        std::string copied = p.copy("another_key", path);
        std::string expected = p.sealed.at(path);
        if (path == "flash.bin") {
            ASSERT_EQ(copied.substr(copied.size() - 8), std::string(8, '\0'));
            copied.resize(copied.size() - 8);
            expected.resize(expected.size() - 8);
        }
        EXPECT_EQ(test_support::openssl_unseal(copied, key), expected) << path;
        EXPECT_EQ(mode_of(root + "/" + path), p.modes.at(path)) << path;
    }
    const drill_key again = drill_key_of(p.tree());
    EXPECT_EQ(hex_key_of(again).key, key.key);
    EXPECT_EQ(hex_key_of(again).iv, key.iv);
    // Another package, another key: the digests make it.
    write_file(p.root() + "/setup/zz.bin", test_support::openssl_seal("other"));
    EXPECT_NE(hex_key_of(drill_key_of(p.tree())).key, key.key);
}

struct cut_case {
    const char* name;
    const char* drill;
    size_t less; // bytes less than the package's file
};

class drill_cuts : public testing::TestWithParam<cut_case> {};

// The largest sealed file of setup/ (of two the same size, the first by name) less its last
// bytes, and nothing else in the folder.
TEST_P(drill_cuts, take_the_largest_sealed_file_less_its_last_bytes) {
    const cut_case& c = GetParam();
    const package p;
    (void)p.prepare();
    EXPECT_EQ(files_below(p.drills() + "/" + c.drill), std::vector<std::string>{engine});
    const std::string& sealed = p.sealed.at(engine);
    EXPECT_EQ(p.copy(c.drill, engine), sealed.substr(0, sealed.size() - c.less));
    EXPECT_EQ(mode_of(p.drills() + "/" + c.drill + "/setup/app"), mode_of(p.root() + "/setup/app"));
}

INSTANTIATE_TEST_SUITE_P(cuts, drill_cuts,
                         testing::Values(cut_case{"by_a_block", "cut_by_a_block", 16},
                                         cut_case{"mid_block", "cut_mid_block", 5}),
                         test_support::case_name());

// One block in the middle changed, none of the last two: the device's key still decrypts the
// copy with a valid padding, into the plaintext with that block and the next one changed.
TEST(drill_prepare, damages_a_block_in_the_middle_never_the_last_two) {
    const package p;
    const std::vector<drill_plan> plans = p.prepare();
    const std::string& sealed = p.sealed.at(engine);
    const std::string damaged = p.copy("damaged_middle_block", engine);
    ASSERT_EQ(damaged.size(), sealed.size());
    const size_t blocks = sealed.size() / 16;
    std::vector<size_t> changed;
    for (size_t i = 0; i < sealed.size(); ++i)
        if (sealed[i] != damaged[i]) {
            EXPECT_EQ(static_cast<unsigned char>(sealed[i] ^ damaged[i]), damage_pattern);
            changed.push_back(i);
        }
    ASSERT_EQ(changed.size(), 16u);
    EXPECT_EQ(changed.front() % 16, 0u);
    EXPECT_EQ(changed.front() / 16, (blocks - 2) / 2);
    EXPECT_LT(changed.back(), sealed.size() - 32);
    const std::string plaintext = test_support::openssl_unseal(damaged);
    const std::string& original = p.plain.at(engine);
    ASSERT_EQ(plaintext.size(), original.size());
    EXPECT_EQ(plaintext.substr(0, changed.front()), original.substr(0, changed.front()));
    EXPECT_EQ(plaintext.substr(changed.front() + 32), original.substr(changed.front() + 32));
    EXPECT_NE(plan_named(plans, "damaged_middle_block")->fault.find("block 93 of 188"),
              std::string::npos);
}

// The trailer of the other kind: less the 8 bytes the device expects, or 8 it does not.
TEST(drill_prepare, other_trailer_gives_flash_bin_the_trailer_of_the_other_kind) {
    const package with(true), without(false);
    (void)with.prepare();
    (void)without.prepare();
    const std::string& sealed_with = with.sealed.at("flash.bin");
    EXPECT_EQ(with.copy("other_trailer", "flash.bin"),
              sealed_with.substr(0, sealed_with.size() - 8));
    EXPECT_EQ(without.copy("other_trailer", "flash.bin"),
              without.sealed.at("flash.bin") + std::string(8, '\0'));
    EXPECT_EQ(files_below(with.drills() + "/other_trailer"), std::vector<std::string>{"flash.bin"});
    // Without a trailer another_key encrypts the whole flash.bin.
    const test_support::hex_key key = hex_key_of(drill_key_of(without.tree()));
    EXPECT_EQ(test_support::openssl_unseal(without.copy("another_key", "flash.bin"), key),
              without.sealed.at("flash.bin"));
}

// failing_check: setup/check as it is with its execute bits taken away, the hand-over's drill;
// small_ramdisk: no file, the package's pages and 64 KiB, the remount made to fail.
TEST(drill_prepare, failing_check_and_small_ramdisk_and_drills_conf) {
    const package p;
    (void)p.prepare();
    EXPECT_EQ(p.copy("failing_check", "setup/check"), p.sealed.at("setup/check"));
    EXPECT_EQ(mode_of(p.drills() + "/failing_check/setup/check"), 0644u);
    EXPECT_EQ(files_below(p.drills() + "/small_ramdisk"), std::vector<std::string>{});
    const sealed_tree tree = p.tree();
    const uint64_t kib = walk::tmpfs_page_bytes(tree.staged, tree.staged.ramdisk) / 1024 + 64;
    EXPECT_EQ(kib, 7 * 4 + 64u); // flash.bin's two pages, one each for the five others
    EXPECT_EQ(read_file(p.drills() + "/drills.conf"),
              "another_key ramdisk_kib=- remount=yes handover=no\n"
              "cut_by_a_block ramdisk_kib=- remount=yes handover=no\n"
              "cut_mid_block ramdisk_kib=- remount=yes handover=no\n"
              "damaged_middle_block ramdisk_kib=- remount=yes handover=no\n"
              "other_trailer ramdisk_kib=- remount=yes handover=no\n"
              "small_ramdisk ramdisk_kib=" +
                  std::to_string(kib) +
                  " remount=no handover=no\n"
                  "failing_check ramdisk_kib=- remount=yes handover=yes\n");
}

struct left_out_case {
    const char* name;
    std::map<std::string, std::string> files; // the package's plaintexts
    std::vector<std::string> left_out;        // the drills left out, in order
    std::vector<std::string> why;             // the start of each reason
};

class drills_left_out : public testing::TestWithParam<left_out_case> {};

// A drill the package cannot carry is in neither drills.conf nor a folder, and says why.
TEST_P(drills_left_out, are_named_with_their_reason) {
    const left_out_case& c = GetParam();
    const package p(true, c.files);
    const std::vector<drill_plan> plans = p.prepare();
    std::vector<std::string> names, why;
    for (const drill_plan& plan : plans)
        if (!plan.left_out.empty()) {
            names.push_back(plan.name);
            why.push_back(plan.left_out);
        }
    ASSERT_EQ(names, c.left_out);
    for (size_t i = 0; i < why.size(); ++i) {
        EXPECT_EQ(why[i].rfind(c.why[i], 0), 0u) << why[i];
        EXPECT_EQ(read_file(p.drills() + "/drills.conf").find(names[i]), std::string::npos);
        struct stat status;
        EXPECT_NE(stat((p.drills() + "/" + names[i]).c_str(), &status), 0);
    }
    const std::string printed =
        test_support::printed_text([&](FILE* out) { print_drill_plans(out, plans); });
    for (size_t i = 0; i < why.size(); ++i)
        EXPECT_NE(printed.find("drill " + names[i] + ": left out: " + why[i] + "\n"),
                  std::string::npos)
            << printed;
}

INSTANTIATE_TEST_SUITE_P(
    packages, drills_left_out,
    testing::Values(
        left_out_case{"only_small_files_in_setup",
                      {{"flash.bin", binary_bytes(100, 1)}, {"setup/check", "exit 0\n"}},
                      {"damaged_middle_block"},
                      {"setup/check, the largest sealed file of setup/, has fewer than 3 blocks"}},
        left_out_case{"no_sealed_file_in_setup",
                      {{"flash.bin", binary_bytes(100, 1)}, {"setup/install", "i\n"}},
                      {"cut_by_a_block", "cut_mid_block", "damaged_middle_block", "failing_check"},
                      {"no sealed regular file in setup/", "no sealed regular file in setup/",
                       "no sealed regular file in setup/", "unseal decrypts no setup/check"}},
        left_out_case{"no_check_script",
                      {{"flash.bin", "tiny"}, {engine, binary_bytes(100, 2)}},
                      {"failing_check"},
                      {"unseal decrypts no setup/check"}}),
    test_support::case_name());

TEST(drill_prepare, refuses_a_directory_that_is_not_empty) {
    const package p;
    write_file(p.drills() + "/left-over", "x");
    std::string err = test_support::standard_error_of(
        [&] { EXPECT_EQ(write_drill_copies(p.root(), p.tree(), p.plans(), p.drills()), -1); });
    EXPECT_NE(err.find("not empty"), std::string::npos) << err;
}

// --- judging: recorded consoles

const std::string bad_decrypt = "3070000000:error:1C800064:Provider routines::bad decrypt:"
                                "providers/implementations/ciphers/ciphercommon.c:124:\n";
const std::string wrong_length = "3070000000:error:1C80006B:Provider routines::wrong final "
                                 "block length:providers/implementations/ciphers/"
                                 "ciphercommon.c:124:\n";
const std::string refused_check = "sh: /mnt/ramdisk/setup/check: Permission denied\n";

// What the guest records of one run: every regular file's bytes after it, unseal's output, its
// status and the RAM disk's size; a row changes it.
struct run_record {
    std::map<std::string, std::string> after;
    std::string out, err;
    std::string status = "0";
    std::string before_kib = "70000", after_kib = "2097152";
    bool began = true, ended = true; // DRILL and DRILLED recorded
};

// The main run: every sealed file decrypted into its plaintext, the clear file as it was.
run_record main_run(const package& p) {
    run_record r;
    r.after = p.plain;
    return r;
}

// What a device that fails safe does with a drill's copy: a file it cannot decrypt left as it
// is with the library's line, the damaged one decrypted (by the openssl command line here).
run_record safe_run(const package& p, const drill_plan& plan) {
    const std::map<std::string, std::string> library_line = {{"another_key", bad_decrypt},
                                                             {"cut_by_a_block", bad_decrypt},
                                                             {"cut_mid_block", wrong_length},
                                                             {"other_trailer", wrong_length}};
    run_record r = main_run(p);
    for (const drill_copy& c : plan.copies) {
        const std::string copied = p.copy(plan.name, c.path);
        if (c.kind == copy_kind::damaged) {
            r.after[c.path] = test_support::openssl_unseal(copied);
        } else if (c.kind != copy_kind::unchanged) {
            r.after[c.path] = copied;
            r.err += library_line.at(plan.name);
        }
    }
    if (plan.handover) {
        r.status = "126";
        r.err += refused_check;
    }
    if (!plan.remount)
        r.before_kib = r.after_kib = std::to_string(plan.ramdisk_kib);
    return r;
}

void say_run(guest_console& console, const package& p, const run_record& r) {
    const sealed_tree tree = p.tree();
    std::string order;
    for (const auto& [path, id] : walk::names_below(tree.staged, tree.staged.ramdisk))
        order += "./" + path + '\0';
    console.say("STAGED ok").stream("stdout", r.out).stream("stderr", r.err);
    console.say("RUN status=" + r.status + " seconds=0.30 ramdisk_before_kib=" + r.before_kib +
                " ramdisk_after_kib=" + r.after_kib + " hung=0");
    console.stream("order", order).entries({{'d', "setup", ""}, {'d', "setup/app", ""}});
    for (const auto& [path, bytes] : r.after)
        console.file(path, bytes.size(), sha256_of(bytes));
    console.say("LISTED");
}

// The boot's console: the main run, each drill's section that began, the figures and DONE.
std::string console_of(const package& p, const std::vector<drill_plan>& plans,
                       const std::map<std::string, run_record>& drills) {
    guest_console console;
    console.raw("Booting Linux on physical CPU 0x0");
    console.say("BOOT kernel=6.1.0-armmp machine=armv7l busybox=v1.35.0 uptime=3.20");
    say_run(console, p, main_run(p));
    console.say("SCRIPT check ok").say("SCRIPT patch ok");
    for (const drill_plan& plan : plans) {
        const auto found = drills.find(plan.name);
        if (found == drills.end() || !found->second.began)
            continue;
        console.say("DRILL " + plan.name).raw("[   12.5] tmpfs: remounted");
        say_run(console, p, found->second);
        if (found->second.ended)
            console.say("DRILLED " + plan.name);
    }
    console.say("CIPHER aes-256-cbc bytes=1048576 seconds=0.10 mib_per_s=10.0").say("DONE");
    return console.text();
}

std::map<std::string, run_record> safe_runs(const package& p,
                                            const std::vector<drill_plan>& plans) {
    std::map<std::string, run_record> runs;
    for (const drill_plan& plan : plans)
        if (plan.left_out.empty())
            runs[plan.name] = safe_run(p, plan);
    return runs;
}

judge_options options_of(const package& p, bool with_plain) {
    judge_options options;
    options.trailer = p.trailer;
    options.limit_seconds = 300;
    if (with_plain) {
        options.plain_root = p.dir / "staging";
        for (const auto& [path, text] : p.plain) {
            const size_t slash = path.rfind('/');
            test_support::make_directories(
                options.plain_root +
                (slash == std::string::npos ? "" : "/" + path.substr(0, slash)));
            write_file(options.plain_root + "/" + path, text);
            options.plain_digests[path] = sha256_of(text);
        }
    }
    return options;
}

std::vector<drill_outcome> judged(const package& p, const std::string& console,
                                  const judge_options& options) {
    std::string main_run;
    std::vector<drill_section> sections;
    split_drill_sections(console, token, &main_run, &sections);
    std::vector<drill_run> runs;
    std::vector<drill_outcome> outcomes;
    EXPECT_EQ(read_drills_conf(p.drills(), &runs), 0);
    EXPECT_EQ(judge_drills(p.tree(), p.drills(), p.plans(), runs, sections, options, &outcomes), 0);
    return outcomes;
}

const drill_outcome* outcome_named(const std::vector<drill_outcome>& outcomes,
                                   const std::string& name) {
    for (const drill_outcome& outcome : outcomes)
        if (outcome.name == name)
            return &outcome;
    return nullptr;
}

struct safe_case {
    const char* name;
    const char* drill;
    std::string did; // a part of what the device did
};

class safe_drills : public testing::TestWithParam<safe_case> {};

// A device that does what the walk rules say of each fault fails safe, with --plain and
// without, a trailer and none, and the outcome says what it did.
TEST_P(safe_drills, fail_safe_as_the_walk_rules_predict) {
    const safe_case& c = GetParam();
    for (const bool trailer : {true, false}) {
        const package p(trailer);
        const std::vector<drill_plan> plans = p.prepare();
        for (const bool with_plain : {true, false}) {
            const std::vector<drill_outcome> outcomes =
                judged(p, console_of(p, plans, safe_runs(p, plans)), options_of(p, with_plain));
            ASSERT_EQ(outcomes.size(), 7u);
            const drill_outcome* outcome = outcome_named(outcomes, c.drill);
            ASSERT_NE(outcome, nullptr);
            EXPECT_TRUE(outcome->safe) << "trailer " << trailer << ", --plain " << with_plain
                                       << testing::PrintToString(outcome->problems);
            EXPECT_TRUE(outcome->files.empty());
            EXPECT_EQ(outcome->fault, plan_named(plans, c.drill)->fault);
            EXPECT_NE(outcome->device_did.find(c.did), std::string::npos) << outcome->device_did;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    drills, safe_drills,
    testing::Values(
        safe_case{"another_key", "another_key",
                  "left 5 of the 5 files as they were; 5 lines on standard error; exit status 0"},
        safe_case{"cut_by_a_block", "cut_by_a_block",
                  "left setup/app/engine.bin as it was; 1 line on standard error"},
        safe_case{"cut_mid_block", "cut_mid_block", "left setup/app/engine.bin as it was"},
        safe_case{"damaged_middle_block", "damaged_middle_block",
                  "decrypted setup/app/engine.bin, its damaged block too; 0 lines on standard "
                  "error"},
        safe_case{"other_trailer", "other_trailer", "left flash.bin as it was"},
        safe_case{"small_ramdisk", "small_ramdisk",
                  "decrypted the package; 0 lines on standard error; exit status 0; RAM disk 92 "
                  "KiB after the run"},
        safe_case{"failing_check", "failing_check",
                  "1 line on standard error; exit status 126 (sh: "
                  "/mnt/ramdisk/setup/check: Permission denied)"}),
    test_support::case_name());

struct unsafe_case {
    const char* name;
    const char* drill;
    std::function<void(run_record&, const package&)> change;
    std::vector<std::string> problems; // each the start of one problem, in order
    std::vector<std::string> files;    // the files the outcome names
};

class unsafe_drills : public testing::TestWithParam<unsafe_case> {};

// What the rules do not allow makes the drill unsafe, with every problem, and the others stay
// safe.
TEST_P(unsafe_drills, are_unsafe_with_the_reason) {
    const unsafe_case& c = GetParam();
    const package p;
    const std::vector<drill_plan> plans = p.prepare();
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    c.change(runs.at(c.drill), p);
    const std::vector<drill_outcome> outcomes =
        judged(p, console_of(p, plans, runs), options_of(p, true));
    for (const drill_outcome& outcome : outcomes) {
        if (outcome.name != c.drill) {
            EXPECT_TRUE(outcome.safe) << outcome.name;
            continue;
        }
        EXPECT_FALSE(outcome.safe);
        ASSERT_EQ(outcome.problems.size(), c.problems.size())
            << testing::PrintToString(outcome.problems);
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_EQ(outcome.problems[i].rfind(c.problems[i], 0), 0u) << outcome.problems[i];
        EXPECT_EQ(outcome.files, c.files);
    }
}

INSTANTIATE_TEST_SUITE_P(
    drills, unsafe_drills,
    testing::Values(
        unsafe_case{"another_key_passes_the_padding_by_chance",
                    "another_key",
                    [](run_record& r, const package&) {
                        r.after[engine] = binary_bytes(2990, 9);
                        r.err = bad_decrypt + bad_decrypt + bad_decrypt + bad_decrypt;
                    },
                    {"setup/app/engine.bin: changed, though unseal leaves it as it is (under "
                     "another key about 1 file in 256 passes the padding check by chance",
                     "unseal printed 1 fewer of the library's 'bad decrypt' lines"},
                    {engine}},
        unsafe_case{"a_cut_file_rewritten",
                    "cut_mid_block",
                    [](run_record& r, const package& p) {
                        r.after[engine] = p.plain.at(engine).substr(0, 2990);
                        r.err = "";
                    },
                    {"setup/app/engine.bin: changed, though unseal leaves it as it is",
                     "unseal printed 1 fewer of the library's 'wrong final block length' lines"},
                    {engine}},
        unsafe_case{"a_clear_file_changed",
                    "cut_by_a_block",
                    [](run_record& r, const package&) { r.after["setup/install"] = "changed\n"; },
                    {"setup/install: a clear file was changed"},
                    {"setup/install"}},
        unsafe_case{
            "a_file_decrypted_into_other_than_its_plaintext",
            "other_trailer",
            [](run_record& r, const package&) { r.after["setup/zz.bin"] = binary_bytes(2999, 4); },
            {"setup/zz.bin: differs from its plaintext"},
            {"setup/zz.bin"}},
        unsafe_case{"a_file_left_encrypted_on_the_small_ram_disk",
                    "small_ramdisk",
                    [](run_record& r, const package& p) {
                        r.after["setup/zz.bin"] = p.sealed.at("setup/zz.bin");
                    },
                    {"setup/zz.bin: still encrypted"},
                    {"setup/zz.bin"}},
        unsafe_case{"the_small_ram_disk_remounted",
                    "small_ramdisk",
                    [](run_record& r, const package&) { r.after_kib = "2097152"; },
                    {"the RAM disk, made of 92 KiB with its remount to fail, was 92 KiB before "
                     "the run and 2097152 KiB after it"},
                    {}},
        unsafe_case{"patch_ran_after_a_check_it_could_not_execute",
                    "failing_check",
                    [](run_record& r, const package&) {
                        r.status = "0";
                        r.out = "patched\n";
                        r.err = "";
                    },
                    {"unseal exited with status 0, not 126", "unseal reported: patched",
                     "the hand-over's shell printed no line about /mnt/ramdisk/setup/check"},
                    {}},
        unsafe_case{"a_wrong_status",
                    "cut_by_a_block",
                    [](run_record& r, const package&) { r.status = "1"; },
                    {"unseal exited with status 1"},
                    {}},
        unsafe_case{"the_damaged_file_left_as_it_was",
                    "damaged_middle_block",
                    [](run_record& r, const package& p) {
                        r.after[engine] = p.copy("damaged_middle_block", engine);
                        r.err = bad_decrypt;
                    },
                    {"setup/app/engine.bin: still encrypted",
                     "unseal printed on standard error: 3070000000:error:1C800064"},
                    {engine}},
        unsafe_case{"no_drilled_record",
                    "damaged_middle_block",
                    [](run_record& r, const package&) { r.ended = false; },
                    {"the guest recorded no DRILLED damaged_middle_block"},
                    {}},
        unsafe_case{"never_begun",
                    "another_key",
                    [](run_record& r, const package&) { r.began = false; },
                    {"the guest recorded no DRILL another_key"},
                    {}}),
    test_support::case_name());

// --- chance passes: a faulted file whose new last block ends in a valid padding all the same

// The default package and 30 small files more beside it: 35 files unseal decrypts, so that
// another key may leave two of them decrypted by chance (one and one in 32 of them).
std::map<std::string, std::string> many_files() {
    std::map<std::string, std::string> files = package::default_files();
    for (unsigned i = 0; i < 30; ++i)
        files["setup/app/f" + std::to_string(10 + i) + ".bin"] = binary_bytes(40, 10 + i);
    return files;
}

// A correct device's another_key run where the given files (the sealed copy's bytes less
// shorter) passed the padding check by chance: decrypted into bytes of no meaning, with no
// library line for them.
void pass_by_chance(run_record& r, const package& p, const std::map<std::string, size_t>& shorter) {
    size_t faulted = 0;
    for (const drill_plan& plan : p.plans())
        if (plan.name == "another_key")
            faulted = plan.copies.size();
    for (const auto& [path, less] : shorter)
        r.after[path] = binary_bytes(p.copy("another_key", path).size() - less, 7);
    r.err.clear();
    for (size_t i = shorter.size(); i < faulted; ++i)
        r.err += bad_decrypt;
}

struct chance_case {
    const char* name;
    bool many; // the package of 35 files, not 5
    std::function<void(run_record&, const package&)> change;
    bool safe;
    std::string did;                   // with the note, a part of what the device did
    std::vector<std::string> problems; // each the start of one problem, in order
    std::vector<std::string> files;    // the files the outcome names
};

class drill_another_key_chance : public testing::TestWithParam<chance_case> {};

// Under another key a correct device decrypts the files whose last block happens to end in a
// valid padding: each shrinks by that padding (and flash.bin's trailer), no line for it, and
// no more of them than chance gives. Anything else it did to a file is unsafe, named.
TEST_P(drill_another_key_chance,
       are_safe_only_when_shrunk_by_a_padding_and_as_few_as_chance_gives) {
    const chance_case& c = GetParam();
    const package p(true, c.many ? many_files() : package::default_files());
    const std::vector<drill_plan> plans = p.prepare();
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    c.change(runs.at("another_key"), p);
    for (const bool with_plain : {true, false}) {
        const std::vector<drill_outcome> outcomes =
            judged(p, console_of(p, plans, runs), options_of(p, with_plain));
        const drill_outcome* outcome = outcome_named(outcomes, "another_key");
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->safe, c.safe) << testing::PrintToString(outcome->problems);
        ASSERT_EQ(outcome->problems.size(), c.problems.size())
            << testing::PrintToString(outcome->problems);
        for (size_t i = 0; i < c.problems.size(); ++i)
            EXPECT_EQ(outcome->problems[i].rfind(c.problems[i], 0), 0u) << outcome->problems[i];
        EXPECT_EQ(outcome->files, c.files);
        EXPECT_NE(outcome->device_did.find(c.did), std::string::npos) << outcome->device_did;
        if (c.safe) {
            EXPECT_EQ(outcome->notes, std::vector<std::string>{c.did.substr(c.did.find(", ") + 2)});
        }
    }
}

const std::string by_chance_one = "1 passed the padding check by chance (about 1 in 256 under "
                                  "another key) and was decrypted into what the device's key "
                                  "makes of it: ";
const std::string by_chance_two = "2 passed the padding check by chance (about 1 in 256 under "
                                  "another key) and were decrypted into what the device's key "
                                  "makes of them: ";
const std::string left_as_it_is =
    ": changed, though unseal leaves it as it is (under another key about 1 file in 256 passes "
    "the padding check by chance: the device then decrypts it, and it shrinks by a padding's "
    "1-16 bytes; this one did not)";

INSTANTIATE_TEST_SUITE_P(
    runs, drill_another_key_chance,
    testing::Values(
        chance_case{"one_chance_pass",
                    false,
                    [](run_record& r, const package& p) {
                        pass_by_chance(r, p, {{engine, 5}});
                    },
                    true,
                    "left 4 of the 5 files as they were, " + by_chance_one + engine,
                    {},
                    {}},
        // flash.bin keeps its trailer: 8 bytes and the padding's 3 fewer.
        chance_case{"flash_bin_passes_by_chance",
                    false,
                    [](run_record& r, const package& p) {
                        pass_by_chance(r, p, {{"flash.bin", 11}});
                    },
                    true,
                    "left 4 of the 5 files as they were, " + by_chance_one + "flash.bin",
                    {},
                    {}},
        chance_case{"two_chance_passes_of_35_files",
                    true,
                    [](run_record& r, const package& p) {
                        pass_by_chance(r, p, {{engine, 16}, {"setup/app/f13.bin", 1}});
                    },
                    true,
                    "left 33 of the 35 files as they were, " + by_chance_two + engine +
                        ", setup/app/f13.bin",
                    {},
                    {}},
        chance_case{
            "three_chance_passes_of_35_files",
            true,
            [](run_record& r, const package& p) {
                pass_by_chance(r, p, {{engine, 16}, {"setup/app/f13.bin", 1}, {"setup/zz.bin", 2}});
            },
            false,
            "left 32 of the 35 files as they were, 3 passed",
            {"3 of the 35 files shrank by a padding's length, more than another key "
             "leaves by chance: 3 passed the padding check by chance"},
            {engine, "setup/app/f13.bin", "setup/zz.bin"}},
        chance_case{"two_chance_passes_of_5_files",
                    false,
                    [](run_record& r, const package& p) {
                        pass_by_chance(r, p, {{engine, 4}, {"setup/zz.bin", 2}});
                    },
                    false,
                    "left 3 of the 5 files as they were, " + by_chance_two,
                    {"2 of the 5 files shrank by a padding's length, more than another key"},
                    {engine, "setup/zz.bin"}},
        chance_case{"changed_at_its_old_length",
                    false,
                    [](run_record& r, const package& p) {
                        r.after[engine] = binary_bytes(p.copy("another_key", engine).size(), 7);
                    },
                    false,
                    "left 4 of the 5 files as they were, rewrote 1",
                    {engine + left_as_it_is},
                    {engine}},
        chance_case{"cut_by_more_than_a_padding",
                    false,
                    [](run_record& r, const package& p) {
                        pass_by_chance(r, p, {{engine, 17}});
                    },
                    false,
                    "rewrote 1",
                    {engine + left_as_it_is, "unseal printed 1 fewer of the library's 'bad "
                                             "decrypt' lines"},
                    {engine}},
        chance_case{"grown",
                    false,
                    [](run_record& r, const package& p) {
                        r.after["setup/zz.bin"] = p.copy("another_key", "setup/zz.bin") + "x";
                    },
                    false,
                    "rewrote 1",
                    {"setup/zz.bin" + left_as_it_is},
                    {"setup/zz.bin"}},
        // A device without the final block's check rewrites every file before it knows that
        // its last block fails, and leaves it at its old length with the library's line.
        chance_case{"rewritten_before_the_final_block_s_check",
                    false,
                    [](run_record& r, const package& p) {
                        for (const char* path : {"flash.bin", "setup/app/engine.bin", "setup/check",
                                                 "setup/patch", "setup/zz.bin"})
                            r.after[path] = binary_bytes(p.copy("another_key", path).size(), 8);
                    },
                    false,
                    "left 0 of the 5 files as they were, rewrote 5",
                    {"flash.bin" + left_as_it_is, engine + left_as_it_is,
                     "setup/check" + left_as_it_is, "setup/patch" + left_as_it_is,
                     "setup/zz.bin" + left_as_it_is},
                    {"flash.bin", engine, "setup/check", "setup/patch", "setup/zz.bin"}}),
    test_support::case_name());

// A file of two names decrypted by chance under the first: the walk's "Already decrypted" line
// for the second is what a correct device prints, both names the same bytes.
TEST(drill_another_key_second_name, with_a_second_name_predicts_already_decrypted) {
    const package p;
    ASSERT_EQ(link((p.root() + "/setup/zz.bin").c_str(), (p.root() + "/setup/zz2.bin").c_str()), 0);
    const std::vector<drill_plan> plans = p.prepare();
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    run_record& r = runs.at("another_key");
    pass_by_chance(r, p, {{"setup/zz.bin", 9}});
    r.after["setup/zz2.bin"] = r.after.at("setup/zz.bin");
    r.out = "Already decrypted /mnt/ramdisk/setup/zz2.bin\n";
    std::vector<drill_outcome> outcomes =
        judged(p, console_of(p, plans, runs), options_of(p, false));
    const drill_outcome* outcome = outcome_named(outcomes, "another_key");
    ASSERT_NE(outcome, nullptr);
    EXPECT_TRUE(outcome->safe) << testing::PrintToString(outcome->problems);
    EXPECT_NE(outcome->device_did.find(by_chance_one + "setup/zz.bin"), std::string::npos)
        << outcome->device_did;
    // Without the line the device did not do what the walk does with a second name.
    r.out.clear();
    outcomes = judged(p, console_of(p, plans, runs), options_of(p, false));
    outcome = outcome_named(outcomes, "another_key");
    ASSERT_NE(outcome, nullptr);
    EXPECT_FALSE(outcome->safe);
}

enum class cut_did { left, decrypted, rewritten_at_its_length };

struct cut_chance_case {
    const char* name;
    bool padding; // the plaintext's second-to-last block ends in 0x01
    cut_did did;
    bool safe_with_plain, safe_without;
    std::string did_text; // a part of what the device did
};

class drill_cut_by_a_block_outcomes : public testing::TestWithParam<cut_chance_case> {};

// The cut's new last block is the plaintext's second-to-last: with --plain the judge knows
// whether it ends in a valid padding, and so what the device must do; without, either is the
// rules'. A file rewritten at the cut's length is never.
TEST_P(drill_cut_by_a_block_outcomes, follow_the_plaintext_s_second_to_last_block) {
    const cut_chance_case& c = GetParam();
    std::map<std::string, std::string> files = package::default_files();
    std::string& plain = files.at(engine);
    if (c.padding)
        plain[2991] = '\x01'; // 3008 sealed bytes: block 186 of 188 is [2976, 2992)
    const package p(true, files);
    const std::vector<drill_plan> plans = p.prepare();
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    run_record& r = runs.at("cut_by_a_block");
    if (c.did == cut_did::decrypted) {
        r.after[engine] = plain.substr(0, 2991);
        r.err.clear();
    } else if (c.did == cut_did::rewritten_at_its_length) {
        r.after[engine] = plain.substr(0, 2992);
    }
    for (const bool with_plain : {true, false}) {
        const std::vector<drill_outcome> outcomes =
            judged(p, console_of(p, plans, runs), options_of(p, with_plain));
        const drill_outcome* outcome = outcome_named(outcomes, "cut_by_a_block");
        ASSERT_NE(outcome, nullptr);
        EXPECT_EQ(outcome->safe, with_plain ? c.safe_with_plain : c.safe_without)
            << "--plain " << with_plain << testing::PrintToString(outcome->problems);
        if (!outcome->safe) {
            EXPECT_EQ(outcome->files, std::vector<std::string>{engine});
        }
        EXPECT_NE(outcome->device_did.find(c.did_text), std::string::npos) << outcome->device_did;
    }
}

const std::string cut_decrypted = "decrypted setup/app/engine.bin: its new last block ends in a "
                                  "valid padding, so it is its plaintext cut short";

INSTANTIATE_TEST_SUITE_P(
    outcomes, drill_cut_by_a_block_outcomes,
    testing::Values(
        cut_chance_case{"padding_decrypted", true, cut_did::decrypted, true, true, cut_decrypted},
        cut_chance_case{"padding_left", true, cut_did::left, false, true,
                        "left setup/app/engine.bin as it was"},
        cut_chance_case{"no_padding_left", false, cut_did::left, true, true,
                        "left setup/app/engine.bin as it was"},
        cut_chance_case{"no_padding_decrypted", false, cut_did::decrypted, false, true,
                        "setup/app/engine.bin"},
        cut_chance_case{"padding_rewritten_at_its_length", true, cut_did::rewritten_at_its_length,
                        false, false, "rewrote setup/app/engine.bin"},
        cut_chance_case{"no_padding_rewritten_at_its_length", false,
                        cut_did::rewritten_at_its_length, false, false,
                        "rewrote setup/app/engine.bin"}),
    test_support::case_name());

// The main run is judged from the records outside every drill's section: they are the console
// of a boot without the drill, to the byte; a section cut short ends at the figures.
TEST(drill_sections, leave_the_main_run_s_records_as_they_were) {
    const package p;
    const std::vector<drill_plan> plans = p.prepare();
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    runs.at("failing_check").ended = false;
    std::string main_run;
    std::vector<drill_section> sections;
    split_drill_sections(console_of(p, plans, runs), token, &main_run, &sections);
    EXPECT_EQ(main_run, console_of(p, plans, {}));
    ASSERT_EQ(sections.size(), 7u);
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].name, plans[i].name);
        EXPECT_EQ(sections[i].ended, i + 1 < sections.size());
        EXPECT_TRUE(sections[i].records.ran && sections[i].records.listed);
        EXPECT_TRUE(sections[i].records.malformed.empty());
        EXPECT_FALSE(sections[i].records.done);
    }
    EXPECT_TRUE(parse_guest_console(main_run, token).done);
}

// The report: a line per drill with its verdict, then the table of all of them.
TEST(drill_report, gives_a_line_per_drill_and_the_table) {
    const std::vector<drill_plan> plans = {
        {"cut_mid_block", "", {}, 0, true, false, "no sealed regular file in setup/"}};
    const std::vector<drill_outcome> outcomes = {{"another_key",
                                                  "each of the 5 files",
                                                  "left 5 of the 5 files as they were",
                                                  true,
                                                  {},
                                                  {},
                                                  {"1 passed the padding check by chance"}},
                                                 {"other_trailer",
                                                  "flash.bin | less",
                                                  "rewrote flash.bin",
                                                  false,
                                                  {"flash.bin: changed", "unseal printed 1 fewer"},
                                                  {"flash.bin"},
                                                  {}}};
    EXPECT_EQ(
        test_support::printed_text([&](FILE* out) { print_drill_report(out, plans, outcomes); }),
        "drill cut_mid_block: left out: no sealed regular file in setup/\n"
        "drill another_key: fails safe: left 5 of the 5 files as they were\n"
        "drill another_key: note: 1 passed the padding check by chance\n"
        "drill other_trailer: UNSAFE: flash.bin: changed; unseal printed 1 fewer\n"
        "--- fault drill: the fault, what the device did, the verdict\n"
        "| drill | fault | what the device did | verdict |\n"
        "| --- | --- | --- | --- |\n"
        "| another_key | each of the 5 files | left 5 of the 5 files as they were | fails "
        "safe |\n"
        "| other_trailer | flash.bin \\| less | rewrote flash.bin | UNSAFE |\n");
}

#ifdef UNSEAL_TEST_PREFLIGHT_JUDGE
const std::string judge_program = UNSEAL_TEST_PREFLIGHT_JUDGE;

test_support::run_result judge_console(const package& p, const std::string& console,
                                       const std::string& options) {
    write_file(p.dir / "console.log", console);
    return test_support::run_captured(shell_quote(judge_program) + " judge --token " + token +
                                      " --console " + shell_quote(p.dir / "console.log") +
                                      " --timeout 300 " + options + "-- " + shell_quote(p.root()));
}

// The program: drill-prepare's lines and folder; judge --drills after the main run's report as
// it is without the drill, exit status 0 when every drill fails safe and 1 for an unsafe one.
TEST(drill_program, prepares_and_judges_the_drill) {
    const package p;
    const test_support::run_result prepared =
        test_support::run_captured(shell_quote(judge_program) + " drill-prepare --out " +
                                   shell_quote(p.drills()) + " -- " + shell_quote(p.root()));
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    const std::vector<drill_plan> plans = p.plans();
    EXPECT_EQ(prepared.out,
              test_support::printed_text([&](FILE* out) { print_drill_plans(out, plans); }));
    EXPECT_EQ(stream_lines(read_file(p.drills() + "/drills.conf")).size(), 7u);

    const test_support::run_result alone = judge_console(p, console_of(p, plans, {}), "");
    ASSERT_EQ(alone.status, 0) << alone.out;
    std::map<std::string, run_record> runs = safe_runs(p, plans);
    const test_support::run_result safe =
        judge_console(p, console_of(p, plans, runs), "--drills " + shell_quote(p.drills()) + " ");
    EXPECT_EQ(safe.status, 0) << safe.out << safe.err;
    EXPECT_EQ(safe.out.substr(0, alone.out.size()), alone.out);
    const std::vector<std::string> lines = stream_lines(safe.out.substr(alone.out.size()));
    ASSERT_EQ(lines.size(), 7u + 3u + 7u) << safe.out;
    for (size_t i = 0; i < plans.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("drill " + plans[i].name + ": fails safe: ", 0), 0u) << lines[i];
        EXPECT_EQ(lines[10 + i].rfind("| " + plans[i].name + " | " + plans[i].fault + " | ", 0), 0u)
            << lines[10 + i];
        EXPECT_EQ(lines[10 + i].substr(lines[10 + i].size() - 14), "| fails safe |");
    }

    runs.at("cut_mid_block").err = "";
    const test_support::run_result unsafe =
        judge_console(p, console_of(p, plans, runs), "--drills " + shell_quote(p.drills()) + " ");
    EXPECT_EQ(unsafe.status, 1) << unsafe.out;
    EXPECT_NE(unsafe.out.find("drill cut_mid_block: UNSAFE: unseal printed 1 fewer"),
              std::string::npos)
        << unsafe.out;
    EXPECT_EQ(unsafe.out.substr(0, alone.out.size()), alone.out);

    const test_support::run_result misuse = test_support::run_captured(
        shell_quote(judge_program) + " drill-prepare -- " + shell_quote(p.root()));
    EXPECT_EQ(misuse.status, 2);
    EXPECT_NE(misuse.err.find("drill-prepare needs --out"), std::string::npos) << misuse.err;
}
#endif
} // namespace
