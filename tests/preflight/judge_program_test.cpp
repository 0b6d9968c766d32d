// unseal-preflight-judge as unseal-preflight runs it: what it says of the device build and the
// sealed tree before anything is fetched or booted, and its verdict on a recorded console.
#include "guest_console.hpp"
#include "host/preflight/guest_protocol.hpp"
#include "host/preflight/sealed_tree.hpp"
#include "junit_reader.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/run_result.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

namespace {
using test_support::run_captured;
using test_support::shell_quote;

const std::string judge = UNSEAL_TEST_PREFLIGHT_JUDGE;

void put(std::string* bytes, size_t offset, uint64_t value, int size) {
    if (bytes->size() < offset + size)
        bytes->resize(offset + size, '\0');
    for (int i = 0; i < size; ++i)
        (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
}

// A static ARM program's ELF header and one PT_LOAD program header.
std::string arm_program() {
    std::string bytes = std::string("\x7f"
                                    "ELF\x01\x01\x01",
                                    7);
    bytes.resize(0x34, '\0');
    put(&bytes, 0x12, 40, 2);
    put(&bytes, 0x1c, 0x34, 4);
    put(&bytes, 0x2a, 32, 2);
    put(&bytes, 0x2c, 1, 2);
    put(&bytes, 0x34, 1, 4);
    bytes.resize(0x34 + 32, '\0');
    return bytes;
}

// A file of size bytes, a hole but for its last byte.
void sparse_file(const std::string& path, uint64_t size) {
    ASSERT_EQ(
        test_support::run_command("truncate -s " + std::to_string(size) + " " + shell_quote(path)),
        0);
}

class judge_check : public testing::Test {
  protected:
    void SetUp() override {
        test_support::write_file(dir_ / "unseal", arm_program());
        ASSERT_EQ(test_support::run_command("mkdir -p " + shell_quote(dir_ / "sealed/setup")), 0);
        test_support::write_file(dir_ / "sealed/setup/check", std::string(32, 'c'));
    }
    test_support::run_result check(const std::string& binary, const std::string& sealed) {
        return run_captured(shell_quote(judge) + " check -- " + shell_quote(binary) + " " +
                            shell_quote(sealed));
    }
    // The judge's verdict on a boot that printed console, of the tree at sealed.
    test_support::run_result judged(const preflight_test::guest_console& console,
                                    const std::string& sealed, const std::string& options = "") {
        test_support::write_file(dir_ / "console.log", console.text());
        return run_captured(shell_quote(judge) + " judge " + options + "--token " +
                            preflight_test::token + " --console " +
                            shell_quote(dir_ / "console.log") + " --timeout 300 -- " +
                            shell_quote(sealed));
    }
    test_support::temp_dir dir_;
};

// The check's KEY=VALUE lines; a line of another form is kept whole under "".
std::map<std::string, std::string> checked_facts(const std::string& out) {
    std::map<std::string, std::string> facts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            facts[""] += line;
        else
            facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

uint64_t checked_number(const std::map<std::string, std::string>& facts, const std::string& key) {
    const auto found = facts.find(key);
    return found == facts.end() ? 0 : std::stoull(found->second);
}

// The package must fit the device's 2 GiB RAM disk as its tmpfs counts it: each file in whole
// pages, once however many names it has, a directory none, and a link whose text with its
// terminator is longer than 128 bytes a page. The files are holes.
struct size_case {
    const char* name;
    uint64_t flash_bytes; // with the 32 bytes of setup/check
    uint64_t big_bytes;   // setup/big, if not 0
    const char* big_copy; // how setup/big-2 is made: "link" (a second name), "copy" or none
    size_t link_text;     // the length of setup/l's text, if not 0
    uint64_t pages;       // the page bytes a refusal names; 0: taken
};

class judge_package_size : public judge_check, public testing::WithParamInterface<size_case> {};

TEST_P(judge_package_size, is_counted_in_the_pages_the_ram_disk_takes) {
    const size_case& c = GetParam();
    sparse_file(dir_ / "sealed/flash.bin", c.flash_bytes);
    uint64_t total = c.flash_bytes + 32 + c.big_bytes;
    if (c.big_bytes != 0)
        sparse_file(dir_ / "sealed/setup/big", c.big_bytes);
    if (std::string(c.big_copy) == "link") {
        ASSERT_EQ(link((dir_ / "sealed/setup/big").c_str(), (dir_ / "sealed/setup/big-2").c_str()),
                  0);
    } else if (std::string(c.big_copy) == "copy") {
        sparse_file(dir_ / "sealed/setup/big-2", c.big_bytes);
        total += c.big_bytes;
    }
    if (c.link_text != 0) {
        ASSERT_EQ(symlink(std::string(c.link_text, 't').c_str(), (dir_ / "sealed/setup/l").c_str()),
                  0);
    }
    const test_support::run_result run = check(dir_ / "unseal", dir_ / "sealed");
    if (c.pages == 0) {
        EXPECT_EQ(run.status, 0) << run.err;
        const auto facts = checked_facts(run.out);
        EXPECT_EQ(facts.at("arch"), "armhf") << run.out;
        EXPECT_EQ(facts.at("package_bytes"), std::to_string(total)) << run.out;
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "unseal-preflight: " + dir_ / "sealed" + ": its files (" +
                               std::to_string(total) + " bytes) take " + std::to_string(c.pages) +
                               " bytes of the device's RAM disk in whole 4 KiB pages, more than "
                               "its 2147483648 bytes (2 GiB)\n");
    }
}

constexpr uint64_t gib2 = 2048ULL << 20;
constexpr uint64_t gib1_2 = 1288490188;

INSTANTIATE_TEST_SUITE_P(
    packages, judge_package_size,
    testing::Values(size_case{"small", 4120, 0, "", 0, 0},
                    // flash.bin's last page and setup/check's: a page more than 2 GiB.
                    size_case{"exactly_2_gib_of_bytes", gib2 - 32, 0, "", 0, gib2 + 4096},
                    size_case{"exactly_2_gib_of_pages", gib2 - 4096, 0, "", 0, 0},
                    size_case{"one_byte_past_2_gib_of_pages", gib2 - 4095, 0, "", 0, gib2 + 4096},
                    size_case{"and_a_link_kept_in_its_inode", gib2 - 4096, 0, "", 127, 0},
                    size_case{"and_a_link_that_takes_a_page", gib2 - 4096, 0, "", 128, gib2 + 4096},
                    size_case{"a_file_of_1_2_gib_with_a_second_name", 4120, gib1_2, "link", 0, 0},
                    size_case{"two_files_of_1_2_gib", 4120, gib1_2, "copy", 0, 2576994304},
                    size_case{"2100_mib", 2100ULL << 20, 0, "", 0, (2100ULL << 20) + 4096}),
    test_support::case_name());

struct binary_case {
    const char* name;
    std::string bytes; // written as the binary; "" with directory: a directory
    bool directory;
    std::string said; // what follows "unseal-preflight: BINARY: "
};

class judge_device_binary : public judge_check, public testing::WithParamInterface<binary_case> {};

TEST_P(judge_device_binary, says_what_it_is_instead) {
    const binary_case& c = GetParam();
    const std::string binary = dir_ / "given";
    if (c.directory)
        ASSERT_EQ(test_support::run_command("mkdir " + shell_quote(binary)), 0);
    else
        test_support::write_file(binary, c.bytes);
    sparse_file(dir_ / "sealed/flash.bin", 4120);
    const test_support::run_result run = check(binary, dir_ / "sealed");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unseal-preflight: " + binary + ": " + c.said + "\n");
}

std::string dynamic_arm() {
    std::string bytes = arm_program();
    put(&bytes, 0x34, 3, 4); // PT_INTERP
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    binaries, judge_device_binary,
    testing::Values(
        binary_case{"cut_short", arm_program().substr(0, 0x40), false,
                    "a truncated ELF file: give the whole device build of unseal"},
        binary_case{"empty", "", false,
                    "not an ELF program: give the device build of unseal (cmake --preset "
                    "armhf-static)"},
        binary_case{"a_directory", "", true, "not a regular file, so not a build of unseal"},
        binary_case{"dynamic", dynamic_arm(), false,
                    "it is dynamically linked, and the guest has no C library or dynamic "
                    "loader: build the static preset (cmake --preset armhf-static)"}),
    test_support::case_name());

// In the device's own userland (--in-userland) a dynamic build is taken, and none at all: the
// package alone is checked, the architecture as --arch gives it. Elsewhere a build is needed.
TEST_F(judge_check, in_the_userland_takes_a_dynamic_build_or_none) {
    sparse_file(dir_ / "sealed/flash.bin", 4120);
    test_support::write_file(dir_ / "dynamic", dynamic_arm());
    const std::string judge_check = shell_quote(judge) + " check --in-userland ";
    const test_support::run_result dynamic = run_captured(
        judge_check + "-- " + shell_quote(dir_ / "dynamic") + " " + shell_quote(dir_ / "sealed"));
    EXPECT_EQ(dynamic.status, 0) << dynamic.err;
    EXPECT_EQ(checked_facts(dynamic.out).at("arch"), "armhf") << dynamic.out;
    const test_support::run_result none =
        run_captured(judge_check + "--arch aarch64 -- " + shell_quote(dir_ / "sealed"));
    EXPECT_EQ(none.status, 0) << none.err;
    const auto facts = checked_facts(none.out);
    EXPECT_EQ(facts.at("arch"), "aarch64") << none.out;
    EXPECT_EQ(facts.at("package_bytes"), "4152") << none.out;
    const test_support::run_result outside =
        run_captured(shell_quote(judge) + " check -- " + shell_quote(dir_ / "sealed"));
    EXPECT_EQ(outside.status, 2);
    EXPECT_EQ(outside.out, "");
}

TEST_F(judge_check, takes_paths_that_look_like_options_and_a_linked_tree) {
    sparse_file(dir_ / "sealed/flash.bin", 4120);
    ASSERT_EQ(symlink((dir_ / "sealed").c_str(), (dir_ / "-sealed").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "unseal").c_str(), (dir_ / "-unseal").c_str()), 0);
    const test_support::run_result run =
        run_captured("cd " + shell_quote(dir_.path()) + " && " + shell_quote(judge) +
                     " check -- -unseal -sealed");
    EXPECT_EQ(run.status, 0) << run.err;
    const auto facts = checked_facts(run.out);
    EXPECT_EQ(facts.at("arch"), "armhf") << run.out;
    EXPECT_EQ(facts.at("package_bytes"), "4152") << run.out;
    EXPECT_EQ(facts.at("sealed"), "-sealed") << run.out;
}

// The tree's name as unseal-preflight shows it, a line of its own: no control byte, C1 included.
TEST_F(judge_check, gives_the_tree_s_name_escaped) {
    sparse_file(dir_ / "sealed/flash.bin", 4120);
    const std::string linked = dir_ / "s\x1b[2J-\x9b"
                                      "2J";
    ASSERT_EQ(symlink((dir_ / "sealed").c_str(), linked.c_str()), 0);
    const test_support::run_result run = check(dir_ / "unseal", linked);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string shown = "\nsealed=" + dir_ / "s\\033[2J-\\2332J\n";
    ASSERT_GT(run.out.size(), shown.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - shown.size()), shown) << run.out;
}

// The room a run takes, as the check prints it: the guest's RAM disk in MiB and in inodes, the
// room in TMPDIR, the default memory and the default limit. Every inode staged is counted (a file's
// second names are not), whatever its bytes, and at least 1024 more; the pages and the archive's
// blocks of each small file, whatever its bytes, and the archive's long-name blocks of a path past
// 100 bytes.
struct room_case {
    const char* name;
    int files;           // in setup/many/
    int names_per_file;  // hard links
    uint64_t file_bytes; // each file's
    size_t name_bytes;   // each file's name's, if not 0 ("f0", "f1", ... otherwise)
    uint64_t flash_bytes;
    uint64_t least_inodes, most_inodes, least_ramdisk_mib, least_work_mib, most_work_mib;
    uint64_t memory;  // the files' MiB and 768, at least 1024
    uint64_t timeout; // 300 s, 2 s a MiB of the files' bytes, 1 s for every 40 entries
};

class judge_room : public judge_check, public testing::WithParamInterface<room_case> {};

std::string file_name(int index, size_t name_bytes) {
    std::string name = "f" + std::to_string(index);
    if (name.size() < name_bytes)
        name += std::string(name_bytes - name.size(), 'n');
    return name;
}

TEST_P(judge_room, counts_inodes_pages_and_time) {
    const room_case& c = GetParam();
    const std::string many = dir_ / "sealed/setup/many";
    ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
    for (int i = 0; i < c.files; ++i) {
        const std::string file = many + "/" + file_name(i, c.name_bytes);
        test_support::write_file(file, std::string(c.file_bytes, 'x'));
        for (int name = 1; name < c.names_per_file; ++name)
            ASSERT_EQ(link(file.c_str(), (file + "-" + std::to_string(name)).c_str()), 0);
    }
    sparse_file(dir_ / "sealed/flash.bin", c.flash_bytes);
    const test_support::run_result run = check(dir_ / "unseal", dir_ / "sealed");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto facts = checked_facts(run.out);
    const std::vector<std::string> keys = {
        "arch",     "package_bytes", "ramdisk_mib",     "ramdisk_inodes",
        "work_mib", "memory_mib",    "timeout_seconds", "sealed"};
    for (const std::string& key : keys)
        ASSERT_EQ(facts.count(key), 1u) << key << " in " << run.out;
    EXPECT_EQ(facts.size(), keys.size()) << run.out;
    const uint64_t ramdisk_mib = checked_number(facts, "ramdisk_mib");
    const uint64_t inodes = checked_number(facts, "ramdisk_inodes");
    const uint64_t work_mib = checked_number(facts, "work_mib");
    EXPECT_EQ(facts.at("sealed"), dir_ / "sealed") << run.out;
    EXPECT_GE(inodes, c.least_inodes) << run.out;
    EXPECT_LE(inodes, c.most_inodes) << run.out;
    EXPECT_GE(ramdisk_mib, c.least_ramdisk_mib) << run.out;
    EXPECT_LE(ramdisk_mib, 2048u) << run.out;
    EXPECT_GE(work_mib, c.least_work_mib) << run.out;
    EXPECT_LE(work_mib, c.most_work_mib) << run.out;
    EXPECT_EQ(checked_number(facts, "memory_mib"), c.memory) << run.out;
    EXPECT_EQ(checked_number(facts, "timeout_seconds"), c.timeout) << run.out;
}

// Inodes at the least: the files, flash.bin, setup/check, setup/, setup/many/ and the RAM disk.
// TMPDIR at the least: the guest's image, 64 MiB, and the archive and console of the files.
INSTANTIATE_TEST_SUITE_P(
    trees, judge_room,
    testing::Values(
        // 17,006 pages and 2 blocks of the archive for each file at the least; an eighth more
        // inodes.
        room_case{"many_small_files", 17001, 1, 1, 0, 4120, 17006 + 2125, 2 * 17006, 67, 17, 1024,
                  1024, 300 + 2 + 426},
        room_case{"few_large_files", 2, 1, 64ULL << 20, 0, 1ULL << 30, 7, 2048, 1152, 1152, 2048,
                  1153 + 768, 300 + 2 * 1153 + 1},
        room_case{"a_file_of_many_names", 1, 5000, 100, 0, 4120, 6 + 1024, 2048, 1, 1, 1024, 1024,
                  300 + 2 + 126},
        room_case{"no_file_but_the_scripts", 0, 1, 0, 0, 4120, 5 + 1024, 2048, 1, 1, 1024, 1024,
                  300 + 2 + 1},
        // 2,000 archive paths ("./setup/many/NAME") of 100 bytes: a header and a block each, 2 MiB
        // in all, and their console 1.7 MiB.
        room_case{"names_of_100_bytes_in_the_archive", 2000, 1, 1, 87, 4120, 2005 + 1024, 4096, 1,
                  64, 68, 1024, 300 + 2 + 51},
        // Of 101 bytes: GNU's long-name header and its block too, 4 MiB in all.
        room_case{"names_of_101_bytes_in_the_archive", 2000, 1, 1, 88, 4120, 2005 + 1024, 4096, 1,
                  70, 1024, 1024, 300 + 2 + 51}),
    test_support::case_name());

TEST_F(judge_check, a_tree_that_is_not_sealed) {
    const test_support::run_result run = check(dir_ / "unseal", dir_ / "sealed");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "unseal-preflight: " + dir_ / "sealed" +
                           ": not a sealed tree (flash.bin and setup/)\n");
}

// Sealed files beside flash.bin and setup/ would ship encrypted: refused before any boot.
TEST_F(judge_check, refuses_entries_beside_flash_bin_and_setup) {
    sparse_file(dir_ / "sealed/flash.bin", 4120);
    test_support::write_file(dir_ / "sealed/extra.bin", std::string(32, 'x'));
    ASSERT_EQ(mkdir((dir_ / "sealed/more").c_str(), 0755), 0);
    test_support::write_file(dir_ / "sealed/more/data", std::string(32, 'y'));
    const test_support::run_result run = check(dir_ / "unseal", dir_ / "sealed");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "unseal-preflight: " + dir_ / "sealed" +
                           ": holds extra.bin, more beside flash.bin and setup/: unseal never "
                           "decrypts it\n");
}

// A package whose file name ends in a newline, judged from a console the guest's records make:
// one file, found, not missing, no phantom.
TEST_F(judge_check, judges_a_name_that_ends_in_a_newline) {
    const std::string name = "setup/ends-in-a-newline\n";
    test_support::write_file(dir_ / "sealed/flash.bin", std::string(4120, 'f'));
    test_support::write_file(dir_ / ("sealed/" + name), std::string(48, 'n'));
    ASSERT_EQ(unlink((dir_ / "sealed/setup/check").c_str()), 0);
    preflight_test::guest_console console;
    console.say("BOOT uptime=1.0").say("STAGED ok");
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    console.stream("order", std::string("./flash.bin\0./setup\0./", 22) + name + '\0');
    console.entries({{'d', "setup", ""}});
    console.file("flash.bin", 4100, std::string(64, '1'));
    console.file(name, 40, std::string(64, '2'));
    console.say("LISTED").say("SCRIPT check missing").say("SCRIPT patch missing").say("DONE");
    const test_support::run_result run = judged(console, dir_ / "sealed", "--verbose ");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("missing after the run"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("appeared during the run"), std::string::npos) << run.out;
    EXPECT_NE(
        run.out.find("          40  " + std::string(64, '2') + "  setup/ends-in-a-newline\\n\n"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("unseal-preflight: FAIL: 2 problems; 2 files checked"),
              std::string::npos)
        << run.out;
}

// --report-junit FILE: the run as JUnit XML beside the console report, its failures the
// report's problems. A report that cannot be written fails even a passing run, and leaves no
// file.
class preflight_judge_junit : public judge_check {};

TEST_F(preflight_judge_junit, writes_the_run_as_junit_xml_and_fails_when_it_cannot) {
    const std::string sealed = dir_ / "sealed";
    test_support::write_file(sealed + "/flash.bin", std::string(4120, 'f'));
    test_support::write_file(sealed + "/setup/patch", std::string(32, 'p'));
    auto console_with = [](const std::string& patch_sha256) {
        preflight_test::guest_console console;
        console.say("BOOT uptime=1.0").say("STAGED ok");
        console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
        console.stream("order",
                       std::string("./flash.bin\0./setup\0./setup/check\0./setup/patch\0", 48));
        console.entries({{'d', "setup", ""}});
        console.file("flash.bin", 4100, std::string(64, '1'))
            .file("setup/check", 16, std::string(64, '2'))
            .file("setup/patch", 16, patch_sha256);
        return console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch ok").say("DONE");
    };
    std::string sealed_patch;
    ASSERT_EQ(file_sha256(sealed + "/setup/patch", &sealed_patch), 0);
    const std::string report = dir_ / "report.xml";
    const std::string option = "--report-junit " + shell_quote(report) + " ";

    test_support::run_result run = judged(console_with(sealed_patch), sealed, option);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("--- problems:\nsetup/patch: still encrypted\nunseal-preflight: FAIL"),
              std::string::npos)
        << run.out;
    preflight_test::read_report read = preflight_test::read_back(report);
    ASSERT_EQ(read.run.status, 0) << read.run.err;
    ASSERT_EQ(read.suites.size(), 1u);
    EXPECT_EQ(read.suites[0].name, "unseal-preflight");
    EXPECT_EQ(read.suites[0].failures, 1u);
    std::vector<std::string> failed;
    for (const preflight_test::read_case& one : read.cases)
        if (one.status == "failure")
            failed.push_back(one.classname + " " + one.name + ": " + one.text);
    EXPECT_EQ(failed, std::vector<std::string>{"unseal-preflight.files setup/patch: setup/patch: "
                                               "still encrypted"});

    run = judged(console_with(std::string(64, '3')), sealed, option);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    read = preflight_test::read_back(report);
    ASSERT_EQ(read.suites.size(), 1u);
    EXPECT_EQ(read.suites[0].failures, 0u);
    EXPECT_EQ(read.suites[0].skipped, 0u);
    EXPECT_EQ(read.suites[0].tests, read.cases.size());
    EXPECT_GE(read.cases.size(), 4u + 9u);

    const std::string unwritable = sealed + "/flash.bin/report.xml";
    run = judged(console_with(std::string(64, '3')), sealed,
                 "--report-junit " + shell_quote(unwritable) + " ");
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("unseal-preflight: PASS: "), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "unseal-preflight: " + unwritable +
                           ": cannot create a temporary file beside it: Not a directory\n");
}

// A run in the device's own userland: the preparation's lines and warnings come before unseal's
// output, and a stop that did not return fails a run whose files are all decrypted.
TEST_F(judge_check, fails_a_decrypted_run_whose_preparation_hung) {
    test_support::write_file(dir_ / "sealed/flash.bin", std::string(4120, 'f'));
    test_support::write_file(dir_ / "sealed/setup/patch", std::string(32, 'p'));
    preflight_test::guest_console console;
    console.say("BOOT uptime=1.0").say("STAGED ok");
    console.stream("prep-1", "killall -9 quillerd")
        .say("PREP index=1 found=no status=127 "
             "centis=0 hung=0");
    console.stream("prep-2", "/etc/init.d/brantd stop")
        .say("PREP index=2 found=yes status=137 centis=503 hung=1")
        .say("PREPARED count=2 limit=5");
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    console.stream("order",
                   std::string("./flash.bin\0./setup\0./setup/check\0./setup/patch\0", 48));
    console.entries({{'d', "setup", ""}});
    console.file("flash.bin", 4100, std::string(64, '1'))
        .file("setup/check", 16, std::string(64, '2'))
        .file("setup/patch", 16, std::string(64, '3'));
    console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch ok").say("DONE");
    const test_support::run_result run = judged(console, dir_ / "sealed");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const size_t preparation = run.out.find(
        "--- unseal's preparation, each command tried once in the userland before the run:\n"
        "killall -9 quillerd: killall is not in the userland\n"
        "/etc/init.d/brantd stop: exit status 137 after 5.03 s\n"
        "--- warnings:\nkillall is not in the userland: quillerd would keep running while its "
        "files are rewritten\n");
    EXPECT_NE(preparation, std::string::npos) << run.out;
    EXPECT_LT(preparation, run.out.find("--- unseal -d, standard output:")) << run.out;
    EXPECT_NE(run.out.find("--- problems:\n/etc/init.d/brantd stop did not return within 5 s: "
                           "stopped after 5.03 s"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("unseal-preflight: FAIL: 1 problem; 3 files checked"), std::string::npos)
        << run.out;
}

// A link whose name makes the walk's paths through it pass 1023 characters, met before the
// directory it leads to: the deepest folder is refused by that path and its file never
// decrypted, although its own path is 933 characters. The rules predict it; it fails the run.
TEST_F(judge_check, fails_a_file_a_long_link_puts_out_of_reach) {
    const std::string sealed = dir_ / "sealed";
    const std::string link_name(150, 'l');
    std::string deep = "setup/dir", order = std::string("./flash.bin\0./setup\0./setup/", 28) +
                                            link_name + '\0' + "./setup/dir" + '\0';
    ASSERT_EQ(mkdir((sealed + "/setup/dir").c_str(), 0755), 0);
    for (char level = '1'; level <= '9'; ++level) {
        deep += "/" + std::string(100, level);
        ASSERT_EQ(mkdir((sealed + "/" + deep).c_str(), 0755), 0);
        test_support::write_file(sealed + "/" + deep + "/f", std::string(32, level));
        order += "./" + deep + '\0' + "./" + deep + "/f" + '\0';
    }
    ASSERT_EQ(symlink("dir", (sealed + "/setup/" + link_name).c_str()), 0);
    test_support::write_file(sealed + "/flash.bin", std::string(4120, 'f'));
    test_support::write_file(sealed + "/setup/patch", std::string(32, 'p'));
    order += std::string("./setup/check\0./setup/patch\0", 28);
    std::string deepest_sum;
    ASSERT_EQ(file_sha256(sealed + "/" + deep + "/f", &deepest_sum), 0);
    const std::string through_link =
        "/mnt/ramdisk/setup/" + link_name + deep.substr(std::string("setup/dir").size());
    preflight_test::guest_console console;
    console.say("BOOT uptime=1.0").say("STAGED ok");
    console.stream("stdout",
                   "Path too long " + through_link + "\nAlready walked /mnt/ramdisk/setup/dir\n");
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    console.stream("order", order);
    std::vector<preflight_test::listed_entry> entries = {
        {'d', "setup", ""}, {'l', "setup/" + link_name, "dir"}, {'d', "setup/dir", ""}};
    for (std::string at = "setup/dir"; at.size() < deep.size();) {
        at = deep.substr(0, at.size() + 101);
        entries.push_back({'d', at, ""});
        console.file(at + "/f", 16, at == deep ? deepest_sum : std::string(64, 'e'));
    }
    console.entries(entries);
    console.file("flash.bin", 4100, std::string(64, 'e'));
    console.file("setup/check", 16, std::string(64, 'e'))
        .file("setup/patch", 16, std::string(64, 'e'));
    console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch ok").say("DONE");
    const test_support::run_result run = judged(console, sealed);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("--- problems:\n" + deep +
                           "/f: left as it was: unseal does not decrypt it (Path too long " +
                           through_link + ")\nunseal-preflight: FAIL: 1 problem;"),
              std::string::npos)
        << run.out;
}

// A correct package with links, as seal keeps them: a second name of a file and of a directory.
// Which name is decrypted or walked, and which is reported, is the guest's directory order.
struct order_case {
    const char* name;
    std::string order;
    std::string out; // what unseal printed
    bool passes;
};

const std::string met_first =
    std::string("./flash.bin\0./setup\0./setup/bin\0./setup/bin/sh\0./setup/sbin\0./setup/lib\0"
                "./setup/lib/libc.so.6\0./setup/lib/libc.so\0./setup/check\0./setup/patch\0",
                142);
const std::string met_second = std::string(
    "./flash.bin\0./setup\0./setup/patch\0./setup/check\0./setup/lib\0./setup/lib/libc.so\0"
    "./setup/lib/libc.so.6\0./setup/sbin\0./setup/bin\0./setup/bin/sh\0",
    142);
const std::string first_lines = "Already walked /mnt/ramdisk/setup/sbin\n"
                                "Already decrypted /mnt/ramdisk/setup/lib/libc.so\n";
const std::string second_lines = "Already decrypted /mnt/ramdisk/setup/lib/libc.so.6\n"
                                 "Already walked /mnt/ramdisk/setup/bin\n";

class judge_links : public judge_check, public testing::WithParamInterface<order_case> {};

TEST_P(judge_links, pass_with_the_lines_of_the_guest_s_order) {
    const order_case& c = GetParam();
    const std::string sealed = dir_ / "sealed";
    ASSERT_EQ(test_support::run_command("cd " + shell_quote(sealed) +
                                        " && mkdir setup/bin setup/lib && ln -s bin setup/sbin && "
                                        "ln -s libc.so.6 setup/lib/libc.so"),
              0);
    test_support::write_file(sealed + "/flash.bin", std::string(4120, 'f'));
    test_support::write_file(sealed + "/setup/patch", std::string(32, 'p'));
    test_support::write_file(sealed + "/setup/bin/sh", std::string(64, 's'));
    test_support::write_file(sealed + "/setup/lib/libc.so.6", std::string(96, 'l'));
    preflight_test::guest_console console;
    console.say("BOOT uptime=1.0").say("STAGED ok").stream("stdout", c.out);
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    console.stream("order", c.order);
    console.entries({{'d', "setup", ""},
                     {'d', "setup/bin", ""},
                     {'d', "setup/lib", ""},
                     {'l', "setup/sbin", "bin"},
                     {'l', "setup/lib/libc.so", "libc.so.6"}});
    const std::pair<const char*, uint64_t> after[] = {{"flash.bin", 4100},
                                                      {"setup/check", 20},
                                                      {"setup/patch", 20},
                                                      {"setup/bin/sh", 50},
                                                      {"setup/lib/libc.so.6", 90}};
    for (const auto& [path, size] : after)
        console.file(path, size, std::string(64, 'e'));
    console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch ok").say("DONE");
    const test_support::run_result run = judged(console, sealed);
    if (c.passes) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("unseal-preflight: PASS: 5 files checked"), std::string::npos)
            << run.out;
        for (const std::string& line : stream_lines(c.out))
            EXPECT_NE(run.out.find("as the walk rules say for this tree: " + line),
                      std::string::npos)
                << run.out;
    } else {
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find("unseal did not report: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("unseal reported: "), std::string::npos) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    orders, judge_links,
    testing::Values(order_case{"targets_met_first", met_first, first_lines, true},
                    order_case{"links_met_first", met_second, second_lines, true},
                    order_case{"the_other_order_s_lines", met_first, second_lines, false}),
    test_support::case_name());

// unseal-preflight's own command line, worded as the other tools word theirs; an empty number
// is no number.
TEST(preflight_command_line, refuses_what_it_cannot_take_with_exit_status_2) {
    const std::string preflight = judge.substr(0, judge.rfind('/') + 1) + "unseal-preflight";
    const std::pair<const char*, const char*> rows[] = {
        {"--foo x", "unknown or ambiguous option --foo"},
        {"--ver x", "unknown or ambiguous option --ver"},
        {"x --memory", "--memory needs a value (MIB)"},
        {"--memory '' --device-binary b x",
         "--memory takes a whole number from 256 to 3072, not ''"},
        {"--timeout '' --device-binary b x",
         "--timeout takes a whole number from 1 to 86400, not ''"},
        {"--no-trailer=1 x", "--no-trailer takes no value"},
        {"-x x", "unknown option -x"},
    };
    for (const auto& [options, said] : rows) {
        const test_support::run_result run = run_captured(shell_quote(preflight) + " " + options);
        EXPECT_EQ(run.status, 2) << options;
        EXPECT_EQ(run.err, std::string("unseal-preflight: ") + said +
                               "\nTry 'unseal-preflight --help' for more information.\n")
            << options;
    }
}

TEST(judge_command_line, checks_numbers_against_their_ranges) {
    const char* const wrong[] = {"--timeout 0x10", "--timeout 1000000",  "--qemu-status 256",
                                 "--timeout ''",   "--guest-seconds -1", "--elapsed 1e3"};
    for (const char* options : wrong) {
        const test_support::run_result run =
            run_captured(shell_quote(judge) + " device-cases --token " + preflight_test::token +
                         " --console /dev/null --cases /dev/null " + options);
        EXPECT_EQ(run.status, 2) << options;
        EXPECT_NE(run.err.find("takes a whole number up to"), std::string::npos) << run.err;
    }
}

// A flash image no longer than its trailer has no outcome by the walk rules: that is a problem,
// and every file is still judged as one unseal must decrypt, with no line expected of it.
TEST_F(judge_check, judges_every_file_as_decrypted_where_the_rules_give_no_run) {
    const std::string sealed = dir_ / "sealed";
    test_support::write_file(sealed + "/flash.bin", std::string(8, 'f'));
    test_support::write_file(sealed + "/setup/patch", std::string(32, 'p'));
    std::string order;
    for (const char* path : {"./flash.bin", "./setup", "./setup/check", "./setup/patch"})
        order += std::string(path) + '\0';
    preflight_test::guest_console console;
    console.say("BOOT uptime=1.0").say("STAGED ok");
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    console.stream("order", order).entries({{'d', "setup", ""}});
    console.file("flash.bin", 0, std::string(64, 'e'));
    console.file("setup/check", 20, std::string(64, 'e'))
        .file("setup/patch", 16, std::string(64, 'e'));
    console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch ok").say("DONE");
    const test_support::run_result run = judged(console, sealed);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("--- problems:\nflash.bin: 8 bytes before the run and 0 after, not 9-24 "
                           "fewer\nthe walk rules' lines for this tree are not known: a flash "
                           "image of a trailer or less has no documented outcome\n"
                           "--- hint:\nonly flash.bin failed"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("unseal-preflight: FAIL: 2 problems; 3 files checked"),
              std::string::npos)
        << run.out;
}

// The judge speaks as the unseal-preflight that runs it, in a misuse as in a failure: its users
// see no other name.
TEST(judge_command_line, speaks_as_unseal_preflight_in_a_misuse_and_a_failure) {
    const test_support::run_result misused =
        run_captured(shell_quote(judge) + " check --arch x86 unseal sealed");
    EXPECT_EQ(misused.status, 2);
    EXPECT_EQ(misused.err, "unseal-preflight: --arch takes auto, armhf or aarch64, not 'x86'\n"
                           "Try 'unseal-preflight --help' for more information.\n");
    const test_support::run_result failed =
        run_captured(shell_quote(judge) + " judge --token 0123 --console /dev/null /nonexistent");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "unseal-preflight: --token takes 32 hex digits\n");
}

} // namespace
