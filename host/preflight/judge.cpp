#include "judge.hpp"

#include "host/common/another_key.hpp"
#include "host/common/path_text.hpp"
#include "package/package.hpp"

#include <algorithm>
#include <set>

namespace {
const std::string setup_prefix = "setup/";

bool is_clear_file(const std::string& path) {
    return staging::is_excluded(("/mnt/ramdisk/" + path).c_str());
}

// Each kind of entry as the guest lists it (find -type's letter) and as a problem names it.
struct kind_name {
    walk::kind kind;
    char letter;
    const char* text;
};
constexpr kind_name kind_names[] = {
    {walk::kind::directory, 'd', "a directory"},
    {walk::kind::regular, 'f', "a regular file"},
    {walk::kind::symlink, 'l', "a symbolic link"},
    {walk::kind::fifo, 'p', "a FIFO"},
    {walk::kind::character_device, 'c', "a character device"},
    {walk::kind::block_device, 'b', "a block device"},
    {walk::kind::socket, 's', "a socket"},
};

// The kind of an entry the guest lists beside its regular files, which come as FILE records.
bool kind_of_letter(char letter, walk::kind* type) {
    for (const kind_name& name : kind_names)
        if (name.letter == letter && name.kind != walk::kind::regular) {
            *type = name.kind;
            return true;
        }
    return false;
}

std::string kind_text(walk::kind type) {
    for (const kind_name& name : kind_names)
        if (name.kind == type)
            return name.text;
    return "an entry";
}

// The line that says why the walk leaves a file as it is: one about the file itself, or else
// about the nearest directory above it that the walk refused (a path too long through a link).
std::string line_about(const walk::predicted_run& run, const std::map<std::string, int>& node_of,
                       std::string path, int id) {
    for (;;) {
        const auto line = run.line_about.find(id);
        if (line != run.line_about.end())
            return run.lines[line->second];
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return "";
        path.erase(slash);
        const auto above = node_of.find(path);
        if (above == node_of.end())
            return "";
        id = above->second;
    }
}

// The regular files the run leaves as they are, each with the rule's line that says why (""
// when its walk never reaches the file and no line names it).
std::map<std::string, std::string> files_kept(const std::vector<std::pair<std::string, int>>& names,
                                              const walk::tree& tree,
                                              const walk::predicted_run& run) {
    const std::map<std::string, int> node_of(names.begin(), names.end());
    std::map<std::string, std::string> kept;
    for (const auto& [path, id] : names)
        if (tree.nodes[id].type == walk::kind::regular && run.decrypted.count(id) == 0)
            kept[path] = line_about(run, node_of, path, id);
    return kept;
}

} // namespace

bool shrunk_by_a_padding(uint64_t size, uint64_t after, bool trailer) {
    const uint64_t least = trailer ? 9 : 1, most = trailer ? 24 : 16;
    return after < size && size - after >= least && size - after <= most;
}

namespace {
struct after_entry {
    walk::kind type;
    std::string link_text;
    const guest_file* file; // a regular file's record
};

struct judging {
    const guest_report& guest;
    const sealed_tree& sealed;
    const walk::predicted_run& predicted;
    const judge_options& options;
    const std::vector<std::pair<std::string, int>>& names; // the sealed tree's, by name
    const std::map<std::string, std::string>& kept;        // as files_kept gives them
    verdict result;
    std::set<std::string> not_decrypted; // sealed files found missing or still encrypted
    std::set<std::string> failed_files;  // every file with a problem

    // The sealed file's digest before the run.
    const std::string& sha256_of(const std::string& path) const {
        static const std::string none;
        const auto found = sealed.sha256.find(path);
        return found == sealed.sha256.end() ? none : found->second;
    }

    void problem(const std::string& text) { result.problems.push_back(text); }
    // A fixed text reaches the binary whole: the string overload's inlined copy of a literal
    // splits it in pieces that read as misspelt words (lintian's check).
    [[gnu::noinline]] void problem(const char* text) { result.problems.emplace_back(text); }
    void begin(const char* check) {
        result.checks_begun.push_back({result.problems.size(), check});
    }
    void file_problem(const std::string& path, const std::string& what) {
        failed_files.insert(path);
        result.problem_file[result.problems.size()] = path;
        problem(terminal_text(path) + ": " + what);
    }
    std::string limit_text() const {
        return std::to_string(options.limit_seconds) + " s (--timeout)";
    }
    // The guest gives unseal part of the boot's limit, so that a run that hangs is still listed.
    std::string unseal_limit_text() const {
        uint64_t seconds = 0;
        if (!number_field(guest.run, "limit", &seconds) || seconds == options.limit_seconds)
            return limit_text();
        return std::to_string(seconds) + " s, its part of the " + limit_text();
    }

    // The guest's own words, one line: what its tool said of a failed step.
    std::string stream_text(const std::string& name) const {
        const auto found = guest.streams.find(name);
        std::string text;
        if (found != guest.streams.end())
            for (const std::string& line : stream_lines(found->second))
                text += (text.empty() ? "" : " ") + line;
        return terminal_text(text);
    }

    // The package, or with --rootfs the device's userland or its unseal, not made ready: the
    // guest runs nothing.
    bool staging_failed() const {
        for (const std::string& word : guest.staged)
            if (word == "failed" || word == "no_userland" || word == "no_unseal")
                return true;
        return false;
    }

    void check_staging() {
        begin(run_check::staging);
        for (const std::string& word : guest.staged) {
            const std::string said = stream_text(word == "failed" ? "staging" : "userland");
            const std::string cause = said.empty() ? std::string() : ": " + said;
            if (word == "failed")
                problem("the package could not be unpacked onto the guest's RAM disk" + cause);
            else if (word == "no_userland")
                problem("the device's userland could not be put in place in the guest" + cause);
            else if (word == "no_unseal")
                problem("the device's userland holds no /usr/sbin/unseal to run");
        }
    }

    void check_run() {
        check_staging();
        for (const std::string& word : guest.staged)
            if (word == "launchers_not_started")
                problem("the guest's stand-ins of the device's launchers did not start");
        uint64_t status = 0, hung = 0, after = 0;
        begin(run_check::exit_status);
        if (number_field(guest.run, "hung", &hung) && hung != 0)
            problem("unseal did not finish within " + unseal_limit_text());
        if (!number_field(guest.run, "status", &status))
            problem("the guest gave no exit status of unseal");
        else if (status != options.expected_status)
            problem("unseal exited with status " + std::to_string(status) +
                    (options.expected_status == 0
                         ? ""
                         : ", not " + std::to_string(options.expected_status)));
        begin(run_check::ramdisk);
        if (!number_field(guest.run, "ramdisk_after_kib", &after))
            problem("the guest gave no size of the RAM disk after the run");
        else if (!options.remount)
            check_ramdisk_kept(after);
        else if (after != staging::ramdisk_kib)
            problem("the RAM disk was not remounted to " + std::to_string(staging::ramdisk_gib) +
                    " GiB (" + std::to_string(after) + " KiB after the run)");
    }

    // A remount made to fail leaves the RAM disk as the guest made it.
    void check_ramdisk_kept(uint64_t after) {
        uint64_t before = 0;
        const bool known = number_field(guest.run, "ramdisk_before_kib", &before);
        const uint64_t made = options.ramdisk_kib != 0 ? options.ramdisk_kib : before;
        if (known && before == made && after == made)
            return;
        problem("the RAM disk, made of " + std::to_string(made) +
                " KiB with its remount to fail, was " +
                (known ? std::to_string(before) + " KiB" : "of no size given") +
                " before the run and " + std::to_string(after) + " KiB after it");
    }

    // Decrypted, a file is its ciphertext less a padding of 1-16 bytes (and the trailer).
    void check_shrink(const std::string& path, uint64_t size, uint64_t after) {
        const bool trailer = path == "flash.bin" && options.trailer;
        const uint64_t least = trailer ? 9 : 1, most = trailer ? 24 : 16;
        if (!shrunk_by_a_padding(size, after, trailer))
            file_problem(path, std::to_string(size) + " bytes before the run and " +
                                   std::to_string(after) + " after, not " + std::to_string(least) +
                                   "-" + std::to_string(most) + " fewer");
    }

    // A regular file of the package after the run: decrypted into its plaintext, or, for a
    // clear file, as it was. A file the walk rules leave as it is fails too: the rule explains
    // why the device leaves it encrypted, it does not excuse it.
    void check_file(const std::string& path, const walk::node& entry, const guest_file* after) {
        ++result.files_checked;
        if (after == nullptr) {
            not_decrypted.insert(path);
            return file_problem(path, "missing after the run");
        }
        const auto rule = kept.find(path);
        const std::string& sealed_sha256 = sha256_of(path);
        if (is_clear_file(path) || rule != kept.end()) {
            if (after->sha256 != sealed_sha256)
                return file_problem(path, is_clear_file(path)
                                              ? "a clear file was changed"
                                              : "changed, though unseal leaves it as it is" +
                                                    options.rewritten_why);
            if (is_clear_file(path) || options.drill)
                return;
            not_decrypted.insert(path);
            return file_problem(path, "left as it was: " + rule_text(rule->second));
        }
        if (after->sha256 == sealed_sha256) {
            not_decrypted.insert(path);
            return file_problem(path, "still encrypted");
        }
        if (options.plain_root.empty() || options.not_plaintext.count(path) != 0)
            return check_shrink(path, static_cast<uint64_t>(entry.size), after->size);
        const auto plain = options.plain_digests.find(path);
        if (plain == options.plain_digests.end())
            file_problem(path, "not in " + terminal_text(options.plain_root));
        else if (plain->second != after->sha256)
            file_problem(path,
                         "differs from its plaintext in " + terminal_text(options.plain_root));
    }

    static std::string rule_text(const std::string& line) {
        return line.empty() ? "unseal's walk never reaches it"
                            : "unseal does not decrypt it (" + terminal_text(line) + ")";
    }

    // An entry other than a regular file after the run: the same type, a link the same text.
    void check_entry(const std::string& path, const walk::node& entry, const after_entry* after) {
        if (after == nullptr)
            return file_problem(path, kind_text(entry.type) + " before the run, missing after it");
        if (after->type != entry.type)
            return file_problem(path, kind_text(entry.type) + " before the run, " +
                                          kind_text(after->type) + " after it");
        if (entry.type == walk::kind::symlink && after->link_text != entry.link_text)
            file_problem(path, "a link to " + terminal_text(entry.link_text) +
                                   " before the run, to " + terminal_text(after->link_text) +
                                   " after it");
    }

    // Only flash.bin and setup/ are unseal's: anything beside them stays as it was.
    static bool in_package(const std::string& path) {
        return path == "flash.bin" || path == "setup" || path.rfind(setup_prefix, 0) == 0;
    }

    void check_files() {
        begin(run_check::listing);
        const std::map<std::string, after_entry> after = entries_after_run();
        std::set<std::string> known;
        for (const auto& [path, id] : names) {
            const walk::node& entry = sealed.staged.nodes[id];
            known.insert(path);
            if (!in_package(path)) {
                if (path.find('/') == std::string::npos)
                    file_problem(path, "not flash.bin or setup/: unseal never decrypts it");
                continue;
            }
            result.files_judged.insert(path);
            const auto found = after.find(path);
            const after_entry* now = found == after.end() ? nullptr : &found->second;
            if (entry.type != walk::kind::regular)
                check_entry(path, entry, now);
            else if (now != nullptr && now->type != walk::kind::regular)
                check_entry(path, entry, now);
            else
                check_file(path, entry, now == nullptr ? nullptr : now->file);
        }
        for (const auto& [path, entry] : after)
            if (known.count(path) == 0)
                file_problem(path, "appeared during the run");
    }

    // What the guest listed after the run: its regular files, and every other entry.
    std::map<std::string, after_entry> entries_after_run() {
        std::map<std::string, after_entry> after;
        for (const guest_file& file : guest.files)
            if (file.group == "ramdisk")
                after[file.path] = {walk::kind::regular, "", &file};
        const auto listed = guest.streams.find("entries");
        if (listed == guest.streams.end())
            return after;
        std::vector<std::string> fields;
        size_t start = 0;
        const std::string& bytes = listed->second;
        for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            fields.push_back(bytes.substr(start, end - start));
        for (size_t i = 0; i + 1 < fields.size(); i += 2) {
            walk::kind type;
            if (fields[i].size() != 1 || !kind_of_letter(fields[i][0], &type)) {
                problem("the guest's listing of the entries is not understood");
                return after;
            }
            std::string path = fields[i + 1];
            if (path.rfind("./", 0) == 0)
                path.erase(0, 2);
            after_entry entry{type, "", nullptr};
            if (type == walk::kind::symlink && i + 2 < fields.size())
                entry.link_text = fields[++i + 1];
            if (path != ".")
                after[path] = entry;
        }
        return after;
    }

    void check_scripts() {
        if (options.drill)
            return; // a drill's run records no script's verdict
        for (const char* name : {"check", "patch"}) {
            const std::string path = setup_prefix + name;
            // Ciphertext is no script: its verdict would say nothing.
            if (not_decrypted.count(path) != 0 || kept.count(path) != 0)
                continue;
            begin(std::string(name) == "check" ? run_check::check_script : run_check::patch_script);
            const auto found = guest.scripts.find(name);
            const std::string verdict = found == guest.scripts.end() ? "" : found->second;
            if (verdict == "ok")
                continue;
            if (verdict == "missing") {
                problem(path + ": missing: the hand-over to check && patch would fail");
            } else if (verdict == "no_interpreter") {
                problem(path + ": " + stream_text(std::string("interpreter-") + name) +
                        ", which its first line names, is missing on the device: the hand-over "
                        "to check && patch would fail");
            } else if (verdict == "refused") {
                problem(path + ": the device's BusyBox sh refuses it: " +
                        stream_text(std::string("syntax-") + name));
            } else {
                problem(path + ": not checked");
            }
        }
    }

    // The lines the rules give instead of line i, where the device's own files decide ("" for no
    // line at all); none where the line is certain.
    const std::vector<std::string>& others_of(size_t i) const {
        static const std::vector<std::string> none;
        const auto found = predicted.or_else.find(i);
        return found == predicted.or_else.end() ? none : found->second;
    }

    // unseal's lines against the rules': each expected line taken once from what it printed,
    // a line with alternatives after the lines that have none.
    void check_lines() {
        begin(run_check::output);
        const auto out = guest.streams.find("stdout");
        std::map<std::string, int> printed;
        if (out != guest.streams.end())
            for (const std::string& line : stream_lines(out->second))
                ++printed[line];
        std::vector<std::string> missing;
        auto take = [&](const std::string& line) {
            const auto found = printed.find(line);
            if (found == printed.end() || found->second == 0)
                return false;
            --found->second;
            result.notes.push_back("as the walk rules say for this tree: " + terminal_text(line));
            return true;
        };
        for (size_t i = 0; i < predicted.lines.size(); ++i) {
            const std::string& line = predicted.lines[i];
            if (others_of(i).empty() && !line.empty() && !take(line))
                missing.push_back(line);
        }
        for (size_t i = 0; i < predicted.lines.size(); ++i) {
            if (others_of(i).empty())
                continue;
            std::vector<std::string> options = others_of(i);
            options.insert(options.begin(), predicted.lines[i]);
            bool taken = false;
            for (const std::string& option : options)
                taken = taken || (!option.empty() && take(option));
            for (const std::string& option : options)
                taken = taken || option.empty();
            if (!taken)
                missing.push_back(predicted.lines[i]);
        }
        for (const auto& [line, count] : printed)
            for (int i = 0; i < count; ++i)
                problem("unseal reported: " + terminal_text(line));
        for (const std::string& line : missing)
            problem("unseal did not report: " + terminal_text(line));
        begin(run_check::errors);
        const auto err = guest.streams.find("stderr");
        if (options.drill)
            return check_drill_errors(err == guest.streams.end() ? "" : err->second);
        const size_t errors = err == guest.streams.end() ? 0 : stream_lines(err->second).size();
        if (errors != 0)
            problem("unseal printed " + std::to_string(errors) +
                    (errors == 1 ? " line" : " lines") + " of the crypto library's errors");
    }

    // A drill's standard error: one library's line for each file the rules leave, the hand-over's
    // shell's line, nothing else.
    void check_drill_errors(const std::string& err) {
        std::vector<std::string> lines = stream_lines(err);
        const auto take = [&](const std::string& words) {
            const auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(words) != std::string::npos;
            });
            if (found == lines.end())
                return false;
            lines.erase(found);
            return true;
        };
        std::map<std::string, int> missing;
        for (const std::string& reason : predicted.library_reasons)
            if (!take(reason))
                ++missing[reason];
        for (const auto& [reason, count] : missing)
            problem("unseal printed " + std::to_string(count) + " fewer of the library's '" +
                    reason + "' lines than the files the walk rules leave as they are");
        if (!options.handover_line.empty() && !take(options.handover_line))
            problem("the hand-over's shell printed no line about " +
                    terminal_text(options.handover_line));
        for (const std::string& line : lines)
            problem("unseal printed on standard error: " + terminal_text(line));
    }

    void give_hints() {
        uint64_t hung = 0;
        if (number_field(guest.run, "hung", &hung) && hung != 0)
            return; // the files were left as they were by a run that was stopped
        size_t sealed_files = 0, encrypted = 0;
        for (const auto& [path, id] : names) {
            if (sealed.staged.nodes[id].type != walk::kind::regular || is_clear_file(path) ||
                kept.count(path) != 0)
                continue;
            ++sealed_files;
            encrypted += not_decrypted.count(path);
        }
        if (looks_like_another_key(sealed_files, encrypted)) {
            const std::string how_many =
                encrypted == sealed_files
                    ? "every sealed file is still encrypted"
                    : std::to_string(encrypted) + " of the " + std::to_string(sealed_files) +
                          " sealed files are still encrypted, and the others no more than "
                          "another key leaves with a valid padding by chance";
            result.hints.push_back(
                how_many +
                ": the package was most likely sealed with another key than the one the device "
                "build carries (seal --verify with the device's tables, unseal-keytables "
                "--fingerprint-of on the binary)");
        } else if (failed_files.size() == 1 && failed_files.count("flash.bin") != 0) {
            result.hints.push_back(
                options.trailer
                    ? "only flash.bin failed: it was most likely sealed with no trailer (seal "
                      "--no-trailer): give --no-trailer if the device has /usr/bin/verify_pkg"
                    : "only flash.bin failed: it was most likely sealed with the 8-byte trailer: "
                      "leave out --no-trailer if the device has no /usr/bin/verify_pkg");
        }
    }

    void judge() {
        const bool timed_out = guest_timed_out(options.qemu_status);
        begin(run_check::guest);
        if (!guest.ran && options.drill) {
            check_staging();
            if (!staging_failed())
                problem("the guest recorded no run of unseal on the drill's copy");
            return;
        }
        if (!guest.ran) {
            check_run_start(timed_out);
            return;
        }
        check_run();
        if (!guest.listed) {
            begin(run_check::guest);
            // The time-out is the cause: no file is named missing for want of the listing.
            problem(timed_out ? "the guest did not finish within " + limit_text() +
                                    ", listing the files after unseal's run"
                              : "the guest stopped while listing the files after unseal's run" +
                                    qemu_exit_text());
            return;
        }
        check_files();
        check_scripts();
        check_lines();
        begin(run_check::guest);
        if (!guest.done && !options.drill)
            problem(timed_out ? "the guest did not finish within " + limit_text() +
                                    ", timing the bare cipher"
                              : "the guest stopped before its end" + qemu_exit_text());
        if (!options.drill)
            give_hints();
    }

    std::string qemu_exit_text() const {
        return " (qemu exited with " + std::to_string(options.qemu_status) + ")";
    }

    // A guest that could not stage the package runs nothing and stops: that is the one cause.
    void check_run_start(bool timed_out) {
        check_staging();
        begin(run_check::guest);
        if (staging_failed() && guest.done)
            return;
        if (timed_out)
            problem("the guest did not finish within " + limit_text() +
                    (guest.booted ? ", before unseal's run ended" : ", before it booted"));
        else
            problem("the guest stopped before unseal's run ended" + qemu_exit_text());
    }
};
} // namespace

verdict judge_run(const guest_report& guest, const sealed_tree& sealed,
                  const walk::predicted_run& predicted, const judge_options& options) {
    const std::vector<std::pair<std::string, int>> names =
        walk::names_below(sealed.staged, sealed.staged.ramdisk);
    const std::map<std::string, std::string> kept = files_kept(names, sealed.staged, predicted);
    judging run{guest, sealed, predicted, options, names, kept, {}, {}, {}};
    run.judge();
    run.result.failed_files.assign(run.failed_files.begin(), run.failed_files.end());
    return run.result;
}
