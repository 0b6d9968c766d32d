// The JUnit report read back by an independent reader (expat, then junitparser): every byte a
// name or a text can hold, written as well-formed XML 1.0 and shown as the console shows it; a
// failing and a passing run's suites from recorded consoles, case for case against the console
// report; and a file written whole or not at all.
#include "guest_console.hpp"
#include "host/preflight/drill_suite.hpp"
#include "host/preflight/judge.hpp"
#include "host/preflight/junit_report.hpp"
#include "host/preflight/preflight_report.hpp"
#include "host/preflight/run_suite.hpp"
#include "junit_reader.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/run_result.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>

namespace {
using preflight_test::guest_console;
using preflight_test::read_back;
using preflight_test::read_case;
using preflight_test::read_report;
using preflight_test::read_suite;
using preflight_test::token;

// Writes suites to report.xml in dir and reads the file back with the independent reader. Both the
// writer's 0 and the reader's status 0 are expected, and if the reader refuses the file, its
// standard error is shown.
read_report written_and_read(const test_support::temp_dir& dir,
                             const std::vector<junit_suite>& suites) {
    const std::string path = dir / "report.xml";
    EXPECT_EQ(write_junit_report(path, suites), 0);
    read_report report = read_back(path);
    EXPECT_EQ(report.run.status, 0) << report.run.err;
    return report;
}

// One byte as the console shows it, written out here rather than taken from the code under test:
// unseal's C escapes for the C0 controls and DEL, octal for a byte that is no UTF-8 alone.
std::string byte_shown(unsigned char c) {
    // Only newline, tab and carriage return get letter escapes. Every other byte outside printable
    // ASCII (0x20 to 0x7e) falls to the three-digit octal form below, so 0x01 shows as \001, DEL
    // as \177 and 0x9b as \233.
    const std::map<unsigned char, std::string> named = {
        {'\n', "\\n"}, {'\t', "\\t"}, {'\r', "\\r"}};
    if (named.count(c) != 0)
        return named.at(c);
    if (c >= 0x20 && c < 0x7f)
        return std::string(1, static_cast<char>(c));
    char octal[8];
    snprintf(octal, sizeof octal, "\\%03o", c);
    return octal;
}

// Each of the 256 byte values goes into one suite's name, into a failing case's name, classname
// and failure text, and into a skipped case's message. One write therefore covers every byte in
// every place a name or text can sit.
TEST(preflight_junit_report, writes_every_byte_in_names_and_texts_as_the_console_shows_it) {
    std::vector<junit_suite> suites;
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        junit_suite suite{"suite-" + byte, 1.5, {}};
        suite.cases.push_back(
            {"name-" + byte + "-end", "class-" + byte, "failed-" + byte + "-end", "", 0.25});
        suite.cases.push_back({"skipped", "class", "", "skipped-" + byte, 0});
        suites.push_back(suite);
    }
    test_support::temp_dir dir;
    const read_report report = written_and_read(dir, suites);
    // The reader reports suites and cases in file order, so byte b's suite sits at index b and its
    // two cases at 2b and 2b + 1.
    ASSERT_EQ(report.suites.size(), 256u);
    ASSERT_EQ(report.cases.size(), 512u);
    for (int b = 0; b < 256; ++b) {
        const std::string shown = byte_shown(static_cast<unsigned char>(b));
        const read_suite& suite = report.suites[b];
        const read_case& failed = report.cases[2 * b];
        const read_case& skipped = report.cases[2 * b + 1];
        SCOPED_TRACE("byte " + std::to_string(b));
        EXPECT_EQ(suite.name, "suite-" + shown);
        // Two cases per suite: the failing one and the skipped one.
        EXPECT_EQ(suite.tests, 2u);
        EXPECT_EQ(suite.failures, 1u);
        EXPECT_EQ(suite.skipped, 1u);
        EXPECT_EQ(failed.name, "name-" + shown + "-end");
        EXPECT_EQ(failed.classname, "class-" + shown);
        EXPECT_EQ(failed.status, "failure");
        EXPECT_DOUBLE_EQ(failed.seconds, 0.25);
        // A failure's lines are its problems: a newline parts two, every other byte is escaped.
        if (b == '\n') {
            // For byte 10 the failure text is "failed-\n-end". The message keeps only the first
            // line, "failed-", while the text keeps the raw newline, even though the same byte in
            // a name reads back as \n.
            EXPECT_EQ(failed.message, "failed-");
            EXPECT_EQ(failed.text, "failed-\n-end");
        } else {
            EXPECT_EQ(failed.message, "failed-" + shown + "-end");
            EXPECT_EQ(failed.text, "failed-" + shown + "-end");
        }
        EXPECT_EQ(skipped.status, "skipped");
        EXPECT_EQ(skipped.message, "skipped-" + shown);
    }
}

struct text_case {
    const char* name;
    std::string text;
    std::string shown;
};

class preflight_junit_texts : public testing::TestWithParam<text_case> {};

// Each sequence serves as the suite name and as the name, classname and failure text of one case,
// and as the skip message of a second case. None holds a newline, so the failure's message equals
// its whole text.
TEST_P(preflight_junit_texts, are_read_back_as_shown) {
    const text_case& c = GetParam();
    test_support::temp_dir dir;
    const read_report report = written_and_read(
        dir, {{c.text, 0, {{c.text, c.text, c.text, "", 0}, {"s", "s", "", c.text, 0}}}});
    ASSERT_EQ(report.cases.size(), 2u);
    EXPECT_EQ(report.suites.at(0).name, c.shown);
    EXPECT_EQ(report.cases[0].name, c.shown);
    EXPECT_EQ(report.cases[0].classname, c.shown);
    EXPECT_EQ(report.cases[0].text, c.shown);
    EXPECT_EQ(report.cases[0].message, c.shown);
    EXPECT_EQ(report.cases[1].message, c.shown);
}

// Markup and valid UTF-8 up to the last code point come back unchanged. The two code points XML
// refuses, C1 controls, malformed sequences and NUL come back as octal escapes, byte by byte. A
// backslash sequence already in the text is not escaped again.
INSTANTIATE_TEST_SUITE_P(
    sequences, preflight_junit_texts,
    testing::Values(
        text_case{"markup", "a&b<c>d\"e'f]]>&amp;", "a&b<c>d\"e'f]]>&amp;"},
        text_case{"utf8_letters_and_the_last_code_point",
                  "caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x93\xa6-\xef\xbf\xbd-\xf4\x8f\xbf\xbf",
                  "caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x93\xa6-\xef\xbf\xbd-\xf4\x8f\xbf\xbf"},
        text_case{"the_two_code_points_xml_refuses", "a\xef\xbf\xbe-\xef\xbf\xbf",
                  "a\\357\\277\\276-\\357\\277\\277"},
        text_case{"c1_controls_as_utf8", "L-\xc2\x9b-\xc2\x85", "L-\\302\\233-\\302\\205"},
        text_case{"surrogate_overlong_cut_and_past_the_last",
                  "\xed\xa0\x80-\xc0\xaf-\xf4\x90\x80\x80-\xe2\x82",
                  "\\355\\240\\200-\\300\\257-\\364\\220\\200\\200-\\342\\202"},
        text_case{"nul_inside", std::string("a\0b\0", 4), "a\\000b\\000"},
        text_case{"escapes_already_shown_stay", "setup/a\\nb", "setup/a\\nb"}),
    test_support::case_name());

// A small sealed package: flash.bin with its trailer, a sealed file, a name a terminal must not
// get as it is, and the two scripts.
struct package_fixture {
    // tree holds the staged entries and each file's expected sha256, predicted holds the predicted
    // decryption per node id, and node maps each file's path to its node id.
    sealed_tree tree;
    walk::predicted_run predicted;
    std::map<std::string, int> node;

    // Adds a regular file of the given size under dir, named by the last component of path. It
    // records a hash of 64 copies of sum for the file and predicts an empty decryption keyed by
    // its node id.
    void add(int dir, const std::string& path, long long size, char sum) {
        walk::node file;
        file.type = walk::kind::regular;
        file.size = size;
        node[path] = walk::add_entry(tree.staged, dir, path.substr(path.rfind('/') + 1), file);
        tree.sha256[path] = std::string(64, sum);
        predicted.decrypted[node[path]] = "";
    }

    // Five files and the setup directory make the six entries that each become one file case in
    // the run suite below.
    package_fixture() {
        tree.staged = walk::empty_staging_area();
        const int top = tree.staged.ramdisk;
        add(top, "flash.bin", 4120, 'f');
        walk::node directory;
        directory.type = walk::kind::directory;
        const int setup = walk::add_entry(tree.staged, top, "setup", directory);
        add(setup, "setup/app.bin", 1040, '1');
        add(setup, "setup/check", 32, 'c');
        add(setup, "setup/patch", 32, 'p');
        // This byte reads back in case names as \233, the key the suite test looks up.
        add(setup, "setup/odd\x9bname", 48, 'o');
    }
};

// What the guest records of a run of that package; a row changes it.
struct run_record {
    // The defaults describe a correct run: status 0, empty output streams, every file listed with
    // a size and hash that differ from the sealed ones, and the patch script accepted.
    std::string out, err, status = "0";
    // Maps each path to its size and hash character after the run; console_of writes the hash as
    // 64 copies of the character.
    std::map<std::string, std::pair<uint64_t, char>> files = {{"flash.bin", {4100, 'a'}},
                                                              {"setup/app.bin", {1030, 'b'}},
                                                              {"setup/check", {20, 'd'}},
                                                              {"setup/patch", {20, 'e'}},
                                                              {"setup/odd\x9bname", {40, '9'}}};
    std::string patch = "ok";
    // When false, the console ends right after the directory entry, with no file lines, no LISTED,
    // no script results and no DONE.
    bool listed = true;
};

// Builds a recorded guest console in sequence: boot, staging, the two output streams, the run's
// result line and the setup directory entry, then the listed files, the two scripts and DONE.
std::string console_of(const run_record& r) {
    guest_console console;
    console.say("BOOT uptime=3.20").say("STAGED ok");
    console.stream("stdout", r.out).stream("stderr", r.err);
    console.say("RUN status=" + r.status +
                " seconds=0.40 ramdisk_before_kib=70000 ramdisk_after_kib=2097152 hung=0");
    console.entries({{'d', "setup", ""}});
    if (!r.listed)
        return console.text();
    for (const auto& [path, after] : r.files)
        console.file(path, after.first, std::string(64, after.second));
    console.say("LISTED").say("SCRIPT check ok").say("SCRIPT patch " + r.patch);
    // A refused patch also carries the shell's complaint as its own stream, and that complaint
    // ends up in the patch check's failure text.
    if (r.patch == "refused")
        console.stream("syntax-patch", "sh: syntax error: unexpected end of file\n");
    return console.say("DONE").text();
}

struct suite_case {
    const char* name;
    // Applied to a default run_record before its console is built.
    std::function<void(run_record&)> change;
    // Cases that must fail, by name, with their failure's text; every other case passes, but
    // those named in skipped.
    std::map<std::string, std::string> failing;
    std::vector<std::string> skipped;
};

class preflight_run_suites : public testing::TestWithParam<suite_case> {};

// The problems section of the console report, a problem a line.
std::vector<std::string> problems_printed(const std::string& report) {
    std::vector<std::string> lines;
    // Returns nothing when the report has no problems section. 14 is the length of the "---
    // problems:\n" header, and lines are taken until the next "--- " header or a
    // "unseal-preflight: " summary line.
    const size_t from = report.find("--- problems:\n");
    if (from == std::string::npos)
        return lines;
    std::istringstream text(report.substr(from + 14));
    for (std::string line; std::getline(text, line) && line.rfind("--- ", 0) != 0 &&
                           line.rfind("unseal-preflight: ", 0) != 0;)
        lines.push_back(line);
    return lines;
}

TEST_P(preflight_run_suites, hold_every_problem_as_the_console_report_prints_it) {
    // Builds the console from the changed record, parses it and judges it with a 300 second limit,
    // and prints the console report. It then writes the run suite as JUnit and checks the suite
    // against both the expected statuses and the printed problems.
    const suite_case& c = GetParam();
    package_fixture package;
    run_record record;
    c.change(record);
    const guest_report guest = parse_guest_console(console_of(record), token);
    judge_options options;
    options.limit_seconds = 300;
    const verdict result = judge_run(guest, package.tree, package.predicted, options);
    const std::string console = test_support::printed_text([&](FILE* out) {
        print_report(out, guest, result, {5000, "guest", 12, false, false});
    });
    test_support::temp_dir dir;
    const read_report report =
        written_and_read(dir, {run_suite("unseal-preflight", guest, package.tree, result, 12)});

    // A case per entry of the package and per check, each once.
    ASSERT_EQ(report.suites.size(), 1u);
    // Six package entries (five files and setup) plus nine checks. The emplace check below fails
    // on any classname and name pair seen twice.
    ASSERT_EQ(report.cases.size(), 6u + 9u);
    std::map<std::string, const read_case*> by_name;
    for (const read_case& one : report.cases)
        EXPECT_TRUE(by_name.emplace(one.classname + " " + one.name, &one).second) << one.name;
    // The C1 byte in the file name appears escaped as \233 in the case name.
    EXPECT_EQ(by_name.count("unseal-preflight.files setup/odd\\233name"), 1u);
    EXPECT_EQ(by_name.count("unseal-preflight.checks unseal's exit status"), 1u);

    // The failures' lines are the console's problems, each once.
    std::vector<std::string> failed_lines;
    size_t failures = 0, skipped = 0;
    for (const read_case& one : report.cases) {
        const std::string key = one.classname + " " + one.name;
        const auto failing = c.failing.find(key);
        const bool skips = std::find(c.skipped.begin(), c.skipped.end(), key) != c.skipped.end();
        // A case must fail only if it is listed in failing and be skipped only if it is listed in
        // skipped; every other case must pass.
        EXPECT_EQ(one.status, failing != c.failing.end() ? "failure"
                              : skips                    ? "skipped"
                                                         : "passed")
            << key << ": " << one.text << one.message;
        if (failing != c.failing.end()) {
            EXPECT_EQ(one.text, failing->second) << key;
        }
        failures += one.status == "failure";
        skipped += one.status == "skipped";
        // Every line of every failure's text is gathered so it can be matched against the
        // console's problems.
        std::istringstream lines(one.text);
        for (std::string line; one.status == "failure" && std::getline(lines, line);)
            failed_lines.push_back(line);
    }
    std::vector<std::string> printed = problems_printed(console);
    // Sorting both sides compares them as multisets, regardless of case order: each printed
    // problem must occur among the failure lines exactly as often as it is printed.
    std::sort(printed.begin(), printed.end());
    std::sort(failed_lines.begin(), failed_lines.end());
    EXPECT_EQ(failed_lines, printed) << console;
    EXPECT_EQ(printed.size(), result.problems.size()) << console;
    EXPECT_EQ(report.suites[0].failures, failures);
    EXPECT_EQ(report.suites[0].skipped, skipped);
    // The console's PASS summary must appear exactly when no case failed.
    EXPECT_EQ(failures == 0, console.find("unseal-preflight: PASS: ") != std::string::npos)
        << console;
}

// Case keys are the classname, a space, then the name; these prefixes carry the file and check
// classnames.
const std::string files = "unseal-preflight.files ";
const std::string checks = "unseal-preflight.checks ";

// Three consoles: the default run, where all fifteen cases pass; a run with six failing cases,
// each holding the console's problem text; and a run cut off before the listing.
INSTANTIATE_TEST_SUITE_P(
    consoles, preflight_run_suites,
    testing::Values(
        suite_case{"a_correct_run", [](run_record&) {}, {}, {}},
        suite_case{"a_failing_run",
                   [](run_record& r) {
                       // The sealed size and hash are left as they were, so the file is judged
                       // still encrypted; dropping the odd name makes that file missing.
                       r.files["setup/app.bin"] = {1040, '1'};
                       r.files.erase("setup/odd\x9bname");
                       r.status = "1";
                       r.err = "bad decrypt\n";
                       // The escape byte in this output appears as \033 in the expected problem
                       // text.
                       r.out = "Outside the setup tree /mnt/ramdisk/setup/x\x1b[2J\n";
                       r.patch = "refused";
                   },
                   {{files + "setup/app.bin", "setup/app.bin: still encrypted"},
                    {files + "setup/odd\\233name", "setup/odd\\233name: missing after the run"},
                    {checks + "unseal's exit status", "unseal exited with status 1"},
                    {checks + "setup/patch in the device's BusyBox sh",
                     "setup/patch: the device's BusyBox sh refuses it: sh: syntax error: "
                     "unexpected end of file"},
                    {checks + "unseal's standard output",
                     "unseal reported: Outside the setup tree /mnt/ramdisk/setup/x\\033[2J"},
                    {checks + "unseal's standard error",
                     "unseal printed 1 line of the crypto library's errors"}},
                   {}},
        // Nothing after the run was listed: no file passes, the guest's case says why.
        suite_case{"a_run_that_stopped_before_the_listing",
                   [](run_record& r) { r.listed = false; },
                   {{checks + "the guest's run to its end",
                     "the guest stopped while listing the files after unseal's run (qemu exited "
                     "with 0)"}},
                   {files + "flash.bin", files + "setup", files + "setup/app.bin",
                    files + "setup/check", files + "setup/patch", files + "setup/odd\\233name",
                    checks + "the files listed after the run",
                    checks + "setup/check in the device's BusyBox sh",
                    checks + "setup/patch in the device's BusyBox sh",
                    checks + "unseal's standard output", checks + "unseal's standard error"}}),
    test_support::case_name());

// The files of dir but "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
    // Sorted so the tests can compare against a fixed list; a directory that can't be opened
    // yields an empty list.
    std::vector<std::string> names;
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr)
        return names;
    for (const dirent* entry; (entry = readdir(stream)) != nullptr;)
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// The report's directory is a regular file, so no temporary file can be made beside the report.
// The writer must return -1, name the path in its error and leave only that file in dir.
TEST(preflight_junit_report, is_not_written_where_its_directory_cannot_be) {
    test_support::temp_dir dir;
    test_support::write_file(dir / "file", "");
    const std::string path = dir / "file/report.xml";
    const std::string said = test_support::standard_error_of([&] {
        EXPECT_EQ(write_junit_report(path, {{"s", 0, {{"c", "c", "", "", 0}}}}), -1);
    });
    EXPECT_NE(said.find(path + ": cannot create a temporary file beside it: "), std::string::npos)
        << said;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

// A write that fails part way (a full disk; here the file size limit) leaves the report that was
// there as it was, and no part of the new one.
TEST(preflight_junit_report, cut_short_leaves_the_old_report_whole_and_no_part_of_the_new) {
    test_support::temp_dir dir;
    const std::string path = dir / "report.xml";
    test_support::write_file(path, "the old report\n");
    junit_suite big{"big", 0, {}};
    // A thousand failing cases make a report well beyond the 4096-byte limit set in the child.
    for (int i = 0; i < 1000; ++i)
        big.cases.push_back({"case " + std::to_string(i), "c", "a problem", "", 0});
    // The limits are set in a child so the test process keeps its own. With SIGXFSZ ignored,
    // writing past 4096 bytes fails with an error instead of killing the child, and the child's
    // exit status 0 means the writer returned -1.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        (void)setrlimit(RLIMIT_FSIZE, &limit);
        // _exit skips the exit handlers and stdio buffers the child inherited from the test
        // runner.
        _exit(write_junit_report(path, {big}) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The old content and a directory holding only report.xml show that the failed write left no
    // temporary file behind.
    EXPECT_EQ(test_support::read_file(path), "the old report\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"report.xml"});
    // Without the limit it is written whole.
    const read_report report = written_and_read(dir, {big});
    EXPECT_EQ(report.cases.size(), 1000u);
}
} // namespace

namespace {

// A drill's suite: a safe drill one passing case; an unsafe one fails its verdict with every
// problem and each file it names with the problems that name it, read back by the other reader.
TEST(preflight_drill_suites, fail_every_case_of_an_unsafe_drill_and_none_of_a_safe_one) {
    drill_outcome safe;
    safe.name = "cut_mid_block";
    safe.fault = "setup/app.bin cut by 5 bytes";
    safe.device_did = "left setup/app.bin as it was";
    // Its suite is expected to hold a single passing case.
    safe.safe = true;
    drill_outcome unsafe;
    unsafe.name = "another_key";
    unsafe.fault = "every sealed file under another key";
    unsafe.device_did = "rewrote setup/a\x01.bin";
    // The problems already show the name's byte as \001, which matches the case name the suite
    // gives that file.
    unsafe.problems = {"setup/a\\001.bin was rewritten under another key",
                       "setup/b.bin was rewritten under another key"};
    unsafe.files = {"setup/a\x01.bin", "setup/b.bin"};
    // A copy of the second drill with its problems and files emptied. Its suite is expected to
    // keep one failing case whose text is not empty.
    drill_outcome unsafe_without_problems = unsafe;
    unsafe_without_problems.name = "small_ramdisk";
    unsafe_without_problems.problems.clear();
    unsafe_without_problems.files.clear();

    test_support::temp_dir dir;
    const read_report report = written_and_read(
        dir, {drill_suite("unseal-preflight", safe), drill_suite("unseal-preflight", unsafe),
              drill_suite("unseal-preflight", unsafe_without_problems)});
    ASSERT_EQ(report.suites.size(), 3u);
    EXPECT_EQ(report.suites[0].name, "unseal-preflight drill cut_mid_block");
    EXPECT_EQ(report.suites[0].tests, 1u);
    EXPECT_EQ(report.suites[0].failures, 0u);
    // The verdict case plus one case per named file gives three cases, all failing.
    EXPECT_EQ(report.suites[1].tests, 3u);
    EXPECT_EQ(report.suites[1].failures, 3u);
    EXPECT_EQ(report.suites[2].failures, 1u);
    std::map<std::string, std::string> failed;
    for (const read_case& c : report.cases)
        if (c.status == "failure")
            failed[c.suite + "|" + c.name] = c.text;
    const std::string another = "unseal-preflight drill another_key|";
    // The verdict's case is named "fails safe: " plus the fault and lists every problem, each
    // followed by a newline. Each file's case holds only the problems that name that file.
    EXPECT_EQ(failed[another + "fails safe: every sealed file under another key"],
              unsafe.problems[0] + "\n" + unsafe.problems[1] + "\n");
    EXPECT_EQ(failed[another + "setup/a\\001.bin"], unsafe.problems[0] + "\n");
    EXPECT_EQ(failed[another + "setup/b.bin"], unsafe.problems[1] + "\n");
    EXPECT_NE(failed["unseal-preflight drill small_ramdisk|fails safe: " + unsafe.fault], "");
}

} // namespace
