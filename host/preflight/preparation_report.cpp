/*
 * Turns the guest's records of unseal's preparation into a preparation_verdict. The verdict holds
 * lines for the userland's room, each --start-services start and each preparation command, in the
 * order of the run. It holds warnings for programs the userland lacks, and problems for incomplete
 * records, commands that hung, a /bin/sh that fails, a RAM disk left small after a remount, or a
 * run that did not try every command. judge_preparation reads the guest_report's started,
 * preparations and prepared_fields, and finds each command's text in the stream "prep-<index>".
 * Missing programs are gathered while the commands are walked and become warnings only afterwards,
 * one per program in first-seen order. print_preparation prints the lines and warnings and leaves
 * the problems to the caller's verdict.
 */
#include "preparation_report.hpp"

#include "host/common/path_text.hpp"
#include "package/package.hpp"

#include <map>
#include <sstream>

namespace {
// The named field's value, or an empty string when the record lacks it, so a missing field reads
// the same as an empty one.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

// The guest's stream of that name (a command's text, such as "prep-3"), or empty when the guest
// sent none.
std::string stream(const guest_report& guest, const std::string& name) {
    const auto found = guest.streams.find(name);
    return found == guest.streams.end() ? "" : found->second;
}

// Hundredths of a second as seconds with two decimals: 1234 gives "12.34 s" and 5 gives "0.05 s".
std::string seconds_text(uint64_t centis) {
    char text[32];
    snprintf(text, sizeof text, "%llu.%02llu s", static_cast<unsigned long long>(centis / 100),
             static_cast<unsigned long long>(centis % 100));
    return text;
}

// KiB as MiB to one decimal, with the exact KiB beside it: 1536 gives "1.5 MiB (1536 KiB)".
std::string mib_text(uint64_t kib) {
    char text[64];
    snprintf(text, sizeof text, "%.1f MiB (%llu KiB)", static_cast<double>(kib) / 1024,
             static_cast<unsigned long long>(kib));
    return text;
}

// Splits on any whitespace with no regard for quoting, so "a 'b c'" gives three words and the
// first word is taken as the program.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// What a command keeps from running once it is gone: the processes killall names, the service
// of an init script; none for another command.
std::vector<std::string> stopped_by(const std::vector<std::string>& words) {
    static const std::string init_dir = "/etc/init.d/";
    std::vector<std::string> names;
    if (words.empty())
        return names;
    const std::string& program = words[0];
    const size_t slash = program.rfind('/');
    // Only the program's base name is compared, so "killall" and "/usr/bin/killall" both match.
    if ((slash == std::string::npos ? program : program.substr(slash + 1)) == "killall") {
        // Every argument not starting with '-' is a process name: "killall -9 foo bar" gives foo
        // and bar.
        for (size_t i = 1; i < words.size(); ++i)
            if (words[i][0] != '-')
                names.push_back(words[i]);
    } else if (words[0].compare(0, init_dir.size(), init_dir) == 0) {
        // The service is the script's name after the prefix: "/etc/init.d/net stop" gives "net".
        names.push_back(words[0].substr(init_dir.size()));
    }
    return names;
}

// The commands of one program the userland lacks, and what they would have stopped.
struct missing_program {
    // Each command that named the program, in the order of the run.
    std::vector<std::string> commands;
    // What those commands would have stopped, gathered across all of them.
    std::vector<std::string> names;
};

void warn_of_missing(const std::vector<std::string>& order,
                     const std::map<std::string, missing_program>& missing,
                     preparation_verdict* verdict) {
    // order and missing are filled together in judge_preparation, so at() finds every name in
    // order.
    for (const std::string& program : order) {
        const missing_program& of = missing.at(program);
        std::string text = terminal_text(program) + " is not in the userland: ";
        // When the commands name nothing they would stop, the warning says they do nothing;
        // otherwise it names what keeps running, with "its" or "their" chosen by count.
        if (of.names.empty())
            text += terminal_text(listed(of.commands)) + " would do nothing";
        else
            text += terminal_text(listed(of.names)) + " would keep running while " +
                    (of.names.size() == 1 ? "its" : "their") + " files are rewritten";
        verdict->warnings.push_back(text);
    }
}

// The RAM disk must be the device's 2 GiB after the remount when it was smaller before.
void check_remount(const std::string& command, const std::map<std::string, std::string>& fields,
                   preparation_verdict* verdict) {
    uint64_t before = 0;
    uint64_t after = 0;
    // The record must carry both figures as numbers; a command whose record lacks either is left
    // as it is.
    if (!number_field(fields, "ramdisk_before_kib", &before) ||
        !number_field(fields, "ramdisk_after_kib", &after))
        return;
    // Appends to the line just pushed for this command, so this call must come after that line is
    // added.
    verdict->lines.back() +=
        "; RAM disk " + mib_text(before) + " before, " + mib_text(after) + " after";
    // A problem only when the disk started below staging::ramdisk_kib and did not end at exactly
    // that size; a disk already that large before the remount is not judged.
    if (before < staging::ramdisk_kib && after != staging::ramdisk_kib)
        verdict->problems.push_back("the RAM disk is " + mib_text(after) + " after " +
                                    terminal_text(command) + ", not 2 GiB (" + mib_text(before) +
                                    " before)");
}
} // namespace

preparation_verdict judge_preparation(const guest_report& guest) {
    preparation_verdict verdict;
    // A guest with no preparation record, no prepared record and no start yields an empty verdict,
    // and print_preparation then prints nothing.
    if (guest.preparations.empty() && !guest.prepared && guest.started.empty())
        return verdict;
    const auto& room = figure_fields(guest.measure, "userland");
    uint64_t used = 0, memory = 0, available = 0;
    // The userland's room is shown only when all three figures are numbers.
    if (number_field(room, "used_kib", &used) && number_field(room, "memory_kib", &memory) &&
        number_field(room, "available_kib", &available))
        verdict.lines.push_back("the userland: " + mib_text(used) + " in its tmpfs; the guest's " +
                                "memory " + mib_text(memory) + ", " + mib_text(available) +
                                " of it available before the run");
    // In the order of the run: the userland in place, the starts, the commands.
    for (const auto& fields : guest.started)
        verdict.lines.push_back("started (--start-services): " +
                                terminal_text(stream(guest, "start-" + field(fields, "index"))) +
                                ", exit status " + terminal_text(field(fields, "status")));
    // The hang limit in seconds as the guest gave it; when it is empty, the message says only "its
    // limit".
    const std::string limit = field(guest.prepared_fields, "limit");
    // Missing programs in the order they were first seen; the map alone would sort them by name.
    std::vector<std::string> missing_order;
    std::map<std::string, missing_program> missing;
    for (const auto& fields : guest.preparations) {
        const std::string index = field(fields, "index");
        const std::string command = stream(guest, "prep-" + index);
        const std::vector<std::string> words = words_of(command);
        const std::string found = field(fields, "found");
        uint64_t centis = 0;
        // A record without command text, without a yes or no in found, or without a number in
        // centis is reported and skipped, so none of its other checks run, the remount check
        // included.
        if (words.empty() || (found != "yes" && found != "no") ||
            !number_field(fields, "centis", &centis)) {
            verdict.problems.push_back("the guest's record of preparation command " +
                                       terminal_text(index) + " is incomplete");
            continue;
        }
        if (found == "no") {
            verdict.lines.push_back(terminal_text(command) + ": " + terminal_text(words[0]) +
                                    " is not in the userland");
            // count() comes before operator[] because operator[] creates the entry, so each
            // program is put in the order only once.
            if (missing.count(words[0]) == 0)
                missing_order.push_back(words[0]);
            missing_program& of = missing[words[0]];
            of.commands.push_back(command);
            for (const std::string& name : stopped_by(words))
                of.names.push_back(name);
        } else {
            verdict.lines.push_back(terminal_text(command) + ": exit status " +
                                    terminal_text(field(fields, "status")) + " after " +
                                    seconds_text(centis));
            // Only "1" marks a hang; the time shown is how long the guest let the command run.
            if (field(fields, "hung") == "1")
                verdict.problems.push_back(
                    terminal_text(command) + " did not return within " +
                    (limit.empty() ? std::string("its limit") : terminal_text(limit) + " s") +
                    ": stopped after " + seconds_text(centis) +
                    "; unseal waits for it before it decrypts anything");
        }
        check_remount(command, fields, &verdict);
    }
    if (field(guest.prepared_fields, "shell") == "failed")
        verdict.problems.push_back("the userland's /bin/sh does not run: every command unseal "
                                   "gives it, and the hand-over to check && patch, would fail");
    // Runs after every command has been seen, so each program's warning covers all of its
    // commands.
    warn_of_missing(missing_order, missing, &verdict);
    uint64_t count = 0;
    // The count the guest meant to try must equal the number of records received; a missing
    // prepared record or count is reported as the same problem.
    if (!guest.prepared || !number_field(guest.prepared_fields, "count", &count) ||
        count != guest.preparations.size())
        verdict.problems.push_back("the guest did not try every preparation command (" +
                                   std::to_string(guest.preparations.size()) + " recorded)");
    return verdict;
}

void print_preparation(FILE* out, const preparation_verdict& verdict) {
    // Prints nothing when there are neither lines nor warnings; the warnings heading appears only
    // when there are warnings.
    if (verdict.lines.empty() && verdict.warnings.empty())
        return;
    fprintf(out, "--- unseal's preparation, each command tried once in the userland before the "
                 "run:\n");
    for (const std::string& line : verdict.lines)
        fprintf(out, "%s\n", line.c_str());
    if (verdict.warnings.empty())
        return;
    fprintf(out, "--- warnings:\n");
    for (const std::string& line : verdict.warnings)
        fprintf(out, "%s\n", line.c_str());
}
