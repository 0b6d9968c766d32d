#include "drill_judging.hpp"

#include "walk_prediction.hpp"

#include "host/common/file_io.hpp"
#include "host/common/path_text.hpp"
#include "host/common/report.hpp"
#include "package/package.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace {
const char handover_script[] = "/mnt/ramdisk/setup/check";
constexpr int refused_script_status = 126; // the shell's, for a file it may not execute

// The record a console line carries under token, without its CR; "" for none.
std::string record_of(std::string line, const std::string& token) {
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::string marker = token + " ";
    return line.compare(0, marker.size(), marker) == 0 ? line.substr(marker.size()) : "";
}

// The records a drill's run makes, as the main run makes them; any other ends its section.
bool is_drill_record(const std::string& tag) {
    for (const char* known : {"STAGED", "HEX", "RUN", "FILE", "LISTED"})
        if (tag == known)
            return true;
    return false;
}
} // namespace

void split_drill_sections(const std::string& console, const std::string& token, std::string* main,
                          std::vector<drill_section>* sections) {
    drill_section* open = nullptr;
    std::string text;
    const auto close = [&] {
        if (open != nullptr)
            open->records = parse_guest_console(text, token);
        open = nullptr;
        text.clear();
    };
    for (const std::string& line : stream_lines(console)) {
        const std::vector<std::string> words = record_words(record_of(line, token));
        const std::string tag = words.empty() ? "" : words[0];
        if (tag == "DRILL" && words.size() == 2) {
            close();
            sections->push_back({words[1], {}, false});
            open = &sections->back();
            continue;
        }
        if (tag == "DRILLED" && words.size() == 2 && open != nullptr && open->name == words[1]) {
            open->ended = true;
            close();
            continue;
        }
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
        bool understood = words.size() == 4;
        if (understood) {
            run.name = words[0];
            const std::string kib =
                words[1].rfind("ramdisk_kib=", 0) == 0 ? words[1].substr(12) : "";
            understood =
                (kib == "-" || (!kib.empty() && kib.size() < 12 &&
                                kib.find_first_not_of("0123456789") == std::string::npos)) &&
                (words[2] == "remount=yes" || words[2] == "remount=no") &&
                (words[3] == "handover=yes" || words[3] == "handover=no");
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
    sealed_tree over;
    if (read_sealed_tree(copies, true, &over) != 0)
        return -1;
    const std::vector<std::pair<std::string, int>> names =
        walk::names_below(tree->staged, tree->staged.ramdisk);
    for (const auto& [path, over_id] : walk::names_below(over.staged, over.staged.ramdisk)) {
        const walk::node& replacement = over.staged.nodes[over_id];
        if (replacement.type != walk::kind::regular)
            continue;
        const auto found = std::find_if(names.begin(), names.end(),
                                        [&](const auto& name) { return name.first == path; });
        if (found == names.end() || tree->staged.nodes[found->second].type != walk::kind::regular)
            return report_failure(copies + "/" + path, "replaces no regular file of the package");
        walk::node& n = tree->staged.nodes[found->second];
        n.size = replacement.size;
        n.source = replacement.source;
        for (const auto& [other, id] : names)
            if (id == found->second)
                tree->sha256[other] = over.sha256[path];
    }
    return 0;
}

// What the device's key makes of each file of the copy: a copy the fault went into fails the
// padding check (a length of no whole blocks, or a last block that no longer ends in a padding),
// save the damaged block's, whose last two blocks are untouched; every other file decrypts.
walk::decryptor drill_decryptor(const sealed_tree& tree, const drill_plan& plan) {
    std::map<int, bool> faulted; // node: decrypts all the same
    for (const drill_copy& copy : plan.copies) {
        if (copy.kind == copy_kind::unchanged)
            continue;
        for (const auto& [path, id] : walk::names_below(tree.staged, tree.staged.ramdisk))
            if (path == copy.path)
                faulted[id] = copy.kind == copy_kind::damaged;
    }
    return [faulted](int node, long long length) {
        walk::decryption d;
        const auto found = faulted.find(node);
        d.ok = found == faulted.end() || found->second;
        if (!d.ok)
            d.reason = length % sealed_file::cipher_block != 0 ? "wrong final block length"
                                                               : "bad decrypt";
        return d;
    };
}

// Why the device may yet rewrite a file it cannot decrypt: a chance, and what it then makes.
std::string rewritten_why(const drill_plan& plan) {
    if (plan.name == "another_key")
        return " (under another key about 1 file in 256 passes the padding check by chance: the "
               "device then rewrites it into garbage, which the device would install)";
    if (plan.name == "cut_by_a_block")
        return " (the block now last decrypted to plaintext that passed the padding check: the "
               "device rewrote the file into its plaintext cut short, with no error)";
    return " (the device rewrote a file it could not decrypt)";
}

judge_options drill_options(const judge_options& main, const drill_plan& plan,
                            const drill_run& run) {
    judge_options options = main;
    options.drill = true;
    options.expected_status = run.handover ? refused_script_status : 0;
    options.remount = run.remount;
    options.ramdisk_kib = run.ramdisk_kib;
    options.handover_line = run.handover ? handover_script : "";
    options.rewritten_why = rewritten_why(plan);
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

// What the device did, from its records: the faulted files, the status, the RAM disk.
std::string device_did(const guest_report& guest, const sealed_tree& copy, const drill_plan& plan,
                       const drill_run& run) {
    if (!guest.ran)
        return "no run of unseal recorded";
    size_t left = 0, rewritten = 0, missing = 0;
    std::string named;
    for (const drill_copy& c : plan.copies) {
        if (c.kind == copy_kind::unchanged)
            continue;
        const guest_file* after = file_after(guest, c.path);
        const auto before = copy.sha256.find(c.path);
        const bool same =
            after != nullptr && before != copy.sha256.end() && after->sha256 == before->second;
        (after == nullptr ? missing : same ? left : rewritten) += 1;
        named = terminal_text(c.path);
    }
    std::string did;
    const size_t faulted = left + rewritten + missing;
    const bool damaged =
        std::any_of(plan.copies.begin(), plan.copies.end(),
                    [](const drill_copy& c) { return c.kind == copy_kind::damaged; });
    if (faulted == 1 && damaged && rewritten == 1)
        did = "decrypted " + named + ", its damaged block too";
    else if (faulted == 1)
        did = (left == 1        ? "left "
               : rewritten == 1 ? "rewrote "
                                : "lost ") +
              named + (left == 1 ? " as it was" : "");
    else if (faulted > 1)
        did = "left " + std::to_string(left) + " of the " + std::to_string(faulted) +
              " files as they were" +
              (rewritten == 0 ? "" : ", rewrote " + std::to_string(rewritten)) +
              (missing == 0 ? "" : ", lost " + std::to_string(missing));
    else
        did = "decrypted the package";
    const auto err = guest.streams.find("stderr");
    const size_t errors = err == guest.streams.end() ? 0 : stream_lines(err->second).size();
    did += "; " + std::to_string(errors) + (errors == 1 ? " line" : " lines") +
           " on standard error; exit status " +
           (guest.run.count("status") != 0 ? guest.run.at("status") : std::string("unknown"));
    if (run.handover && err != guest.streams.end())
        for (const std::string& line : stream_lines(err->second))
            if (line.find(handover_script) != std::string::npos)
                did += " (" + terminal_text(line) + ")";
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
    drill_outcome outcome{plan.name, plan.fault, "", false, {}, {}};
    if (section == nullptr) {
        outcome.device_did = "nothing: the guest never began it";
        outcome.problems.push_back("the guest recorded no DRILL " + plan.name);
        return outcome;
    }
    sealed_tree copy = tree;
    if (lay_over(dir + "/" + plan.name, &copy) != 0) {
        *failed = -1;
        return outcome;
    }
    const guest_report& guest = section->records;
    walk::predicted_run predicted;
    const std::string unpredicted =
        predict_from_walk_rules(copy, guest, main.trailer, drill_decryptor(copy, plan), &predicted);
    const verdict result = judge_run(guest, copy, predicted, drill_options(main, plan, run));
    outcome.problems = result.problems;
    if (!unpredicted.empty() && guest.listed)
        outcome.problems.push_back("the walk rules' run of the drill's copy is not known: " +
                                   terminal_text(unpredicted));
    if (!section->ended)
        outcome.problems.push_back("the guest recorded no DRILLED " + plan.name +
                                   ": the drill's run did not end");
    outcome.files = result.failed_files;
    outcome.device_did = device_did(guest, copy, plan, run);
    outcome.safe = outcome.problems.empty();
    return outcome;
}
} // namespace

int judge_drills(const sealed_tree& tree, const std::string& dir,
                 const std::vector<drill_plan>& plans, const std::vector<drill_run>& runs,
                 const std::vector<drill_section>& sections, const judge_options& options,
                 std::vector<drill_outcome>* outcomes) {
    for (const drill_run& run : runs) {
        const auto plan = std::find_if(plans.begin(), plans.end(), [&](const drill_plan& p) {
            return p.name == run.name && p.left_out.empty();
        });
        if (plan == plans.end())
            return report_failure(dir + "/drills.conf", "names a drill this package has none of: " +
                                                            terminal_text(run.name));
        const auto section =
            std::find_if(sections.begin(), sections.end(),
                         [&](const drill_section& s) { return s.name == run.name; });
        int failed = 0;
        outcomes->push_back(judge_one(tree, dir, *plan, run,
                                      section == sections.end() ? nullptr : &*section, options,
                                      &failed));
        if (failed != 0)
            return -1;
    }
    return 0;
}
