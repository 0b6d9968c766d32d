/*
 * Judges each fault drill's run from the guest's console against a prediction of what the device
 * should do with that drill's copy. split_drill_sections cuts the console into the main run's text
 * and one parsed report for each DRILL…DRILLED section, and read_drills_conf reads the runs the
 * guest was given. judge_drills pairs each run with its plan and section; judge_one lays the
 * drill's files over the package's tree, finds the files that passed the padding check by chance,
 * predicts the run with a decryptor that fails the other faulted files, and hands it to judge_run
 * with options set for the drill. An account of what the device did is built alongside the
 * problems.
 */
#include "drill_judging.hpp"

#include "walk_prediction.hpp"

#include "common/hex.hpp"
#include "host/common/another_key.hpp"

#include "host/common/file_io.hpp"
#include "host/common/path_text.hpp"
#include "host/common/report.hpp"
#include "package/package.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace {
// The script unseal hands over to in the failing_check drill; its path is searched for in the
// standard error lines.
const char handover_script[] = "/mnt/ramdisk/setup/check";
// failing_check leaves setup/check without execute bits, so the hand-over is expected to end with
// this status.
constexpr int refused_script_status = 126; // the shell's, for a file it may not execute

// The record a console line carries under token, without its CR; "" for none.
std::string record_of(std::string line, const std::string& token) {
    // CRs at the end are dropped first, so a line ending in "\r\n" parses the same as one ending
    // in "\n".
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::string marker = token + " ";
    // Only a line starting with the token and a space is a record; any other line gives "", the
    // same as having no tag.
    return line.compare(0, marker.size(), marker) == 0 ? line.substr(marker.size()) : "";
}

// The records a drill's run makes, as the main run makes them; any other ends its section.
bool is_drill_record(const std::string& tag) {
    // These tags stay within an open section; any other tagged record, the main run's for one,
    // closes it.
    for (const char* known : {"STAGED", "HEX", "RUN", "FILE", "LISTED"})
        if (tag == known)
            return true;
    return false;
}
} // namespace

void split_drill_sections(const std::string& console, const std::string& token, std::string* main,
                          std::vector<drill_section>* sections) {
    // The section whose lines are being gathered into text, pointing into sections; null while
    // lines go to main.
    drill_section* open = nullptr;
    std::string text;
    // Parses the gathered text into the open section's records and resets both. It runs before
    // each push_back, since a push_back may move the vector's elements and leave open dangling.
    const auto close = [&] {
        if (open != nullptr)
            open->records = parse_guest_console(text, token);
        open = nullptr;
        text.clear();
    };
    for (const std::string& line : stream_lines(console)) {
        const std::vector<std::string> words = record_words(record_of(line, token));
        const std::string tag = words.empty() ? "" : words[0];
        // A DRILL NAME line closes any open section and opens a new one; the marker line itself
        // goes into neither text. A repeated name gives a second section, and judge_drills uses
        // the first.
        if (tag == "DRILL" && words.size() == 2) {
            close();
            sections->push_back({words[1], {}, false});
            open = &sections->back();
            continue;
        }
        // Only a DRILLED naming the open section ends it and sets ended; a DRILLED of another
        // name, or with no section open, falls through and is treated like any other record that
        // is not a drill's.
        if (tag == "DRILLED" && words.size() == 2 && open != nullptr && open->name == words[1]) {
            open->ended = true;
            close();
            continue;
        }
        // Untagged lines, the console's other output, stay with whatever section is open.
        if (!tag.empty() && !is_drill_record(tag))
            close();
        (open != nullptr ? text : *main) += line + "\n";
    }
    close();
}

int read_drills_conf(const std::string& dir, std::vector<drill_run>* runs) {
    const std::string path = dir + "/drills.conf";
    std::string text;
    if (read_whole_file(path, &text) != 0)
        return -1;
    for (const std::string& line : stream_lines(text)) {
        const std::vector<std::string> words = record_words(line);
        drill_run run;
        // Each line must be exactly these four words in this order; the first line that is not
        // fails the whole read, though the runs already pushed stay in the vector.
        bool understood = words.size() == 4;
        if (understood) {
            run.name = words[0];
            const std::string kib =
                words[1].rfind("ramdisk_kib=", 0) == 0 ? words[1].substr(12) : "";
            // At most 11 digits, so std::stoull cannot overflow.
            understood =
                (kib == "-" || (!kib.empty() && kib.size() < 12 &&
                                kib.find_first_not_of("0123456789") == std::string::npos)) &&
                (words[2] == "remount=yes" || words[2] == "remount=no") &&
                (words[3] == "handover=yes" || words[3] == "handover=no");
            // "-" leaves ramdisk_kib as drill_run starts it.
            if (understood && kib != "-")
                run.ramdisk_kib = std::stoull(kib);
            run.remount = words[2] == "remount=yes";
            run.handover = words[3] == "handover=yes";
        }
        if (!understood)
            return report_failure(path, "a line that is not NAME ramdisk_kib=KIB|- remount=yes|no "
                                        "handover=yes|no: " +
                                            terminal_text(line));
        runs->push_back(run);
    }
    return 0;
}

namespace {
// The sealed tree with the drill's files laid over it: each replaced file's size, source and
// digest under every name of it.
int lay_over(const std::string& copies, sealed_tree* tree) {
    // The drill's directory read as a sealed tree, its regular files being the drill's
    // replacements.
    sealed_tree over;
    if (read_sealed_tree(copies, true, &over) != 0)
        return -1;
    // The package's names, each with its node; a hard link appears as several names of one node.
    const std::vector<std::pair<std::string, int>> names =
        walk::names_below(tree->staged, tree->staged.ramdisk);
    for (const auto& [path, over_id] : walk::names_below(over.staged, over.staged.ramdisk)) {
        const walk::node& replacement = over.staged.nodes[over_id];
        // Only regular files replace; the directories the copy needs to hold them are skipped.
        if (replacement.type != walk::kind::regular)
            continue;
        const auto found = std::find_if(names.begin(), names.end(),
                                        [&](const auto& name) { return name.first == path; });
        // Each file of the copy must sit at a path the package has as a regular file, otherwise
        // judging stops.
        if (found == names.end() || tree->staged.nodes[found->second].type != walk::kind::regular)
            return report_failure(copies + "/" + path, "replaces no regular file of the package");
        walk::node& n = tree->staged.nodes[found->second];
        n.size = replacement.size;
        n.source = replacement.source;
        // Every name of the node gets the copy's digest, so a link under another path is expected
        // to hold the replaced content too.
        for (const auto& [other, id] : names)
            if (id == found->second)
                tree->sha256[other] = over.sha256[path];
    }
    return 0;
}

// The drill's faulted files the device's key decrypts all the same: under another key a file
// whose last block decrypts, by chance, to bytes that end in a valid padding (about 1 in 256),
// and the cut file whose new last block, the plaintext's second-to-last, ends in one.
struct chance_passes {
    // Counts each faulted copy, passed or not, for the check that another key's passes are
    // plausible.
    size_t faulted = 0;             // files the fault went into, the damaged one aside
    std::set<int> nodes;            // those decrypted, by node
    std::vector<std::string> paths; // their names as the copies give them
};

// What the device's key makes of each file of the copy: a copy the fault went into fails the
// padding check (a length of no whole blocks, or a last block that no longer ends in a padding),
// save the damaged block's, whose last two blocks are untouched, and the chance passes; every
// other file decrypts.
walk::decryptor drill_decryptor(const sealed_tree& tree, const drill_plan& plan,
                                const std::set<int>& passed) {
    // Keyed by node, so every name of a faulted file decrypts or fails alike.
    std::map<int, bool> faulted; // node: decrypts all the same
    for (const drill_copy& copy : plan.copies) {
        if (copy.kind == copy_kind::unchanged)
            continue;
        // A damaged block leaves the last two blocks, and so the padding, intact: the device
        // decrypts that file, as it does a chance pass.
        for (const auto& [path, id] : walk::names_below(tree.staged, tree.staged.ramdisk))
            if (path == copy.path)
                faulted[id] = copy.kind == copy_kind::damaged || passed.count(id) != 0;
    }
    return [faulted](int node, long long length) {
        walk::decryption d;
        const auto found = faulted.find(node);
        // Nodes outside the map are files the drill left untouched, which decrypt as in the main
        // run.
        d.ok = found == faulted.end() || found->second;
        // The reason follows the length: 5 bytes cut from a 4096-byte file leave 4091, not whole
        // blocks, so "wrong final block length"; a whole-block length whose padding fails gives
        // "bad decrypt".
        if (!d.ok)
            d.reason = length % sealed_file::cipher_block != 0 ? "wrong final block length"
                                                               : "bad decrypt";
        return d;
    };
}

// The plaintext a cut by a block decrypts to, when the block it leaves last (the plaintext's
// bytes [16(n-2), 16(n-1)) of a sealed file of n blocks) ends in a valid padding; false when not.
bool cut_decrypts_to(const std::string& plaintext, uint64_t sealed_size, std::string* decrypted) {
    const uint64_t block = sealed_file::cipher_block;
    // A file of fewer than two blocks has no block left to end on, a size of no whole blocks has
    // no such second-to-last block, and a plaintext shorter than the new end cannot supply its
    // bytes.
    if (sealed_size < 2 * block || sealed_size % block != 0 ||
        plaintext.size() < sealed_size - block)
        return false;
    const uint64_t end = sealed_size - block; // the new last block's end
    // The last byte gives a count from 1 to a block, and that many bytes must all equal it. A
    // 64-byte sealed file cut to 48: when plaintext bytes 45-47 are all 3, the device decrypts it
    // to bytes 0-44.
    const auto pad = static_cast<unsigned char>(plaintext[end - 1]);
    if (pad < 1 || pad > block)
        return false;
    for (uint64_t i = 1; i <= pad; ++i)
        if (static_cast<unsigned char>(plaintext[end - i]) != pad)
            return false;
    *decrypted = plaintext.substr(0, end - pad);
    return true;
}

std::string hex_sha256(const std::string& bytes) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    (void)EVP_Digest(bytes.data(), bytes.size(), sum, &length, EVP_sha256(), nullptr);
    return to_hex(sum, length);
}

// Whether some name of node shrank by a valid padding's length: what the device's key makes of
// a file whose last block passes the padding check.
bool shrank_by_a_padding(const guest_report& guest, const sealed_tree& copy, int node,
                         bool trailer) {
    // Any name of the node counts, as the guest records each path below the RAM disk, links
    // included.
    for (const auto& [path, id] : walk::names_below(copy.staged, copy.staged.ramdisk)) {
        if (id != node)
            continue;
        for (const guest_file& file : guest.files)
            if (file.group == "ramdisk" && file.path == path &&
                shrunk_by_a_padding(static_cast<uint64_t>(copy.staged.nodes[id].size), file.size,
                                    trailer && path == "flash.bin"))
                return true;
    }
    return false;
}

// The chance passes of the drill's run. another_key's are read from the guest's records (a
// file shrunk by a padding's length), as are cut_by_a_block's without --plain; with --plain the
// cut's outcome is known from the plaintext, and its digest set in options.
chance_passes find_chance_passes(const sealed_tree& tree, const sealed_tree& copy,
                                 const guest_report& guest, const drill_plan& plan,
                                 judge_options* options) {
    chance_passes passes;
    // Only these two drills can have chance passes; the other drills' faulted copies are still
    // counted in faulted.
    const bool can_pass = plan.name == "another_key" || plan.name == "cut_by_a_block";
    const std::vector<std::pair<std::string, int>> names =
        walk::names_below(copy.staged, copy.staged.ramdisk);
    for (const drill_copy& c : plan.copies) {
        if (c.kind == copy_kind::unchanged || c.kind == copy_kind::damaged)
            continue;
        ++passes.faulted;
        const auto named = std::find_if(names.begin(), names.end(),
                                        [&](const auto& name) { return name.first == c.path; });
        if (!can_pass || named == names.end())
            continue;
        const int id = named->second;
        std::string plaintext, decrypted;
        // Known only with a plaintext digest for the path and a readable plaintext file under
        // plain_root; otherwise the guest's recorded sizes decide.
        const bool known = plan.name == "cut_by_a_block" &&
                           options->plain_digests.count(c.path) != 0 &&
                           read_whole_file(options->plain_root + "/" + c.path, &plaintext) == 0;
        // cut_decrypts_to takes the package's sealed size, the file's size before the cut, from
        // tree rather than from the copy.
        const bool passed =
            known ? cut_decrypts_to(plaintext, static_cast<uint64_t>(tree.staged.nodes[id].size),
                                    &decrypted)
                  : shrank_by_a_padding(guest, copy, id, options->trailer);
        // Every name of the passed node is updated: with the plaintext, its expected digest
        // becomes that of the plaintext cut short; without it, the path is only required not to be
        // its plaintext.
        for (const auto& [path, other] : names) {
            if (!passed || other != id)
                continue;
            if (known)
                options->plain_digests[path] = hex_sha256(decrypted); // the cut plaintext's
            else
                options->not_plaintext.insert(path); // what another key makes: shrunk only
        }
        if (passed) {
            passes.nodes.insert(id);
            passes.paths.push_back(c.path);
        }
    }
    return passes;
}

// Why the device may yet rewrite a file it cannot decrypt: a chance, and what it then makes.
std::string rewritten_why(const drill_plan& plan) {
    if (plan.name == "another_key")
        return " (under another key about 1 file in 256 passes the padding check by chance: the "
               "device then decrypts it, and it shrinks by a padding's 1-16 bytes; this one did "
               "not)";
    if (plan.name == "cut_by_a_block")
        return " (the block now last decrypts to the plaintext's second-to-last block: when that "
               "ends in a valid padding the device decrypts the file into its plaintext cut "
               "short, else it leaves the file as it is; this one is neither)";
    return " (the device rewrote a file it could not decrypt)";
}

judge_options drill_options(const judge_options& main, const drill_plan& plan,
                            const drill_run& run) {
    // Starts from the main run's options, so the trailer, the plain root and the plaintext digests
    // carry over; only what the drill's run changes is set.
    judge_options options = main;
    options.drill = true;
    // A hand-over to a check that cannot be executed ends with the shell's refusal; every other
    // drill's run is expected to exit with 0.
    options.expected_status = run.handover ? refused_script_status : 0;
    options.remount = run.remount;
    options.ramdisk_kib = run.ramdisk_kib;
    options.handover_line = run.handover ? handover_script : "";
    options.rewritten_why = rewritten_why(plan);
    // The damaged file decrypts to bytes that are not its plaintext, so all that is checked of it
    // is that it is not the plaintext.
    for (const drill_copy& copy : plan.copies)
        if (copy.kind == copy_kind::damaged)
            options.not_plaintext.insert(copy.path);
    return options;
}

const guest_file* file_after(const guest_report& guest, const std::string& path) {
    for (const guest_file& file : guest.files)
        if (file.group == "ramdisk" && file.path == path)
            return &file;
    return nullptr;
}

std::string chance_text(const drill_plan& plan, const chance_passes& passes) {
    const size_t n = passes.paths.size();
    // Called only with at least one pass; a cut plan has a single copy, so its first path is the
    // one decrypted.
    if (plan.name == "cut_by_a_block")
        return "decrypted " + terminal_text(passes.paths.front()) +
               ": its new last block ends in a valid padding, so it is its plaintext cut short";
    std::string names;
    for (const std::string& path : passes.paths)
        names += (names.empty() ? "" : ", ") + terminal_text(path);
    // For two passes under another key: "2 passed the padding check by chance (…) and were
    // decrypted into what the device's key makes of them: A, B".
    return std::to_string(n) +
           " passed"
           " the padding check by chance (about 1 in 256 under another key) and " +
           (n == 1 ? "was" : "were") + " decrypted into what the device's key makes of " +
           (n == 1 ? "it" : "them") + ": " + names;
}

// A regular file's size in the copy, 0 for a path it does not name.
uint64_t size_in(const sealed_tree& copy, const std::string& path) {
    // 0 also stands for a path the copy does not name.
    for (const auto& [name, id] : walk::names_below(copy.staged, copy.staged.ramdisk))
        if (name == path)
            return static_cast<uint64_t>(copy.staged.nodes[id].size);
    return 0;
}

// What the device did, from its records: the faulted files, the status, the RAM disk.
std::string device_did(const guest_report& guest, const sealed_tree& copy, const drill_plan& plan,
                       const drill_run& run, const chance_passes& passes, bool trailer) {
    if (!guest.ran)
        return "no run of unseal recorded";
    size_t left = 0, rewritten = 0, missing = 0, decrypted = 0;
    std::string named;
    // Each faulted file counts once, tested in this order: missing, left as it was, decrypted by
    // chance, else rewritten. named keeps the last path, used only when a single file was faulted.
    for (const drill_copy& c : plan.copies) {
        if (c.kind == copy_kind::unchanged)
            continue;
        const guest_file* after = file_after(guest, c.path);
        const auto before = copy.sha256.find(c.path);
        // A file whose recorded digest after the run equals the copy's own was left alone.
        const bool same =
            after != nullptr && before != copy.sha256.end() && after->sha256 == before->second;
        const bool passed =
            std::find(passes.paths.begin(), passes.paths.end(), c.path) != passes.paths.end() &&
            after != nullptr &&
            shrunk_by_a_padding(size_in(copy, c.path), after->size,
                                trailer && c.path == "flash.bin");
        (after == nullptr ? missing : same ? left : passed ? decrypted : rewritten) += 1;
        named = terminal_text(c.path);
    }
    std::string did;
    const size_t faulted = left + rewritten + missing + decrypted;
    const bool damaged =
        std::any_of(plan.copies.begin(), plan.copies.end(),
                    [](const drill_copy& c) { return c.kind == copy_kind::damaged; });
    // A single damaged file that was rewritten was decrypted by the device, its damaged block
    // included. A drill with no faulted file, such as small_ramdisk or failing_check, reads
    // "decrypted the package". For another_key with 20 files, 19 left and 1 decrypted, it reads
    // "left 19 of the 20 files as they were, 1 passed …".
    if (faulted == 1 && damaged && rewritten == 1)
        did = "decrypted " + named + ", its damaged block too";
    else if (faulted == 1 && decrypted == 1)
        did = chance_text(plan, passes);
    else if (faulted == 1)
        did = (left == 1        ? "left "
               : rewritten == 1 ? "rewrote "
                                : "lost ") +
              named + (left == 1 ? " as it was" : "");
    else if (faulted > 1)
        did = "left " + std::to_string(left) + " of the " + std::to_string(faulted) +
              " files as they were" + (decrypted == 0 ? "" : ", " + chance_text(plan, passes)) +
              (rewritten == 0 ? "" : ", rewrote " + std::to_string(rewritten)) +
              (missing == 0 ? "" : ", lost " + std::to_string(missing));
    else
        did = "decrypted the package";
    const auto err = guest.streams.find("stderr");
    // A run with no standard error stream counts 0 lines.
    const size_t errors = err == guest.streams.end() ? 0 : stream_lines(err->second).size();
    did += "; " + std::to_string(errors) + (errors == 1 ? " line" : " lines") +
           " on standard error; exit status " +
           (guest.run.count("status") != 0 ? guest.run.at("status") : std::string("unknown"));
    // In a hand-over drill, each standard error line naming the check script is quoted, showing
    // how its execution was refused.
    if (run.handover && err != guest.streams.end())
        for (const std::string& line : stream_lines(err->second))
            if (line.find(handover_script) != std::string::npos)
                did += " (" + terminal_text(line) + ")";
    // With the remount made to fail, the RAM disk's size after the run is reported.
    if (!run.remount)
        did += "; RAM disk " +
               (guest.run.count("ramdisk_after_kib") != 0 ? guest.run.at("ramdisk_after_kib")
                                                          : std::string("unknown")) +
               " KiB after the run";
    return did;
}

drill_outcome judge_one(const sealed_tree& tree, const std::string& dir, const drill_plan& plan,
                        const drill_run& run, const drill_section* section,
                        const judge_options& main, int* failed) {
    drill_outcome outcome{plan.name, plan.fault, "", false, {}, {}, {}};
    if (section == nullptr) {
        // A missing section is a problem of the drill, not a failure of the judge: the outcome is
        // returned and judging goes on.
        outcome.device_did = "nothing: the guest never began it";
        outcome.problems.push_back("the guest recorded no DRILL " + plan.name);
        return outcome;
    }
    sealed_tree copy = tree;
    // The drill's files are laid over a copy, so the package's tree stays as it was for the next
    // drill; when lay_over fails it has already reported, and -1 stops judge_drills.
    if (lay_over(dir + "/" + plan.name, &copy) != 0) {
        *failed = -1;
        return outcome;
    }
    const guest_report& guest = section->records;
    // The options come before the chance passes, which add to their plain_digests and
    // not_plaintext; the passes come before the prediction, whose decryptor lets the passed nodes
    // decrypt.
    judge_options options = drill_options(main, plan, run);
    const chance_passes passes = find_chance_passes(tree, copy, guest, plan, &options);
    walk::predicted_run predicted;
    const std::string unpredicted = predict_from_walk_rules(
        copy, guest, main.trailer, drill_decryptor(copy, plan, passes.nodes), &predicted);
    const verdict result = judge_run(guest, copy, predicted, options);
    outcome.problems = result.problems;
    outcome.files = result.failed_files;
    const size_t passed = passes.paths.size();
    // One chance pass is expected now and then; with more than one, the counts go to
    // looks_like_another_key, and when it rejects them the passed files are reported as failing.
    if (plan.name == "another_key" && passed > 1 &&
        !looks_like_another_key(passes.faulted, passes.faulted - passed)) {
        outcome.problems.push_back(
            std::to_string(passed) + " of the " + std::to_string(passes.faulted) +
            " files shrank by a padding's length, more than another key leaves by chance: " +
            chance_text(plan, passes));
        outcome.files.insert(outcome.files.end(), passes.paths.begin(), passes.paths.end());
    }
    // A prediction that could not be made is a problem only when guest.listed is set.
    if (!unpredicted.empty() && guest.listed)
        outcome.problems.push_back("the walk rules' run of the drill's copy is not known: " +
                                   terminal_text(unpredicted));
    if (!section->ended)
        outcome.problems.push_back("the guest recorded no DRILLED " + plan.name +
                                   ": the drill's run did not end");
    // Chance paths may already be among judge_run's failed files, so the list is sorted and
    // duplicates dropped.
    std::sort(outcome.files.begin(), outcome.files.end());
    outcome.files.erase(std::unique(outcome.files.begin(), outcome.files.end()),
                        outcome.files.end());
    outcome.device_did = device_did(guest, copy, plan, run, passes, main.trailer);
    if (passed != 0)
        outcome.notes.push_back(chance_text(plan, passes));
    // The drill passes only with no problems; chance passes count as notes, not problems.
    outcome.safe = outcome.problems.empty();
    return outcome;
}
} // namespace

int judge_drills(const sealed_tree& tree, const std::string& dir,
                 const std::vector<drill_plan>& plans, const std::vector<drill_run>& runs,
                 const std::vector<drill_section>& sections, const judge_options& options,
                 std::vector<drill_outcome>* outcomes) {
    for (const drill_run& run : runs) {
        // Left-out plans never match, so a conf line naming a drill this package cannot carry
        // stops judging.
        const auto plan = std::find_if(plans.begin(), plans.end(), [&](const drill_plan& p) {
            return p.name == run.name && p.left_out.empty();
        });
        if (plan == plans.end())
            return report_failure(dir + "/drills.conf", "names a drill this package has none of: " +
                                                            terminal_text(run.name));
        // The first section of that name is used.
        const auto section =
            std::find_if(sections.begin(), sections.end(),
                         [&](const drill_section& s) { return s.name == run.name; });
        int failed = 0;
        outcomes->push_back(judge_one(tree, dir, *plan, run,
                                      section == sections.end() ? nullptr : &*section, options,
                                      &failed));
        // Only a failure of lay_over stops the loop; a drill with problems still adds its outcome.
        if (failed != 0)
            return -1;
    }
    return 0;
}
