// The judge's verdict on recorded guest reports, no VM: every problem, note and hint it gives,
// and what it must not give for a correct package.
#include "guest_console.hpp"
#include "host/preflight/judge.hpp"
#include "host/preflight/preflight_report.hpp"
#include "host/preflight/speed_figures.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {
using preflight_test::guest_console;
using preflight_test::token;

// A 64-character string, the length of a hex SHA-256, made of one repeated character. A single
// char thus names a digest, and a before and an after digest match only when their chars match.
std::string digest(char c) {
    return std::string(64, c);
}

// A regular node of the given size, with every other field left at its default.
walk::node file_node(long long size) {
    walk::node n;
    n.type = walk::kind::regular;
    n.size = size;
    return n;
}

// A directory node. Its size stays at the default, since directories are compared by type alone.
walk::node directory_node() {
    walk::node n;
    n.type = walk::kind::directory;
    return n;
}

// The link text kept here is what the guest's listed text must equal after the run (see
// a_link_pointed_elsewhere).
walk::node link_node(const std::string& text) {
    walk::node n;
    n.type = walk::kind::symlink;
    n.link_text = text;
    return n;
}

// A regular file in directory dir of the sealed tree, with its digest before the run.
void add_file(sealed_tree& tree, int dir, const std::string& path, long long size, char sum) {
    (void)walk::add_entry(tree.staged, dir, path.substr(path.rfind('/') + 1), file_node(size));
    // The digest is keyed by the full path, while the node above is named by its last component
    // alone. For "flash.bin", rfind gives npos and npos + 1 wraps to 0, so the whole name stays.
    // For "setup/app.bin" the node is named "app.bin".
    tree.sha256[path] = digest(sum);
}

// A small sealed package: flash.bin (with its trailer), two sealed files, the two scripts, a
// clear file and a link.
sealed_tree package() {
    // Node ids come from the order of the add_entry calls, so every call of package() gives the
    // same ids; node_of relies on that.
    sealed_tree tree;
    tree.staged = walk::empty_staging_area();
    // The root of the staging area; top-level entries such as flash.bin and setup hang from it.
    const int top = tree.staged.ramdisk;
    add_file(tree, top, "flash.bin", 4120, 'f');
    // add_entry returns the new node's id, which becomes the parent of every entry below setup.
    const int setup = walk::add_entry(tree.staged, top, "setup", directory_node());
    // Each sealed file gets a before-digest char that no after-digest in run_record uses, so a
    // correct run shows it changed.
    add_file(tree, setup, "setup/app.bin", 1040, '1');
    (void)walk::add_entry(tree.staged, setup, "app-link", link_node("app.bin"));
    add_file(tree, setup, "setup/check", 32, 'c');
    // install keeps the same size and digest char '2' in run_record, and prediction() leaves it
    // out of decrypted: it is the clear file.
    add_file(tree, setup, "setup/install", 15, '2');
    add_file(tree, setup, "setup/patch", 32, '3');
    // A name holding a newline, so that every problem about it has to print the escaped form
    // "setup/lib\\n".
    add_file(tree, setup, "setup/lib\n", 48, '4');
    return tree;
}

// The node of the package's entry path.
int node_of(const std::string& path) {
    // A fresh package is built on each call and its ids are found by walking the names below the
    // root. This works only because package() is deterministic; a path that is not present gives
    // -1.
    const sealed_tree tree = package();
    for (const auto& [name, id] : walk::names_below(tree.staged, tree.staged.ramdisk))
        if (name == path)
            return id;
    return -1;
}

// The only stdout line of a correct run; prediction() and run_record both start from it, so the
// default case predicts exactly what the guest prints.
const char* const link_line = "Already decrypted /mnt/ramdisk/setup/app-link";

// The rules' run of the package: the line about the link, every sealed file decrypted.
walk::predicted_run prediction() {
    // Every sealed file is listed as decrypted, keyed by its node id. setup/install is left out
    // because it is the clear file.
    walk::predicted_run predicted;
    predicted.lines = {link_line};
    for (const char* path :
         {"flash.bin", "setup/app.bin", "setup/check", "setup/patch", "setup/lib\n"})
        predicted.decrypted[node_of(path)] = "";
    return predicted;
}

// A line the rules give, or instead one of others where the device's own files decide.
void add_line(walk::predicted_run& p, const std::string& line,
              const std::vector<std::string>& others = {}) {
    // The line's index is its position in lines, so the alternatives below are keyed by the index
    // of the line just pushed.
    p.lines.push_back(line);
    // An alternative of "" (as in a_link_out_that_may_give_no_line) lets the run print no line in
    // its place.
    if (!others.empty())
        p.or_else[p.lines.size() - 1] = others;
}

// The rules leave the file at path as it is, refused by line when there is one.
void keep(walk::predicted_run& p, const std::string& path, const std::string& line = "") {
    // Without the entry in decrypted, the judge expects the file unchanged after the run.
    p.decrypted.erase(node_of(path));
    if (line.empty())
        return;
    add_line(p, line);
    // Ties the node to the index of its refusing line, so that a problem about the file can quote
    // the line as the reason.
    p.line_about[node_of(path)] = p.lines.size() - 1;
}

// What the guest reports of a correct run of that package; a row changes it.
struct run_record {
    // The defaults make a passing run: exactly the predicted line, status 0, no hang and a
    // remounted RAM disk.
    std::string out = std::string(link_line) + "\n";
    std::string err;
    std::string status = "0";
    std::string hung = "0";
    std::string after_kib = "2097152";
    // Each file's size and digest char after the run. Every sealed file has shrunk within range
    // and changed: flash.bin by 20 with its trailer, app.bin by 10, check and patch by 12 and lib
    // by 8. install is unchanged.
    std::map<std::string, std::pair<uint64_t, char>> files = {
        {"flash.bin", {4100, 'a'}},   {"setup/app.bin", {1030, 'b'}}, {"setup/check", {20, 'd'}},
        {"setup/install", {15, '2'}}, {"setup/patch", {20, 'e'}},     {"setup/lib\n", {40, '5'}}};
    // Non-regular entries as the guest lists them: a type char, the path and, for a link, its
    // text. Regular files are reported through files instead.
    std::vector<preflight_test::listed_entry> entries = {{'d', "setup", ""},
                                                         {'l', "setup/app-link", "app.bin"}};
    // The words of the guest's two SCRIPT lines; console_of adds the guest's own words for
    // "refused" and "no_interpreter".
    std::string check = "ok";
    std::string patch = "ok";
    std::string staging = "ok", staging_said; // STAGED's word, and tar's words when it failed
    std::string limit;                        // RUN's limit=, unseal's part of the boot's
    // Each flag cuts the console short: ran stops it after STAGED ok, listed stops it after the
    // files, and done leaves out the final DONE.
    bool ran = true, listed = true, done = true;
};

// Writes the lines in the order the guest gives them: BOOT, STAGED, the run's streams, RUN,
// entries, files, LISTED, both SCRIPT lines and DONE. Each early return imitates a guest that
// stopped at that point.
std::string console_of(const run_record& r) {
    guest_console console;
    console.raw("Booting Linux on physical CPU 0x0");
    console.say("BOOT kernel=6.1.0-armmp machine=armv7l busybox=v1.35.0 uptime=3.20");
    // Any word but "ok" ends the report after STAGED and DONE with no RUN line. Only "failed"
    // sends the said words down the "staging" stream; every other word uses the "userland" stream.
    if (r.staging != "ok") {
        console.stream(r.staging == "failed" ? "staging" : "userland", r.staging_said)
            .say("STAGED " + r.staging)
            .say("DONE");
        return console.text();
    }
    console.say("STAGED ok");
    if (!r.ran)
        return console.text();
    console.stream("stdout", r.out).stream("stderr", r.err);
    // limit= appears only when the record sets it, and this is how the cases tell a plain hang
    // from one cut at unseal's part of the limit.
    console.say("RUN status=" + r.status +
                " seconds=0.40 peak_rss_kib=1800 major_faults=0 "
                "minor_faults=90 ramdisk_before_kib=70000 ramdisk_after_kib=" +
                r.after_kib + " hung=" + r.hung + (r.limit.empty() ? "" : " limit=" + r.limit));
    // Entries come before files, so a path can be listed as a FIFO or device and also be missing
    // from the files.
    console.entries(r.entries);
    for (const auto& [path, after] : r.files)
        console.file(path, after.first, digest(after.second));
    if (!r.listed)
        return console.text();
    console.say("LISTED");
    console.say("SCRIPT check " + r.check);
    // The refusal brings sh's own words, which the expected problem quotes after "refuses it: ".
    if (r.check == "refused")
        console.stream("syntax-check", "sh: syntax error: unexpected end of file\n");
    // The interpreter stream names the missing program, which the problem repeats as the one its
    // first line names.
    if (r.check == "no_interpreter")
        console.stream("interpreter-check", "/usr/bin/perl");
    console.say("SCRIPT patch " + r.patch);
    if (r.done)
        console.say("DONE");
    return console.text();
}

// One row: a change to the default run record, options and prediction, and the verdict that must
// follow.
struct judge_case {
    const char* name;
    // Receives all three inputs by reference, so a row can change any of them before the judge
    // runs.
    std::function<void(run_record&, judge_options&, walk::predicted_run&)> change;
    std::vector<std::string> problems; // each the start of one problem, in order; none: a pass
    std::string hint;                  // a hint's start, or ""
};

// The fixture through which both instantiations below feed their judge_case rows.
class judge_rows : public testing::TestWithParam<judge_case> {};

// Each row starts from the passing defaults with a 300 s limit and applies only its own change.
// The verdict must then hold exactly the listed problems in order, plus the one hint or none.
TEST_P(judge_rows, give_exactly_the_problems_of_the_run) {
    const judge_case& c = GetParam();
    run_record record;
    judge_options options;
    // Set before change, so a row such as the_time_out_before_the_run_ended can lower it.
    options.limit_seconds = 300;
    walk::predicted_run predicted = prediction();
    c.change(record, options, predicted);
    // The console is parsed from text, as it would be from a real guest, and judged against a
    // fresh package().
    const verdict result =
        judge_run(parse_guest_console(console_of(record), token), package(), predicted, options);
    // The count is asserted first, so the loop below never indexes past the verdict's problems.
    ASSERT_EQ(result.problems.size(), c.problems.size()) << testing::PrintToString(result.problems);
    for (size_t i = 0; i < c.problems.size(); ++i)
        EXPECT_EQ(result.problems[i].rfind(c.problems[i], 0), 0u) << result.problems[i];
    if (c.hint.empty()) {
        EXPECT_TRUE(result.hints.empty()) << testing::PrintToString(result.hints);
    } else {
        // Exactly one hint is accepted when a row names one.
        ASSERT_EQ(result.hints.size(), 1u);
        EXPECT_EQ(result.hints[0].rfind(c.hint, 0), 0u) << result.hints[0];
    }
}

// Gives the file its size and digest from before the run. The digests are single repeated chars,
// so [0] recovers the char: setup/app.bin becomes {1040, '1'}.
void still_encrypted(run_record& r, const std::string& path) {
    const sealed_tree tree = package();
    r.files[path] = {static_cast<uint64_t>(tree.staged.nodes[node_of(path)].size),
                     tree.sha256.at(path)[0]};
}

// The start of the hint for a run in which all five sealed files are still encrypted.
const std::string another_key = "every sealed file is still encrypted";
// Followed by ": it was most likely sealed..." in the two trailer rows, where flash.bin is the one
// file out of range.
const std::string other_trailer = "only flash.bin failed";

INSTANTIATE_TEST_SUITE_P(runs, judge_rows,
                         testing::
                             Values(
                                 judge_case{"a_correct_package_with_a_link",
                                            [](auto&, auto&, auto&) {},
                                            {},
                                            ""},
                                 judge_case{"an_unexpected_line",
                                            [](run_record& r, auto&, auto&) {
                                                // A line that is not in the prediction is reported
                                                // as a problem, even though the predicted line is
                                                // still present.
                                                r.out +=
                                                    "Outside the setup tree /mnt/ramdisk/setup/x\n";
                                            },
                                            {"unseal reported: Outside the setup tree "
                                             "/mnt/ramdisk/setup/x"},
                                            ""},
                                 judge_case{"an_expected_line_missing",
                                            [](run_record& r, auto&, auto&) { r.out = ""; },
                                            {std::string("unseal did not report: ") + link_line},
                                            ""},
                                 judge_case{"a_line_twice_that_the_rules_give_once",
                                            [](run_record& r, auto&, auto&) {
                                                // Lines are matched by count, so a second copy of a
                                                // line predicted once is reported as unexpected.
                                                r.out += std::string(link_line) + "\n";
                                            },
                                            {std::string("unseal reported: ") + link_line},
                                            ""},
                                 judge_case{
                                     "a_link_out_that_the_guest_resolves_otherwise",
                                     [](run_record& r, auto&, walk::predicted_run& p) {
                                         // The guest prints the alternative rather than the
                                         // predicted line, and that passes.
                                         add_line(p, "Outside the setup tree /mnt/ramdisk/setup/sh",
                                                  {"Unable to stat file: /mnt/ramdisk/setup/sh"});
                                         // Without this line the prediction would have no match,
                                         // as the row with neither line shows.
                                         r.out += "Unable to stat file: /mnt/ramdisk/setup/sh\n";
                                     },
                                     {},
                                     ""},
                                 judge_case{"a_link_out_that_may_give_no_line",
                                            [](run_record&, auto&, walk::predicted_run& p) {
                                                // The alternative "" lets the output stay unchanged,
                                                // so the added line may be absent and the run still
                                                // passes.
                                                add_line(p,
                                                         "Already decrypted /mnt/ramdisk/setup/d/x",
                                                         {""});
                                            },
                                            {},
                                            ""},
                                 judge_case{
                                     "a_link_out_with_neither_line",
                                     [](run_record& r, auto&, walk::predicted_run& p) {
                                         // With neither the line nor its alternative printed, both
                                         // problems follow: the unexpected line first, then the
                                         // missing one.
                                         add_line(p, "Outside the setup tree /mnt/ramdisk/setup/sh",
                                                  {"Unable to stat file: /mnt/ramdisk/setup/sh"});
                                         // A line that is in neither the predicted line nor its
                                         // alternatives.
                                         r.out += "Link to a clear file /mnt/ramdisk/setup/sh\n";
                                     },
                                     {"unseal reported: Link to a clear file /mnt/ramdisk/setup/sh",
                                      "unseal did not report: Outside the setup tree "
                                      "/mnt/ramdisk/setup/sh"},
                                     ""},
                                 judge_case{
                                     "the_crypto_library_s_errors",
                                     [](run_record& r, auto&, auto&) {
                                         // Counted by lines on stderr, whatever they say: two
                                         // newline-ended lines give "2 lines".
                                         r.err = "1:error:1C800064:Provider routines::bad "
                                                 "decrypt\n2:x\n";
                                     },
                                     {"unseal printed 2 lines of the crypto library's errors"},
                                     ""},
                                 judge_case{
                                     "another_key",
                                     [](run_record& r, auto&, auto&) {
                                         // All five sealed files are back at their before size and
                                         // digest, which gives five problems in package order, the
                                         // one stderr line and the another_key hint.
                                         for (const char* path :
                                              {"flash.bin", "setup/app.bin", "setup/check",
                                               "setup/patch", "setup/lib\n"})
                                             still_encrypted(r, path);
                                         r.err = "bad decrypt\n";
                                     },
                                     {"flash.bin: still encrypted",
                                      "setup/app.bin: still encrypted",
                                      "setup/check: still encrypted",
                                      "setup/patch: still encrypted",
                                      "setup/lib\\n: still encrypted",
                                      "unseal printed 1 line of the crypto library's errors"},
                                     another_key},
                                 // A wrong key leaves about 1 file in 256 ending in a valid
                                 // padding: unseal rewrites it.
                                 judge_case{
                                     "another_key_and_a_file_with_a_valid_padding_by_chance",
                                     [](run_record& r, auto&, auto&) {
                                         // setup/lib\n decrypts here, so 4 of 5 are still
                                         // encrypted. The hint still blames another key and states
                                         // the count.
                                         for (const char* path : {"flash.bin", "setup/app.bin",
                                                                  "setup/check", "setup/patch"})
                                             still_encrypted(r, path);
                                         r.err = "bad decrypt\n";
                                     },
                                     {"flash.bin: still encrypted",
                                      "setup/app.bin: still encrypted",
                                      "setup/check: still encrypted",
                                      "setup/patch: still encrypted",
                                      "unseal printed 1 line of the crypto library's errors"},
                                     "4 of the 5 sealed files are still encrypted, and the others "
                                     "no more than "
                                     "another key leaves with a valid padding by chance: the "
                                     "package was most "
                                     "likely sealed with another key"},
                                 judge_case{"two_of_five_still_encrypted_is_no_other_key",
                                            [](run_record& r, auto&, auto&) {
                                                // Two still encrypted, with nothing on stderr, are
                                                // reported file by file and give no hint.
                                                still_encrypted(r, "setup/app.bin");
                                                still_encrypted(r, "setup/check");
                                            },
                                            {"setup/app.bin: still encrypted",
                                             "setup/check: still encrypted"},
                                            ""},
                                 judge_case{"only_flash_bin_with_the_trailer_option",
                                            [](run_record& r, auto&, auto&) {
                                                // With the trailer option on, 9-24 fewer bytes are
                                                // expected. 4120 to 4112 is 8 fewer, so the hint
                                                // suggests a seal with no trailer.
                                                r.files["flash.bin"].first = 4112;
                                            },
                                            {"flash.bin: 4120 bytes before the run and 4112 after, "
                                             "not 9-24 fewer"},
                                            other_trailer +
                                                ": it was most likely sealed with no trailer"},
                                 judge_case{
                                     "only_flash_bin_without_the_trailer_option",
                                     [](run_record& r, judge_options& o, auto&) {
                                         // Without the trailer the range is 1-16. 4120 to 4096 is
                                         // 24 fewer, which is 8 beyond the range, so the hint
                                         // names the 8-byte trailer.
                                         o.trailer = false;
                                         r.files["flash.bin"].first = 4096;
                                     },
                                     {"flash.bin: 4120 bytes before the run and 4096 after, not "
                                      "1-16 fewer"},
                                     other_trailer +
                                         ": it was most likely sealed with the 8-byte trailer"},
                                 // A plaintext of whole blocks gets a whole block of padding: 16
                                 // fewer bytes is right.
                                 judge_case{"a_plaintext_of_whole_blocks_shrinks_by_16",
                                            [](run_record& r, auto&, auto&) {
                                                // 1040 to 1024 is 16 fewer: the upper end of the
                                                // range is inclusive.
                                                r.files["setup/app.bin"].first = 1024;
                                            },
                                            {},
                                            ""},
                                 judge_case{"a_file_that_grew",
                                            [](run_record& r, auto&, auto&) {
                                                // A file that grew (10 more bytes) falls outside the
                                                // range, as a shrink would.
                                                r.files["setup/app.bin"].first = 1050;
                                            },
                                            {"setup/app.bin: 1040 bytes before the run and 1050 "
                                             "after, not 1-16 fewer"},
                                            ""},
                                 judge_case{"a_file_decrypted_twice_shrinks_too_much",
                                            [](run_record& r, auto&, auto&) {
                                                // 20 fewer is 4 past the largest shrink of 16.
                                                r.files["setup/app.bin"].first = 1020;
                                            },
                                            {"setup/app.bin: 1040 bytes before the run and 1020 "
                                             "after, not 1-16 fewer"},
                                            ""},
                                 judge_case{"a_damaged_middle_block_with_plain",
                                            [](run_record&, judge_options& o, auto&) {
                                                // With a plain tree, each after-digest is compared
                                                // with its plaintext's. app.bin has 'b' against '8',
                                                // so it differs. lib\n has no plaintext entry.
                                                // install has none either, yet the row expects no
                                                // problem about it.
                                                o.plain_root = "plain";
                                                o.plain_digests = {{"flash.bin", digest('a')},
                                                                   {"setup/app.bin", digest('8')},
                                                                   {"setup/check", digest('d')},
                                                                   {"setup/patch", digest('e')}};
                                            },
                                            {"setup/app.bin: differs from its plaintext in plain",
                                             "setup/lib\\n: not in plain"},
                                            ""},
                                 judge_case{"a_clear_file_changed",
                                            [](run_record& r, auto&, auto&) {
                                                // The clear file keeps its size, but its digest char
                                                // changes from '2' to '9'.
                                                r.files["setup/install"].second = '9';
                                            },
                                            {"setup/install: a clear file was changed"},
                                            ""},
                                 judge_case{
                                     "a_file_the_rules_keep_changed",
                                     [](run_record&, auto&, walk::predicted_run& p) {
                                         // Keeping app.bin without a line means it must stay
                                         // unchanged, but the default record shows it decrypted.
                                         keep(p, "setup/app.bin");
                                     },
                                     {"setup/app.bin: changed, though unseal leaves it as it is"},
                                     ""},
                                 judge_case{"a_file_missing_and_one_appeared",
                                            [](run_record& r, auto&, auto&) {
                                                // The missing name is reported before the one that
                                                // appeared, and each name in its escaped form.
                                                r.files.erase("setup/lib\n");
                                                r.files["setup/lib"] = {40, '5'};
                                            },
                                            {"setup/lib\\n: missing after the run",
                                             "setup/lib: appeared during the run"},
                                            ""},
                                 judge_case{"the_exit_status",
                                            [](run_record& r, auto&, auto&) { r.status = "255"; },
                                            {"unseal exited with status 255"},
                                            ""},
                                 judge_case{"the_exit_status_1",
                                            [](run_record& r, auto&, auto&) { r.status = "1"; },
                                            {"unseal exited with status 1"},
                                            ""},
                                 judge_case{
                                     "no_remount",
                                     [](run_record& r, auto&, auto&) { r.after_kib = "70000"; },
                                     {"the RAM disk was not remounted to 2 GiB (70000 KiB after "
                                      "the run)"},
                                     ""},
                                 judge_case{"unseal_killed_at_the_limit",
                                            [](run_record& r, auto&, auto&) {
                                                // The hang comes first and the status second.
                                                // Without limit= the problem quotes the whole 300 s
                                                // of --timeout.
                                                r.hung = "1";
                                                r.status = "137";
                                            },
                                            {"unseal did not finish within 300 s (--timeout)",
                                             "unseal exited with status 137"},
                                            ""},
                                 judge_case{
                                     "a_script_busybox_refuses",
                                     [](run_record& r, auto&, auto&) { r.check = "refused"; },
                                     {"setup/check: the device's BusyBox sh refuses it: sh: syntax "
                                      "error: "
                                      "unexpected end of file"},
                                     ""},
                                 judge_case{"a_script_whose_interpreter_is_missing",
                                            [](run_record& r, auto&, auto&) {
                                                // The script decrypted but names an interpreter the
                                                // device lacks, so the problem reads as a failed
                                                // hand-over.
                                                r.check = "no_interpreter";
                                            },
                                            {"setup/check: /usr/bin/perl, which its first line "
                                             "names, is missing on the "
                                             "device: the hand-over to check && patch would fail"},
                                            ""},
                                 judge_case{
                                     "a_script_missing",
                                     [](run_record& r, auto&, auto&) { r.patch = "missing"; },
                                     {"setup/patch: missing: the hand-over to check && patch would "
                                      "fail"},
                                     ""},
                                 judge_case{"an_encrypted_script_is_not_judged_as_a_script",
                                            [](run_record& r, auto&, auto&) {
                                                // A script that is still encrypted gets only the
                                                // still-encrypted problem; its SCRIPT refusal is not
                                                // judged.
                                                still_encrypted(r, "setup/check");
                                                r.check = "refused";
                                            },
                                            {"setup/check: still encrypted"},
                                            ""},
                                 judge_case{"the_time_out_before_the_run_ended",
                                            [](run_record& r, judge_options& o, auto&) {
                                                // No RUN line and the qemu_status 124 of the three
                                                // time-out rows give a time-out "before unseal's run
                                                // ended", quoting the lowered 3 s.
                                                r.ran = false;
                                                o.qemu_status = 124;
                                                o.limit_seconds = 3;
                                            },
                                            {"the guest did not finish within 3 s (--timeout), "
                                             "before unseal's run ended"},
                                            ""},
                                 judge_case{"the_time_out_while_listing_is_the_one_cause",
                                            [](run_record& r, judge_options& o, auto&) {
                                                // patch is missing from the files, yet no
                                                // missing-after-the-run problem appears: the
                                                // time-out while listing is the only one reported.
                                                r.listed = false;
                                                r.files.erase("setup/patch");
                                                o.qemu_status = 124;
                                            },
                                            {"the guest did not finish within 300 s (--timeout), "
                                             "listing the files"},
                                            ""},
                                 judge_case{"the_time_out_while_timing_the_cipher",
                                            [](run_record& r, judge_options& o, auto&) {
                                                // Everything up to the SCRIPT lines is present; only
                                                // DONE is missing, so the time-out is placed at the
                                                // cipher timing.
                                                r.done = false;
                                                o.qemu_status = 124;
                                            },
                                            {"the guest did not finish within 300 s (--timeout), "
                                             "timing the bare cipher"},
                                            ""},
                                 judge_case{"qemu_failed",
                                            [](run_record& r, judge_options& o, auto&) {
                                                // Any other qemu status with no run is reported as a
                                                // stop that quotes qemu's status.
                                                r.ran = false;
                                                o.qemu_status = 1;
                                            },
                                            {"the guest stopped before unseal's run ended (qemu "
                                             "exited with 1)"},
                                            ""}),
                         test_support::case_name());

// What the device leaves behind: a file the walk rules leave as it is was not decrypted (the
// rule is the reason, whatever it predicted), and every entry keeps its type and a link its text.
INSTANTIATE_TEST_SUITE_P(
    left_or_changed, judge_rows,
    testing::Values(
        judge_case{"an_empty_sealed_file_left_as_it_was",
                   [](run_record& r, auto&, walk::predicted_run& p) {
                       // A refusing line ties the kept file to its reason, which the problem
                       // quotes in parentheses.
                       const std::string line =
                           "Mmap file fail /mnt/ramdisk/setup/app.bin (22:Invalid argument)";
                       // Passing the line also adds it to the prediction, so the printed line
                       // below is expected and raises no problem.
                       keep(p, "setup/app.bin", line);
                       r.out += line + "\n";
                       // The file is kept unchanged, as the rule says, yet the judge still reports
                       // it as left as it was.
                       still_encrypted(r, "setup/app.bin");
                   },
                   {"setup/app.bin: left as it was: unseal does not decrypt it (Mmap file fail "
                    "/mnt/ramdisk/setup/app.bin (22:Invalid argument))"},
                   ""},
        judge_case{"a_second_name_of_a_clear_file",
                   [](run_record& r, auto&, walk::predicted_run& p) {
                       // The line holds a backslash and an n as two characters, the same escaped
                       // form the problem prints for the name.
                       const std::string line = "Link to a clear file /mnt/ramdisk/setup/lib\\n";
                       keep(p, "setup/lib\n", line);
                       r.out += line + "\n";
                       still_encrypted(r, "setup/lib\n");
                   },
                   {"setup/lib\\n: left as it was: unseal does not decrypt it (Link to a clear "
                    "file /mnt/ramdisk/setup/lib\\n)"},
                   ""},
        judge_case{"a_file_below_a_path_too_long",
                   [](run_record& r, auto&, walk::predicted_run& p) {
                       // With no line tied to the file, the problem says the walk never reaches
                       // it.
                       keep(p, "setup/app.bin");
                       still_encrypted(r, "setup/app.bin");
                   },
                   {"setup/app.bin: left as it was: unseal's walk never reaches it"},
                   ""},
        // The rule about the directory above it is why the file is left.
        judge_case{"a_file_below_a_directory_the_walk_refuses",
                   [](run_record& r, auto&, walk::predicted_run& p) {
                       // The refusing line is tied to the setup directory rather than to the file;
                       // the judge quotes it as the reason for app.bin, the file below it.
                       const std::string line = "Can't open /mnt/ramdisk/setup";
                       add_line(p, line);
                       p.line_about[node_of("setup")] = p.lines.size() - 1;
                       keep(p, "setup/app.bin");
                       r.out += line + "\n";
                       still_encrypted(r, "setup/app.bin");
                   },
                   {"setup/app.bin: left as it was: unseal does not decrypt it (Can't open "
                    "/mnt/ramdisk/setup)"},
                   ""},
        judge_case{"a_link_made_a_regular_file",
                   [](run_record& r, auto&, auto&) {
                       // pop_back drops the link, the last default entry, and a regular file with
                       // app.bin's size and digest takes its path.
                       r.entries.pop_back();
                       r.files["setup/app-link"] = {1030, 'b'};
                   },
                   {"setup/app-link: a symbolic link before the run, a regular file after it"},
                   ""},
        judge_case{"a_link_pointed_elsewhere",
                   [](run_record& r, auto&, auto&) { r.entries.back().link_text = "/etc/shadow"; },
                   {"setup/app-link: a link to app.bin before the run, to /etc/shadow after it"},
                   ""},
        judge_case{"a_sealed_file_made_a_fifo",
                   [](run_record& r, auto&, auto&) {
                       // Removed from files and listed as a 'p' entry, the sealed file changes
                       // type instead of going missing.
                       r.files.erase("setup/lib\n");
                       r.entries.push_back({'p', "setup/lib\n", ""});
                   },
                   {"setup/lib\\n: a regular file before the run, a FIFO after it"},
                   ""},
        judge_case{"a_link_and_a_directory_gone_and_a_device_appeared",
                   [](run_record& r, auto&, auto&) {
                       // Replacing every entry drops both setup and app-link and adds a char
                       // device. Directories and links are reported by entries, not by files.
                       r.entries = {{'c', "setup/tty", ""}};
                   },
                   {"setup: a directory before the run, missing after it",
                    "setup/app-link: a symbolic link before the run, missing after it",
                    "setup/tty: appeared during the run"},
                   ""},
        judge_case{"unseal_killed_at_its_part_of_the_limit",
                   [](run_record& r, auto&, auto&) {
                       // limit= shorter than the whole timeout makes the hang problem quote both
                       // figures.
                       r.hung = "1";
                       r.status = "137";
                       r.limit = "250";
                   },
                   {"unseal did not finish within 250 s, its part of the 300 s (--timeout)",
                    "unseal exited with status 137"},
                   ""},
        judge_case{"a_run_stopped_before_it_decrypted_gives_no_another_key_hint",
                   [](run_record& r, auto&, auto&) {
                       // Every sealed file unchanged after a hung run gives no another_key hint.
                       // The hang and status problems come before the files.
                       for (const char* path : {"flash.bin", "setup/app.bin", "setup/check",
                                                "setup/patch", "setup/lib\n"})
                           still_encrypted(r, path);
                       r.hung = "1";
                       r.status = "137";
                       r.limit = "250";
                   },
                   {"unseal did not finish within 250 s, its part of the 300 s (--timeout)",
                    "unseal exited with status 137", "flash.bin: still encrypted",
                    "setup/app.bin: still encrypted", "setup/check: still encrypted",
                    "setup/patch: still encrypted", "setup/lib\\n: still encrypted"},
                   ""},
        judge_case{"a_staging_that_failed_says_the_guest_s_words",
                   [](run_record& r, auto&, auto&) {
                       // The words tar sent are quoted in the problem with each newline turned
                       // into a space.
                       r.staging = "failed";
                       r.staging_said = "tar: ./flash.bin: Cannot write: No space left on device\n"
                                        "tar: Exiting with failure status\n";
                   },
                   {"the package could not be unpacked onto the guest's RAM disk: tar: "
                    "./flash.bin: Cannot write: No space left on device tar: Exiting with "
                    "failure status"},
                   ""},
        judge_case{"a_userland_the_guest_could_not_put_in_place",
                   [](run_record& r, auto&, auto&) {
                       // Any word other than "failed" routes these words through the userland
                       // stream; they are quoted the same way.
                       r.staging = "no_userland";
                       r.staging_said = "tar: short read\n";
                   },
                   {"the device's userland could not be put in place in the guest: tar: short "
                    "read"},
                   ""},
        judge_case{"a_userland_without_unseal",
                   [](run_record& r, auto&, auto&) { r.staging = "no_unseal"; },
                   {"the device's userland holds no /usr/sbin/unseal to run"},
                   ""}),
    test_support::case_name());

// unseal decrypts flash.bin and setup/ alone: what lies beside them ships sealed.
TEST(judge_package, beside_flash_bin_and_setup_is_a_problem_once_a_top_entry) {
    // The extra file and directory sit beside flash.bin and setup and keep their digests through
    // the run.
    sealed_tree sealed = package();
    const int top = sealed.staged.ramdisk;
    add_file(sealed, top, "extra.bin", 64, 'x');
    // A directory at the top and a file inside it give one problem, for "more" alone, not for
    // "more/data".
    add_file(sealed, walk::add_entry(sealed.staged, top, "more", directory_node()), "more/data", 64,
             'y');
    run_record record;
    record.files["extra.bin"] = {64, 'x'};
    record.files["more/data"] = {64, 'y'};
    record.entries.push_back({'d', "more", ""});
    // Default options; the case above shows these problems alone, with no others.
    const verdict result = judge_run(parse_guest_console(console_of(record), token), sealed,
                                     prediction(), judge_options{});
    EXPECT_EQ(result.problems, (std::vector<std::string>{
                                   "extra.bin: not flash.bin or setup/: unseal never decrypts it",
                                   "more: not flash.bin or setup/: unseal never decrypts it"}));
}

// A passing run turns each predicted line it sees into a note and counts the six regular files.
TEST(judge_notes, are_the_expected_lines_seen) {
    const verdict result = judge_run(parse_guest_console(console_of(run_record{}), token),
                                     package(), prediction(), judge_options{});
    EXPECT_TRUE(result.problems.empty());
    EXPECT_EQ(result.notes, std::vector<std::string>{std::string("as the walk rules say for this "
                                                                 "tree: ") +
                                                     link_line});
    EXPECT_EQ(result.files_checked, 6u);
}

// Captures what print_report writes to a FILE*, so that the text can be searched.
std::string report_text(const guest_report& guest, const verdict& result,
                        const report_context& context) {
    return test_support::printed_text(
        [&](FILE* out) { print_report(out, guest, result, context); });
}

// What reaches the terminal: no control byte of a package's, C1 included, and qemu's own words
// when the guest did not come up.
TEST(judge_report, escapes_what_a_package_holds_and_shows_qemu_s_message) {
    run_record record;
    record.out = "Already decrypted /mnt/ramdisk/setup/\x9b"
                 "2J\n";
    record.ran = false;
    guest_console console;
    // Raw lines before any BOOT line reach the report as qemu's own words when the guest never
    // came up.
    console.raw("qemu-system-arm: cannot set up guest memory 'ram': Cannot allocate memory");
    // ESC and BEL in a path must be printed as the octal escapes \033 and \007, never as raw
    // bytes.
    console.raw("find: /mnt/ramdisk/setup/\x1b]0;owned\x07: Permission denied");
    judge_options options;
    options.qemu_status = 1;
    const guest_report guest = parse_guest_console(console.text(), token);
    const std::string text =
        report_text(guest, judge_run(guest, package(), prediction(), options), {0, "g", 1});
    EXPECT_NE(text.find("qemu-system-arm: cannot set up guest memory 'ram': Cannot allocate "
                        "memory"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/mnt/ramdisk/setup/\\033]0;owned\\007"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    // With no RUN line, the summary counts the single problem and says the run did not end.
    EXPECT_NE(text.find("unseal-preflight: FAIL: 1 problem; unseal's run did not end"),
              std::string::npos);
}

TEST(judge_report, shows_unseal_s_lines_with_c1_escaped) {
    run_record record;
    // The literal is split so that the hex escape stops at \x9b; otherwise the "2" would be read
    // as another hex digit.
    record.out = "Already decrypted /mnt/ramdisk/setup/\x9b"
                 "2J\n";
    const guest_report guest = parse_guest_console(console_of(record), token);
    const std::string text =
        report_text(guest, judge_run(guest, package(), prediction(), judge_options{}), {0, "g", 1});
    // The C1 byte 0x9b is escaped as octal \233, followed by the "2J" that was printed.
    EXPECT_NE(text.find("Already decrypted /mnt/ramdisk/setup/\\2332J"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x9b'), std::string::npos);
}

// A passing run of many files and links: the notes capped as seal caps them, the files counted;
// with --verbose, every note and every file with its size and digest.
TEST(judge_report, lists_every_note_and_file_only_when_verbose) {
    guest_console console;
    // A console with only the fields these checks need; the verdict below is built by hand, not by
    // the judge.
    console.say("BOOT uptime=1.0").say("STAGED ok");
    console.say("RUN status=0 seconds=0.1 ramdisk_after_kib=2097152 hung=0");
    for (int i = 0; i < 30; ++i)
        console.file("setup/f" + std::to_string(i), 10, digest('a'));
    console.say("LISTED").say("DONE");
    const guest_report guest = parse_guest_console(console.text(), token);
    verdict passed;
    // 25 notes, 5 more than the brief report shows.
    for (int i = 0; i < 25; ++i)
        passed.notes.push_back("as the walk rules say for this tree: Already decrypted /l" +
                               std::to_string(i));
    const std::string brief = report_text(guest, passed, {0, "g", 1});
    // The brief report stops at the 20th note, /l19, and counts the other 5.
    EXPECT_NE(brief.find("/l19\n... and 5 more\n"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("/l20\n"), std::string::npos) << brief;
    // Without --verbose the 30 files are only counted and no digest is printed.
    EXPECT_NE(brief.find("--- 30 files after the run (--verbose lists each, with its size and "
                         "SHA-256)\n"),
              std::string::npos)
        << brief;
    EXPECT_EQ(brief.find(digest('a')), std::string::npos) << brief;
    // The fifth context field is the verbose switch, which lists every note and every file line.
    const std::string verbose = report_text(guest, passed, {0, "g", 1, false, true});
    EXPECT_NE(verbose.find("/l24\n"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("more\n"), std::string::npos) << verbose;
    // The size is right-aligned in a 12-character field, followed by two spaces, the digest, two
    // spaces and the path.
    EXPECT_NE(verbose.find("          10  " + digest('a') + "  setup/f29\n"), std::string::npos)
        << verbose;
}

// One speed case: bytes and seconds of unseal's run, the word records of the in-place limit and
// the bare cipher, whether the figures are counted per MiB and the line that must result.
struct speed_case {
    uint64_t bytes;
    const char* seconds;
    const char* limit;
    const char* cipher;
    bool counted;
    const char* line;
};

// The fields of a figure record of these words, as the guest's console gives them.
std::map<std::string, std::string> record_fields(const std::string& words) {
    guest_console console;
    console.say("LIMIT a_case " + words);
    return figure_fields(parse_guest_console(console.text(), token).limit, "a_case");
}

TEST(speed_line, sets_unseal_beside_the_in_place_limit_and_the_bare_cipher) {
    // First case: 256 MiB in 10 s is 25.6 MiB/s, against 32.0 and 51.2. 25.6/32 = 0.80 and 32/51.2
    // = 0.625, which prints as 0.62. When counted, 7.54 × 1000 / 256 ≈ 29.5 per MiB. The limit in
    // that case is 28.9/29.5 ≈ 0.98 of unseal. The 2202009600 bytes are 2100 MiB, so 21.0 MiB/s
    // with nothing else measured. One byte short of 16 MiB is too small for any figure.
    const speed_case cases[] = {
        {256ULL << 20, "10.0", "bytes=268435456 seconds=8.0", "bytes=268435456 seconds=5.0", false,
         "unseal 25.6 MiB/s, in-place limit 32.0 MiB/s, bare cipher 51.2 MiB/s; unseal at 0.80 "
         "of the limit, in-place limit at 0.62 of the bare cipher"},
        {256ULL << 20, "7.54", "bytes=268435440 seconds=7.40", "bytes=268435440 seconds=7.30", true,
         "unseal 29.5 M instructions/MiB, in-place limit 28.9 M instructions/MiB, bare cipher "
         "28.5 M instructions/MiB; unseal at 0.98 of the limit, in-place limit at 0.99 of the "
         "bare cipher"},
        // Over different amounts (48, 40 and 48 MiB): per MiB, the figures and ratios agree.
        {48ULL << 20, "1.44", "bytes=41943040 seconds=1.15", "bytes=50331648 seconds=1.38", true,
         "unseal 30.0 M instructions/MiB, in-place limit 28.8 M instructions/MiB, bare cipher "
         "28.8 M instructions/MiB; unseal at 0.96 of the limit, in-place limit at 1.00 of the "
         "bare cipher"},
        {2202009600ULL, "100.0", "", "", false,
         "unseal 21.0 MiB/s, in-place limit not measured, bare cipher not measured"},
        {(16ULL << 20) - 1, "1.0", "", "bytes=16 seconds=1", false,
         "too small a package for a speed figure"},
    };
    // Each case is checked against the exact line.
    for (const speed_case& c : cases)
        EXPECT_EQ(speed_line(c.bytes, c.seconds, record_fields(c.limit), record_fields(c.cipher),
                             c.counted),
                  c.line);
}

} // namespace
