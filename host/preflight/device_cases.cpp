/*
 * Judges the guest's report of device cases against their expectations and prints the verdicts.
 * judge_device_case finds the case's single run record and lets run_judging check the guest's
 * steps, the run's fields and each output stream; it then compares the files' SHA-256 digests.
 * print_device_cases calls it for every case, counts passes and failures, adds one failure for a
 * guest that did not finish, and ends with figure lines and a total. Fields that the checks need
 * but the record lacks are gathered into one "unrecorded" failure, placed first.
 */
#include "device_cases.hpp"

#include "speed_figures.hpp"

#include "host/common/path_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace {
using fields = std::map<std::string, std::string>;

// The separator is added only once text is nonempty: {"a","b"} with " " gives "a b", and an empty
// list gives "".
std::string joined(const std::vector<std::string>& words, const char* between) {
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : between) + word;
    return text;
}

// The guest's word for a step that went well.
const std::string done_step = "1";

// Holds references to the report, the case name, its expectations and its run record, so it must
// not outlive them. failures collects short tags in the order the checks run.
struct run_judging {
    const guest_report& guest;
    const std::string& name;
    const case_expectations& expected;
    const fields& run;
    std::vector<std::string> failures;
    std::vector<std::string> unrecorded; // fields the rules need that the record lacks

    // A missing key is remembered in unrecorded and yields null. The check that asked for it is
    // then skipped, so the gap is reported once as unrecorded rather than as a wrong value.
    const std::string* field(const std::string& key) {
        const auto found = run.find(key);
        if (found != run.end())
            return &found->second;
        unrecorded.push_back(key);
        return nullptr;
    }
    void fail(const std::string& what) { failures.push_back(what); }

    // The guest's own steps before unseal ran: the RAM disk, the package, the launchers.
    void check_steps() {
        // Each pair holds the record's key and the tag a failed step adds.
        const std::pair<const char*, const char*> steps[] = {
            {"mounted", "mount"}, {"staged", "staging"}, {"disk_copied", "disk_copy"}};
        for (const auto& [key, word] : steps) {
            // The disk copy is asked for only in cases read from disk, so its absence elsewhere is
            // not counted as unrecorded.
            if (std::string(key) == "disk_copied" && !expected.from_disk)
                continue;
            const std::string* value = field(key);
            if (value != nullptr && *value != done_step)
                fail(word);
        }
        const std::string* started = field("launchers_started");
        if (started != nullptr && *started != done_step)
            fail("not_started");
        // The services' and the record's files, copied beside unseal's output: without them a
        // stream would be judged as empty.
        const std::string* kept = field("outputs_kept");
        if (kept != nullptr && *kept != done_step)
            fail("outputs");
    }

    void check_run() {
        const std::string* hung = field("hung");
        const std::string* limit = field("limit");
        // hung fails the case only when it is "1". The tag carries the recorded limit, or "?"
        // without one: for example, a limit of 300 gives hung(300s).
        if (hung != nullptr && *hung == "1")
            fail("hung(" + (limit == nullptr ? std::string("?") : *limit) + "s)");
        const std::string* status = field("status");
        if (status != nullptr && *status != expected.want_status)
            fail("status(" + *status + ",want:" + expected.want_status + ")");
        // Both sizes are looked up here, so a missing one joins unrecorded even when the other
        // check does not need it.
        const std::string* kib = field("kib");
        const std::string* staged_kib = field("staged_kib");
        if (kib != nullptr && *kib != expected.want_kib)
            fail("ramdisk_kib(" + *kib + ",want:" + expected.want_kib + ")");
        // A RAM disk of the remount's size to begin with keeps its size through the remount.
        if (kib != nullptr && staged_kib != nullptr && *kib == *staged_kib &&
            expected.ramdisk_size != std::to_string(staging::ramdisk_gib) + "G")
            fail("not_remounted(" + *kib + ")");
        // Each path that must be gone needs a field "exists:PATH" equal to "0". For example, a
        // gone entry of /tmp/x asks for exists:/tmp/x.
        for (const std::string& path : expected.gone) {
            const std::string* exists = field("exists:" + path);
            if (exists != nullptr && *exists != "0")
                fail("not_gone(" + path + ")");
        }
    }

    // Streams are keyed "NAME/STREAM". A stream the guest did not report reads as empty.
    std::string stream(const std::string& which) const {
        const auto found = guest.streams.find(name + "/" + which);
        return found == guest.streams.end() ? std::string() : found->second;
    }

    // Replaces each @PID@ with the run's pid. The search resumes after the inserted text, so the
    // pid's own characters are never searched again. map::at throws for a file not in outputs, so
    // callers check first.
    std::string expectation(const std::string& file, const std::string& pid) const {
        std::string text = expected.outputs.at(file);
        const std::string marker = "@PID@";
        for (size_t at = text.find(marker); at != std::string::npos;
             at = text.find(marker, at + pid.size()))
            text.replace(at, marker.size(), pid);
        return text;
    }

    // Up to four checks run on each stream, each only if its file exists: the exact text, the same
    // lines in any order, each line present, and each line absent.
    void check_stream(const std::string& which, const std::string& pid) {
        const std::string got = stream(which);
        const auto wanted = [&](const char* kind) {
            return expected.outputs.count(which + kind) != 0;
        };
        if (wanted("") && expectation(which, pid) != got)
            fail(which);
        if (wanted(".sorted")) {
            // Both sides are split and sorted, so order is ignored but repeats still count: "a\na"
            // against "a" fails.
            std::vector<std::string> want_lines = stream_lines(expectation(which + ".sorted", pid));
            std::vector<std::string> got_lines = stream_lines(got);
            std::sort(want_lines.begin(), want_lines.end());
            std::sort(got_lines.begin(), got_lines.end());
            if (want_lines != got_lines)
                fail(which + ".sorted");
        }
        // A line holds no newline: found within the stream, it is found within one of its lines.
        if (wanted(".has"))
            for (const std::string& line : stream_lines(expectation(which + ".has", pid)))
                if (got.find(line) == std::string::npos)
                    fail(which + ".has[" + terminal_text(line) + "]");
        if (wanted(".lacks"))
            for (const std::string& line : stream_lines(expectation(which + ".lacks", pid)))
                if (got.find(line) != std::string::npos)
                    fail(which + ".lacks[" + terminal_text(line) + "]");
    }

    // The pid is looked up directly, not through field, so its absence is noted here. The streams
    // are then judged with an empty pid, which deletes every @PID@.
    void judge() {
        check_steps();
        check_run();
        const auto pid = run.find("pid");
        if (pid == run.end())
            unrecorded.push_back("pid");
        for (const char* which : case_streams)
            check_stream(which, pid == run.end() ? std::string() : pid->second);
        if (!unrecorded.empty())
            failures.insert(failures.begin(), "unrecorded(" + joined(unrecorded, ",") + ")");
    }
};

using digest_list = std::vector<std::pair<std::string, std::string>>; // path, SHA-256

// Written the way sha256sum writes a line: digest, two blanks, path.
std::string digest_line(const std::pair<std::string, std::string>& entry) {
    return entry.second + "  " + terminal_text(entry.first);
}

// The lines of the two lists that the other lacks, by path, the expected one first.
std::vector<std::string> digest_differences(const digest_list& want, const digest_list& got) {
    // set_difference needs both lists sorted: want comes from a map, and the caller sorts got.
    // Pairs differ when either the path or the digest differs, so a changed file yields both an
    // expected and a got line.
    std::vector<std::tuple<std::string, int, std::string>> lines;
    digest_list only;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(only));
    for (const auto& entry : only)
        lines.emplace_back(entry.first, 0, "expected: " + digest_line(entry));
    only.clear();
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(only));
    for (const auto& entry : only)
        lines.emplace_back(entry.first, 1, "got:      " + digest_line(entry));
    // Sorting the tuples by path, then by 0 or 1, puts the two lines of one path together, the
    // expected line first.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> texts;
    for (const auto& line : lines)
        texts.push_back(std::get<2>(line));
    return texts;
}

// What the guest printed and recorded of the case, line by line.
std::vector<std::string> output_lines(const guest_report& guest, const std::string& name) {
    std::vector<std::string> lines;
    const std::string prefix = name + "/";
    // The prefix ends in "/", so a case named "a" does not take the streams of a case "ab".
    for (const auto& [stream, bytes] : guest.streams)
        if (stream.compare(0, prefix.size(), prefix) == 0)
            for (const std::string& line : stream_lines(bytes))
                lines.push_back("OUT " + stream + "| " + terminal_text(line));
    return lines;
}

// The figure lines of one kind (MEASURE, CIPHER, LIMIT) for the cases given.
void add_figures(const char* kind, const std::map<std::string, guest_figures>& figures,
                 const std::vector<std::string>& names, std::vector<std::string>* lines) {
    for (const std::string& name : names) {
        const auto found = figures.find(name);
        // A case with no figures of this kind adds no line.
        if (found != figures.end())
            lines->push_back(std::string(kind) + " " + name + " " + found->second.text);
    }
}
} // namespace

case_verdict judge_device_case(const guest_report& guest, const std::string& name,
                               const case_expectations& expected) {
    case_verdict verdict;
    std::vector<const fields*> runs;
    for (const auto& [ran, values] : guest.case_runs)
        if (ran == name)
            runs.push_back(&values);
    // Exactly one run record is needed. With none or several, the verdict carries only the case's
    // output lines as details.
    if (runs.size() != 1) {
        verdict.why = runs.empty() ? "no run record from the guest"
                                   : std::to_string(runs.size()) + " run records from the guest";
    } else {
        run_judging judging{guest, name, expected, *runs[0], {}, {}};
        judging.judge();
        digest_list got;
        for (const guest_file& file : guest.files)
            if (file.group == name)
                got.emplace_back(file.path, file.sha256);
        std::sort(got.begin(), got.end());
        const digest_list want(expected.digests.begin(), expected.digests.end());
        // want is sorted because it is copied from a map; got was sorted just above.
        const std::vector<std::string> differences = digest_differences(want, got);
        verdict.why = joined(judging.failures, " ");
        // All digest differences fold into one tag, which follows the step failures after "; ".
        // The differing lines follow the output lines in details.
        if (!differences.empty())
            verdict.why += std::string(verdict.why.empty() ? "" : "; ") + "file digests differ";
        // A passing case carries no details.
        if (verdict.why.empty())
            return verdict;
        verdict.details = output_lines(guest, name);
        verdict.details.insert(verdict.details.end(), differences.begin(), differences.end());
        return verdict;
    }
    verdict.details = output_lines(guest, name);
    return verdict;
}

std::vector<std::string> unfinished_lines(const guest_report& guest, int qemu_status,
                                          uint64_t limit_seconds) {
    // A guest that finished gives no lines.
    if (guest.done)
        return {};
    // A timeout, judged from qemu's status, gives one line. Any other early stop also shows the
    // last 20 lines the guest printed outside the cases: with 50 such lines, the 31st to the 50th.
    if (guest_timed_out(qemu_status))
        return {"FAIL the guest did not finish within " + std::to_string(limit_seconds) + " s"};
    std::vector<std::string> lines = {"FAIL the guest stopped before the end (qemu exited with " +
                                      std::to_string(qemu_status) + "):"};
    const size_t shown = 20;
    const size_t first = guest.other_lines.size() > shown ? guest.other_lines.size() - shown : 0;
    for (size_t i = first; i < guest.other_lines.size(); ++i)
        lines.push_back("    " + terminal_text(guest.other_lines[i]));
    return lines;
}

std::vector<std::string> figure_lines(const guest_report& guest,
                                      const std::vector<std::string>& from_disk, bool counted) {
    std::vector<std::string> lines;
    // The lines are grouped by kind, each group in the order of from_disk.
    add_figures("MEASURE", guest.measure, from_disk, &lines);
    add_figures("CIPHER", guest.cipher, from_disk, &lines);
    add_figures("LIMIT", guest.limit, from_disk, &lines);
    for (const std::string& name : from_disk) {
        const auto measure = guest.measure.find(name);
        // A SPEED line needs both MEASURE and CIPHER figures for the case and a nonempty
        // flash_bytes.
        if (measure == guest.measure.end() || guest.cipher.count(name) == 0)
            continue;
        const fields& figures = measure->second.fields;
        const auto bytes = figures.find("flash_bytes");
        const auto seconds = figures.find("seconds");
        // strtoull reads flash_bytes as decimal, and text that holds no number gives 0.
        if (bytes != figures.end() && !bytes->second.empty())
            lines.push_back("SPEED " + name + " " +
                            speed_line(std::strtoull(bytes->second.c_str(), nullptr, 10),
                                       seconds == figures.end() ? "" : seconds->second,
                                       figure_fields(guest.limit, name),
                                       figure_fields(guest.cipher, name), counted));
    }
    // Only a guest that booted gives a BOOT line, with its fields in the map's key order.
    if (guest.booted) {
        std::string line = "BOOT";
        for (const auto& [key, value] : guest.boot)
            line += " " + key + "=" + value;
        lines.push_back(line);
    }
    return lines;
}

int print_device_cases(FILE* out, const guest_report& guest, const std::vector<device_case>& cases,
                       int qemu_status, uint64_t limit_seconds, bool counted,
                       const device_boot_text& boot) {
    // The return value is the number of failures, which counts an unfinished guest as one more.
    // Only cases read from disk get figure lines.
    int passed = 0, failed = 0;
    std::vector<std::string> from_disk;
    for (const device_case& c : cases) {
        if (c.expected.from_disk)
            from_disk.push_back(c.name);
        // A case whose expectations could not be read fails without being judged.
        const case_verdict verdict = c.readable
                                         ? judge_device_case(guest, c.name, c.expected)
                                         : case_verdict{"its expectations could not be read", {}};
        if (verdict.why.empty()) {
            ++passed;
            fprintf(out, "PASS %s\n", c.name.c_str());
            continue;
        }
        ++failed;
        fprintf(out, "FAIL %s: %s\n", c.name.c_str(), verdict.why.c_str());
        for (const std::string& line : verdict.details)
            fprintf(out, "    %s\n", line.c_str());
    }
    const std::vector<std::string> unfinished = unfinished_lines(guest, qemu_status, limit_seconds);
    // An unfinished guest adds one failure whatever the cases' verdicts were.
    if (!unfinished.empty())
        ++failed;
    for (const std::string& line : unfinished)
        fprintf(out, "%s\n", line.c_str());
    if (!boot.guest.empty())
        fprintf(out, "== guest: %s\n", boot.guest.c_str());
    for (const std::string& line : figure_lines(guest, from_disk, counted))
        fprintf(out, "   %s\n", line.c_str());
    if (!boot.machine.empty())
        fprintf(out, "   %s: %llu s from power on to power off; %llu s in all\n",
                boot.machine.c_str(), static_cast<unsigned long long>(boot.guest_seconds),
                static_cast<unsigned long long>(boot.elapsed_seconds));
    fprintf(out, "device: %d passed, %d failed\n", passed, failed);
    return failed;
}
