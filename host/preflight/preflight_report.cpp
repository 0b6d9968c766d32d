/*
 * Prints the human-readable report of one judged run. It starts with unseal's two output streams.
 * When unseal's run ended, it adds the exit status, speed, peak RSS, RAM disk use and files. Then
 * come the guest line, the console's last lines when the boot did not finish, the notes, problems
 * and hints, and a closing PASS or FAIL line. Values are read from guest_report's key-value maps,
 * and a key that is missing shows as ? or 0.
 */
#include "preflight_report.hpp"
#include "speed_figures.hpp"

#include "host/common/path_text.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {
constexpr size_t most_shown = 20; // problems, and notes but with --verbose, as seal shows them

// The map holds KiB as text. strtod reads it, and text that is no number reads as 0. For example,
// "2048" prints as "2.0 MiB".
std::string mib_text(const std::string& kib) {
    char text[64];
    snprintf(text, sizeof text, "%.1f MiB", std::strtod(kib.c_str(), nullptr) / 1024);
    return text;
}

// A key the guest did not report shows as otherwise, which is ? by default.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name,
                  const char* otherwise = "?") {
    const auto found = fields.find(name);
    return found == fields.end() ? otherwise : found->second;
}

void print_stream(FILE* out, const guest_report& guest, const char* name) {
    const auto found = guest.streams.find(name);
    // A stream the guest did not report prints nothing under its heading. Each line is escaped for
    // the terminal.
    if (found != guest.streams.end())
        for (const std::string& line : stream_lines(found->second))
            fprintf(out, "%s\n", terminal_text(line).c_str());
}

void print_files(FILE* out, const guest_report& guest, bool verbose) {
    std::vector<const guest_file*> files;
    // Only files in the ramdisk group are counted or listed.
    for (const guest_file& file : guest.files)
        if (file.group == "ramdisk")
            files.push_back(&file);
    if (!verbose) {
        fprintf(out,
                "--- %zu files after the run (--verbose lists each, with its size and SHA-256)\n",
                files.size());
        return;
    }
    // Sorting by path as bytes makes the listing independent of the order the guest reported.
    std::sort(files.begin(), files.end(),
              [](const guest_file* a, const guest_file* b) { return a->path < b->path; });
    fprintf(out, "--- every file after the run (bytes, SHA-256, path):\n");
    for (const guest_file* file : files)
        fprintf(out, "%12llu  %s  %s\n", static_cast<unsigned long long>(file->size),
                file->sha256.c_str(), terminal_text(file->path).c_str());
}

void print_list(FILE* out, const char* title, const std::vector<std::string>& lines, size_t most) {
    if (lines.empty())
        return;
    fprintf(out, "--- %s:\n", title);
    // For example, 25 lines with most 20 print 20 lines, then "... and 5 more".
    for (size_t i = 0; i < lines.size() && i < most; ++i)
        fprintf(out, "%s\n", lines[i].c_str());
    if (lines.size() > most)
        fprintf(out, "... and %zu more\n", lines.size() - most);
}
} // namespace

void print_report(FILE* out, const guest_report& guest, const verdict& result,
                  const report_context& context) {
    fprintf(out, "--- unseal -d, standard output:\n");
    print_stream(out, guest, "stdout");
    fprintf(out, "--- unseal -d, standard error:\n");
    print_stream(out, guest, "stderr");
    const std::string seconds = field(guest.run, "seconds");
    // Peak RSS defaults to "0", so a missing value prints as 0 KiB and 0.0 MiB.
    const std::string rss = field(guest.run, "peak_rss_kib", "0");
    if (guest.ran) {
        fprintf(out,
                "--- exit status %s after %s s; %s; peak RSS %s (%s KiB, the maximum of unseal's "
                "process)\n",
                field(guest.run, "status").c_str(), seconds.c_str(),
                speed_line(context.package_bytes, seconds, figure_fields(guest.limit, "preflight"),
                           figure_fields(guest.cipher, "preflight"), context.counted)
                    .c_str(),
                mib_text(rss).c_str(), rss.c_str());
        fprintf(out, "RAM disk: %s before the remount, %s after\n",
                mib_text(field(guest.run, "ramdisk_before_kib", "0")).c_str(),
                mib_text(field(guest.run, "ramdisk_after_kib", "0")).c_str());
        print_files(out, guest, context.verbose);
    }
    fprintf(out, "--- guest: %s; boot to /init %s s, %llu s in the guest\n",
            terminal_text(context.guest).c_str(), field(guest.boot, "uptime").c_str(),
            static_cast<unsigned long long>(context.guest_seconds));
    if (!guest.done && !guest.other_lines.empty()) {
        // What the kernel or qemu said last, escaped: the cause of a boot that went wrong.
        std::vector<std::string> last;
        // Keeps at most the last 10 lines and shows all of them. With 3 lines, from is 0.
        const size_t from = guest.other_lines.size() > 10 ? guest.other_lines.size() - 10 : 0;
        for (size_t i = from; i < guest.other_lines.size(); ++i)
            last.push_back(terminal_text(guest.other_lines[i]));
        print_list(out, "the console's last lines", last, last.size());
    }
    // Notes are cut at most_shown unless --verbose is given. Problems are always cut at
    // most_shown, and hints are never cut.
    print_list(out, "notes", result.notes, context.verbose ? result.notes.size() : most_shown);
    print_list(out, "problems", result.problems, most_shown);
    print_list(out, "hint", result.hints, result.hints.size());
    std::string figures = std::to_string(result.files_checked) + " files checked; unseal " +
                          seconds + " s; peak RSS " + mib_text(rss);
    // When unseal's run did not end, the figures would only hold placeholders, so the line says so
    // instead.
    if (!guest.ran)
        figures = "unseal's run did not end";
    // PASS depends on result.problems alone. The drills' verdicts are printed separately and are
    // not part of this line.
    if (result.problems.empty())
        fprintf(out, "unseal-preflight: PASS: %s\n", figures.c_str());
    else
        fprintf(out, "unseal-preflight: FAIL: %zu %s; %s\n", result.problems.size(),
                result.problems.size() == 1 ? "problem" : "problems", figures.c_str());
}
