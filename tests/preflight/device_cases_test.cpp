// The device test's verdicts on recorded consoles, no VM: each rule a case is judged by, what the
// guest left undone, the figures and the lines printed; and cases.sh's expectations read back.
#include "guest_console.hpp"
#include "host/preflight/device_case_files.hpp"
#include "host/preflight/device_cases.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
using preflight_test::guest_console;
using preflight_test::hex_of;
using preflight_test::token;

// This is the case the judge is asked about. The console also carries records of a case named
// other, which must not count toward it.
const std::string case_name = "full_run";

// Sixty-four hex digits, the length of a SHA-256 digest. Each file gets a digest of one repeated
// character, so changing a file's digest means changing one character.
std::string digest(char c) {
    return std::string(64, c);
}

// What the guest records of a correct run of the case below; a row changes it.
struct recorded_run {
    // Each field is printed as key=value on the RAN line, in the map's key order. staged_kib 65536
    // is the size staged before the remount, and kib 2097152 (2 GiB) is the size the ramdisk_kib
    // rule wants afterwards. pid 321 is what @PID@ in an expectation becomes.
    std::map<std::string, std::string> fields = {{"status", "0"},
                                                 {"hung", "0"},
                                                 {"pid", "321"},
                                                 {"limit", "60"},
                                                 {"staged_kib", "65536"},
                                                 {"kib", "2097152"},
                                                 {"mounted", "1"},
                                                 {"staged", "1"},
                                                 {"launchers_started", "1"},
                                                 {"outputs_kept", "1"},
                                                 {"exists:flash.pkg", "0"}};
    // Each stream passes its expectation's own rule. stdout must match exactly. record must match
    // once @PID@ becomes 321. services is compared as sorted lines, so order does not matter.
    // stderr must have bad decrypt, even though the line starts with 1:error:. alive must be
    // empty.
    std::map<std::string, std::string> streams = {{"stdout", "check: running\npatch: running\n"},
                                                  {"stderr", "1:error:bad decrypt\n"},
                                                  {"record", "check by 321: /bin/busybox\npatch\n"},
                                                  {"services", "a stop\nb stop\n"},
                                                  {"alive", ""}};
    // Each path maps to the character of its digest; the digests match expectations() until a row
    // changes one.
    std::map<std::string, char> files = {
        {"flash.bin", 'a'}, {"setup/app.conf", 'b'}, {"/var/victim/shadow", 'c'}};
    int records = 1; // RAN records of the case
    bool done = true;
};

// What cases.sh expects of it: every kind of stream expectation, a path the run deletes.
case_expectations expectations() {
    case_expectations expected;
    expected.ramdisk_size = "64M";
    // The exists:flash.pkg field must be 0 for this path; the not_gone row sets it to 1.
    expected.gone = {"flash.pkg"};
    expected.outputs = {{"stdout", "check: running\npatch: running\n"},
                        {"record", "check by @PID@: /bin/busybox\npatch\n"},
                        {"services.sorted", "b stop\na stop\n"},
                        {"stderr.has", "bad decrypt\n"},
                        {"stderr.lacks", "wrong final block length\n"},
                        {"alive", ""}};
    expected.digests = {{"flash.bin", digest('a')},
                        {"setup/app.conf", digest('b')},
                        {"/var/victim/shadow", digest('c')}};
    return expected;
}

// Renders the run as the guest's console in this order: a boot line, the BOOT line, the RAN line
// once per record, each stream, a FILE line per file with its path in hex, a record and a file of
// the other case, a MEASURE line, and DONE only if the run finished.
std::string console_of(const recorded_run& r) {
    guest_console console;
    console.raw("Booting Linux on physical CPU 0x0");
    console.say("BOOT kernel=6.1.0-armmp machine=armv7l busybox=v1.35.0 uptime=3.20");
    std::string ran = "RAN " + case_name;
    for (const auto& [key, value] : r.fields)
        ran += " " + key + "=" + value;
    for (int i = 0; i < r.records; ++i)
        console.say(ran);
    for (const auto& [stream, bytes] : r.streams)
        console.stream(case_name + "/" + stream, bytes);
    for (const auto& [path, sum] : r.files)
        console.say("FILE " + case_name + " 10 " + digest(sum) + " " + hex_of(path));
    // Another case's records are not this one's.
    console.say("RAN other status=9");
    // Gives flash.bin a digest that differs from full_run's, so mixing the two cases up would fail
    // a correct run. The report test shows this line as the other case's file.
    console.say("FILE other 10 " + digest('9') + " " + hex_of("flash.bin"));
    console.say("MEASURE " + case_name + " seconds=0.40 flash_bytes=4096");
    if (r.done)
        console.say("DONE");
    return console.text();
}

// One row of the table: change edits the correct run and its expectations in place, and why is the
// verdict's exact text.
struct case_row {
    const char* name;
    std::function<void(recorded_run&, case_expectations&)> change;
    std::string why; // "" for a pass
};

class device_case_rows : public testing::TestWithParam<case_row> {};

// The change is applied before the console is rendered, so the judge reads the altered run against
// the altered expectations.
TEST_P(device_case_rows, give_exactly_the_failures_of_the_run) {
    const case_row& row = GetParam();
    recorded_run run;
    case_expectations expected = expectations();
    row.change(run, expected);
    const case_verdict verdict =
        judge_device_case(parse_guest_console(console_of(run), token), case_name, expected);
    // why is compared whole, so the order of its words and the "; " before the digest part are
    // part of the verdict.
    EXPECT_EQ(verdict.why, row.why);
    // A failure shows what the run printed; a pass shows nothing.
    EXPECT_EQ(verdict.details.empty(), row.why.empty()) << testing::PrintToString(verdict.details);
}

// Removes the field so the RAN line has no key=value for it. The judge reports that as unrecorded
// rather than as a wrong value.
void unrecord(recorded_run& r, const char* key) {
    r.fields.erase(key);
}

INSTANTIATE_TEST_SUITE_P(
    runs, device_case_rows,
    testing::Values(
        case_row{"a_correct_run", [](auto&, auto&) {}, ""},
        case_row{"a_wanted_status",
                 [](recorded_run& r, case_expectations& e) {
                     // A status other than 0 passes when the expectation wants exactly that
                     // status.
                     r.fields["status"] = "3";
                     e.want_status = "3";
                 },
                 ""},
        case_row{"the_wrong_status", [](recorded_run& r, auto&) { r.fields["status"] = "3"; },
                 "status(3,want:0)"},
        case_row{"a_wanted_status_not_given",
                 [](auto&, case_expectations& e) { e.want_status = "5"; }, "status(0,want:5)"},
        case_row{"hung",
                 [](recorded_run& r, auto&) {
                     // A hung run is reported with the limit it was killed at, 250 s here, and its
                     // status still fails on its own.
                     r.fields["hung"] = "1";
                     r.fields["status"] = "137";
                     r.fields["limit"] = "250";
                 },
                 "hung(250s) status(137,want:0)"},
        case_row{"stdout_not_exactly",
                 [](recorded_run& r, auto&) { r.streams["stdout"] = "check: running\n"; },
                 "stdout"},
        case_row{"stdout_with_a_line_more",
                 [](recorded_run& r, auto&) { r.streams["stdout"] += "patch: running\n"; },
                 "stdout"},
        // The record names unseal's pid: the expectation's @PID@ is the pid the guest recorded.
        case_row{"the_record_of_another_pid",
                 [](recorded_run& r, auto&) { r.fields["pid"] = "322"; }, "record"},
        case_row{"an_exact_stream_empty_that_must_be",
                 [](recorded_run& r, auto&) { r.streams["alive"] = "krelmond\n"; }, "alive"},
        case_row{"the_sorted_lines_differ",
                 [](recorded_run& r, auto&) { r.streams["services"] = "a stop\n"; },
                 "services.sorted"},
        case_row{"the_sorted_lines_twice",
                 [](recorded_run& r, auto&) { r.streams["services"] += "a stop\n"; },
                 "services.sorted"},
        case_row{"the_sorted_lines_with_the_pid",
                 [](recorded_run& r, case_expectations& e) {
                     e.outputs.erase("services.sorted");
                     e.outputs["stdout.sorted"] = "check by @PID@\nlast\n";
                     e.outputs.erase("stdout");
                     // The sorted rule also fills in @PID@ and ignores order: last and check by
                     // 321 match the expectation's two lines in reverse.
                     r.streams["stdout"] = "last\ncheck by 321\n";
                 },
                 ""},
        case_row{"a_line_it_must_have_missing",
                 [](recorded_run& r, auto&) { r.streams["stderr"] = ""; },
                 "stderr.has[bad decrypt]"},
        case_row{"a_line_it_must_have_with_the_pid",
                 [](recorded_run& r, case_expectations& e) {
                     // The recorded pid 9 fills in @PID@, so the rule looks for by 9: while the
                     // record says by 321:. The verdict names the line with the pid filled in.
                     e.outputs["record.has"] = "by @PID@:\n";
                     r.fields["pid"] = "9";
                     r.streams["record"] = "check by 321: /bin/busybox\n";
                     e.outputs.erase("record");
                 },
                 "record.has[by 9:]"},
        case_row{"a_line_it_must_lack",
                 [](recorded_run& r, auto&) {
                     // A stderr line holding the forbidden text fails the run even though the bad
                     // decrypt line is still there.
                     r.streams["stderr"] += "2:error:wrong final block length\n";
                 },
                 "stderr.lacks[wrong final block length]"},
        case_row{"the_ramdisk_s_size", [](recorded_run& r, auto&) { r.fields["kib"] = "70000"; },
                 "ramdisk_kib(70000,want:2097152)"},
        case_row{"not_remounted",
                 [](recorded_run& r, auto&) { r.fields["staged_kib"] = "2097152"; },
                 "not_remounted(2097152)"},
        case_row{"not_remounted_and_so_the_wrong_size",
                 [](recorded_run& r, auto&) { r.fields["kib"] = "65536"; },
                 "ramdisk_kib(65536,want:2097152) not_remounted(65536)"},
        case_row{"a_ramdisk_of_2_gib_keeps_its_size",
                 [](recorded_run& r, case_expectations& e) {
                     // A ramdisk staged at 2G needs no remount, so staged_kib equal to kib passes
                     // here. With the default 64M, the same figures give not_remounted.
                     r.fields["staged_kib"] = "2097152";
                     e.ramdisk_size = "2G";
                 },
                 ""},
        case_row{"not_gone", [](recorded_run& r, auto&) { r.fields["exists:flash.pkg"] = "1"; },
                 "not_gone(flash.pkg)"},
        case_row{"the_guest_s_steps",
                 [](recorded_run& r, case_expectations& e) {
                     // Each guest step left undone gives its own word, in the order mount,
                     // staging, disk_copy, not_started, outputs. disk_copied is judged only
                     // because from_disk is set; the correct run has no such field and still
                     // passes.
                     r.fields["mounted"] = "0";
                     r.fields["staged"] = "0";
                     r.fields["launchers_started"] = "0";
                     r.fields["outputs_kept"] = "0";
                     r.fields["disk_copied"] = "0";
                     e.from_disk = true;
                 },
                 "mount staging disk_copy not_started outputs"},
        case_row{"a_copy_from_the_disk",
                 [](recorded_run& r, case_expectations& e) {
                     // With from_disk set, a recorded disk copy lets the run pass.
                     r.fields["disk_copied"] = "1";
                     e.from_disk = true;
                 },
                 ""},
        case_row{"fields_the_rules_need_unrecorded",
                 [](recorded_run& r, case_expectations& e) {
                     // Missing fields are listed in the judge's own order, not the order they are
                     // removed in. A missing status gives no status word, and the record stream
                     // fails too, as no pid was recorded.
                     unrecord(r, "exists:flash.pkg");
                     unrecord(r, "status");
                     unrecord(r, "pid");
                     e.from_disk = true;
                 },
                 "unrecorded(disk_copied,status,exists:flash.pkg,pid) record"},
        case_row{"a_digest_differs",
                 [](recorded_run& r, auto&) { r.files["setup/app.conf"] = 'e'; },
                 "file digests differ"},
        case_row{"a_file_missing",
                 [](recorded_run& r, auto&) { r.files.erase("/var/victim/shadow"); },
                 "file digests differ"},
        case_row{"a_file_more", [](recorded_run& r, auto&) { r.files["flash.pkg"] = 'd'; },
                 "file digests differ"},
        case_row{"the_status_and_a_digest",
                 [](recorded_run& r, auto&) {
                     // Any difference in the FILE lines, whether a changed digest, a missing file
                     // or an extra file, gives the same words. The verdict joins them to the other
                     // failures after "; ".
                     r.fields["status"] = "1";
                     r.files["flash.bin"] = 'f';
                 },
                 "status(1,want:0); file digests differ"},
        case_row{"no_run_record", [](recorded_run& r, auto&) { r.records = 0; },
                 "no run record from the guest"},
        case_row{"two_run_records", [](recorded_run& r, auto&) { r.records = 2; },
                 "2 run records from the guest"}),
    test_support::case_name());

// What a failure shows: what the run printed and recorded, escaped, and each digest that differs.
TEST(device_case_details, show_the_streams_and_the_digests_that_differ) {
    // Sets up one failure of each kind that details show: a wrong status, a stdout with an escape
    // byte, a changed digest and a missing file.
    recorded_run run;
    run.fields["status"] = "1";
    run.streams["stdout"] = "check: \x1b[2Jrunning\n";
    run.files["setup/app.conf"] = 'e';
    run.files.erase("/var/victim/shadow");
    const case_verdict verdict =
        judge_device_case(parse_guest_console(console_of(run), token), case_name, expectations());
    // stdout fails because its text changed, and the status word comes first.
    EXPECT_EQ(verdict.why, "status(1,want:0) stdout; file digests differ");
    // Details list every stream the run printed, one line each, prefixed by case/stream, with the
    // escape byte written as \033; the empty alive stream adds no line. Then come the digests that
    // differ: the missing shadow file has only its expected line, the changed app.conf has an
    // expected and a got line, and the unchanged flash.bin has none.
    EXPECT_EQ(verdict.details, (std::vector<std::string>{
                                   "OUT full_run/record| check by 321: /bin/busybox",
                                   "OUT full_run/record| patch",
                                   "OUT full_run/services| a stop",
                                   "OUT full_run/services| b stop",
                                   "OUT full_run/stderr| 1:error:bad decrypt",
                                   "OUT full_run/stdout| check: \\033[2Jrunning",
                                   "expected: " + digest('c') + "  /var/victim/shadow",
                                   "expected: " + digest('b') + "  setup/app.conf",
                                   "got:      " + digest('e') + "  setup/app.conf",
                               }));
}

// done says whether the console ends with DONE, qemu_status is qemu's exit status, and lines is
// what unfinished_lines must return.
struct unfinished_row {
    const char* name;
    bool done;
    int qemu_status;
    std::vector<std::string> lines;
};

class device_unfinished_rows : public testing::TestWithParam<unfinished_row> {};

// The guest's end: powered off, killed at the limit (timeout's statuses), or stopped early with
// the console's last 20 lines, escaped.
TEST_P(device_unfinished_rows, say_why_the_guest_did_not_end) {
    const unfinished_row& row = GetParam();
    guest_console console;
    // Twenty-five kernel lines are followed by a panic line ending in a BEL byte, more than the 20
    // lines kept for a guest that stopped early.
    for (int i = 1; i <= 25; ++i)
        console.raw("kernel line " + std::to_string(i));
    console.raw("Kernel panic\x07");
    // The BOOT and DONE lines are the guest's own records; the expected tail shows they are not
    // among the console lines reported.
    console.say("BOOT uptime=1.0");
    if (row.done)
        console.say("DONE");
    // 300 is the time limit in seconds, which the timeout message repeats.
    EXPECT_EQ(unfinished_lines(parse_guest_console(console.text(), token), row.qemu_status, 300),
              row.lines);
}

std::vector<std::string> stopped_lines(int qemu_status) {
    std::vector<std::string> lines = {"FAIL the guest stopped before the end (qemu exited with " +
                                      std::to_string(qemu_status) + "):"};
    for (int i = 7; i <= 25; ++i)
        lines.push_back("    kernel line " + std::to_string(i));
    lines.push_back("    Kernel panic\\007");
    return lines;
}

// DONE decides first: a guest that powered off passes whatever qemu's status, even 137. Without
// DONE, 124 and 137 mean the guest was killed at the limit, and any other status, 0 included,
// means it stopped early.
INSTANTIATE_TEST_SUITE_P(
    ends, device_unfinished_rows,
    testing::Values(
        unfinished_row{"powered_off", true, 0, {}},
        unfinished_row{"powered_off_though_killed", true, 137, {}},
        unfinished_row{
            "killed_at_the_limit_124", false, 124, {"FAIL the guest did not finish within 300 s"}},
        unfinished_row{
            "killed_at_the_limit_137", false, 137, {"FAIL the guest did not finish within 300 s"}},
        unfinished_row{"qemu_failed", false, 1, stopped_lines(1)},
        unfinished_row{"qemu_ended_without_the_end", false, 0, stopped_lines(0)}),
    test_support::case_name());

// Captures what print_device_cases writes and returns its count of failures through failed; 300 is
// the limit in seconds.
std::string printed(const guest_report& guest, const std::vector<device_case>& cases,
                    int qemu_status, const device_boot_text& boot, int* failed) {
    return test_support::printed_text([&](FILE* out) {
        *failed = print_device_cases(out, guest, cases, qemu_status, 300, false, boot);
    });
}

// The device stage's lines: a verdict for each case, the figures of the cases from the disk, the
// boot and the count, every failure counted, the guest's unfinished end included.
TEST(device_cases_report, counts_every_failure_and_gives_the_figures) {
    recorded_run run;
    // full_run still passes without DONE; the unfinished end counts as one more failure, not as a
    // verdict on the case.
    run.done = false;
    guest_console figures;
    // 256 MiB in bytes. Each speed below is 256 MiB over a record's seconds: 10.0 s gives unseal
    // 25.6 MiB/s, 8.0 s gives the limit 32.0 MiB/s, and 5.0 s gives the cipher 51.2 MiB/s. So
    // unseal runs at 25.6 / 32.0 = 0.80 of the limit, and the limit at 32.0 / 51.2 = 0.625,
    // printed 0.62, of the bare cipher.
    const std::string big = std::to_string(256ULL << 20);
    figures.say("MEASURE other seconds=10.0 flash_bytes=" + big);
    figures.say("CIPHER other bytes=" + big + " seconds=5.0");
    figures.say("LIMIT other bytes=" + big + " seconds=8.0");
    const guest_report guest = parse_guest_console(console_of(run) + figures.text(), token);
    case_expectations from_disk;
    // Only a case read from the disk gets its MEASURE, CIPHER and LIMIT figures and a SPEED line
    // printed; full_run's MEASURE is not in the report.
    from_disk.from_disk = true;
    const std::vector<device_case> cases = {
        {case_name, true, expectations()}, {"other", true, from_disk}, {"unread", false, {}}};
    int failed = 0;
    // The boot text fills the == guest: header and the qemu timing line: 41 s from power on to
    // power off and 97 s in all.
    const std::string text = printed(
        guest, cases, 124, {"6.1.0-armmp, v1.35.0", "qemu-system-arm cortex-a15", 41, 97}, &failed);
    // Three failures: other, unread and the unfinished guest. full_run is the one pass.
    EXPECT_EQ(failed, 3);
    // other recorded only status=9, so every other field it needs is unrecorded. Its flash.bin
    // digest, which no expectation names, shows as a got line alone. The BOOT fields come out in
    // key order, not in the order the guest printed them.
    EXPECT_EQ(text, "PASS full_run\n"
                    "FAIL other: unrecorded(mounted,staged,disk_copied,launchers_started,"
                    "outputs_kept,hung,"
                    "limit,kib,staged_kib,pid) status(9,want:0); file digests differ\n"
                    "    got:      " +
                        digest('9') +
                        "  flash.bin\n"
                        "FAIL unread: its expectations could not be read\n"
                        "FAIL the guest did not finish within 300 s\n"
                        "== guest: 6.1.0-armmp, v1.35.0\n"
                        "   MEASURE other seconds=10.0 flash_bytes=" +
                        big + "\n   CIPHER other bytes=" + big +
                        " seconds=5.0\n"
                        "   LIMIT other bytes=" +
                        big +
                        " seconds=8.0\n"
                        "   SPEED other unseal 25.6 MiB/s, in-place limit 32.0 MiB/s, bare cipher "
                        "51.2 MiB/s; unseal at 0.80 of the limit, in-place limit at 0.62 of the "
                        "bare cipher\n"
                        "   BOOT busybox=v1.35.0 kernel=6.1.0-armmp machine=armv7l uptime=3.20\n"
                        "   qemu-system-arm cortex-a15: 41 s from power on to power off; 97 s in "
                        "all\n"
                        "device: 1 passed, 3 failed\n");
}

TEST(device_cases_report, passes_a_boot_whose_cases_all_pass) {
    recorded_run run;
    const guest_report guest = parse_guest_console(console_of(run), token);
    int failed = -1;
    // An empty boot text prints no guest header and no qemu line. failed starts at -1, so the 0
    // must come from the call.
    const std::string text = printed(guest, {{case_name, true, expectations()}}, 0, {}, &failed);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(text, "PASS full_run\n"
                    "   BOOT busybox=v1.35.0 kernel=6.1.0-armmp machine=armv7l uptime=3.20\n"
                    "device: 1 passed, 0 failed\n");
}

// cases.sh's expectations as the judge reads them: every case of its table, with the settings,
// streams and digests its rows give, sealed with openssl into a directory of this test's own.
TEST(device_case_files, read_every_case_cases_sh_writes) {
    test_support::temp_dir dir;
    // cases.sh gets a 64-digit key, a 32-digit IV, the output directory and a number. Its output
    // goes to cases.log, which is shown if the script fails.
    const std::string command = PROJECT_SOURCE_DIR "/tests/device/cases.sh " + digest('1') + " " +
                                std::string(32, '2') + " " + dir.path() + " 1048584 > " +
                                (dir / "cases.log") + " 2>&1";
    ASSERT_EQ(test_support::run_command(command), 0) << test_support::read_file(dir / "cases.log");
    std::vector<std::string> names;
    // The case order file lists the 16 cases, and each is then read in that order, keyed by name.
    ASSERT_EQ(read_case_order(dir / "expected", &names), 0);
    EXPECT_EQ(names.size(), 16u);
    std::map<std::string, case_expectations> read;
    for (const std::string& name : names)
        ASSERT_EQ(read_case_expectations(dir / "expected", name, &read[name]), 0) << name;
    // Spot checks of single cases' settings and streams; full_run's want_kib equals the kib of the
    // recorded run above.
    const case_expectations& full = read.at("full_run");
    EXPECT_EQ(full.want_status, "0");
    EXPECT_EQ(full.want_kib, "2097152");
    EXPECT_EQ(full.gone, std::vector<std::string>{"flash.pkg"});
    EXPECT_FALSE(full.from_disk);
    EXPECT_NE(full.outputs.at("record").find("check by @PID@: /bin/busybox"), std::string::npos);
    EXPECT_EQ(full.outputs.at("stdout"), "check: running\npatch: running\n");
    EXPECT_EQ(full.outputs.count("alive"), 1u);
    EXPECT_EQ(full.digests.count("setup/app/settings.conf"), 1u);
    EXPECT_EQ(full.digests.count("setup/install"), 1u);
    EXPECT_EQ(read.at("check_fails").want_status, "3");
    EXPECT_EQ(read.at("wrong_key").outputs.at("stderr.has"), "bad decrypt\n");
    EXPECT_EQ(read.at("wrong_key").outputs.at("stderr.lacks"), "wrong final block length\n");
    EXPECT_EQ(read.at("links_out").outputs.count("stdout.sorted"), 1u);
    EXPECT_EQ(read.at("links_out").digests.count("/var/victim/shadow"), 1u);
    EXPECT_EQ(read.at("onvif_exactly_1").outputs.at("alive"), "marlow.cgi\nkrelmond\n");
    EXPECT_TRUE(read.at("large_flash").from_disk);
    EXPECT_EQ(read.at("large_flash").ramdisk_size, "512M");
}

// A case is a .conf of assignments plus a .sha256 of digest lines. Reading fails on a digest line
// with one space where two are wanted, on a line with no assignment, and on a case with no files.
TEST(device_case_files, refuse_what_is_not_theirs) {
    test_support::temp_dir dir;
    test_support::write_file(dir / "a.conf", "want_status=0\n");
    test_support::write_file(dir / "a.sha256", digest('a') + " flash.bin\n");
    case_expectations expected;
    EXPECT_EQ(read_case_expectations(dir.path(), "a", &expected), -1);
    // Two spaces between the digest and the path, as sha256sum writes them, are accepted.
    test_support::write_file(dir / "a.sha256", digest('a') + "  flash.bin\n");
    test_support::write_file(dir / "a.conf", "no assignment\n");
    EXPECT_EQ(read_case_expectations(dir.path(), "a", &expected), -1);
    // Quoted values are read and gone is split at spaces into paths; with no stream files there
    // are no outputs.
    test_support::write_file(dir / "a.conf", "args='-d'\ngone='a b'\n");
    EXPECT_EQ(read_case_expectations(dir.path(), "a", &expected), 0);
    EXPECT_EQ(expected.gone, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(expected.outputs.empty());
    EXPECT_EQ(read_case_expectations(dir.path(), "missing", &expected), -1);
}

} // namespace
