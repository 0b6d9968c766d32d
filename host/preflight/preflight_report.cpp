#include "preflight_report.hpp"

#include "host/common/path_text.hpp"

#include <algorithm>
#include <cstdlib>

namespace {
constexpr size_t most_problems_shown = 20;
constexpr uint64_t mib = 1048576;

std::string mib_text(const std::string& kib) {
    char text[64];
    snprintf(text, sizeof text, "%.1f MiB", std::strtod(kib.c_str(), nullptr) / 1024);
    return text;
}

std::string field(const std::map<std::string, std::string>& fields, const std::string& name,
                  const char* otherwise = "?") {
    const auto found = fields.find(name);
    return found == fields.end() ? otherwise : found->second;
}

void print_stream(FILE* out, const guest_report& guest, const char* name) {
    const auto found = guest.streams.find(name);
    if (found != guest.streams.end())
        for (const std::string& line : stream_lines(found->second))
            fprintf(out, "%s\n", terminal_text(line).c_str());
}

void print_files(FILE* out, const guest_report& guest) {
    std::vector<const guest_file*> files;
    for (const guest_file& file : guest.files)
        if (file.group == "ramdisk")
            files.push_back(&file);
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
    for (size_t i = 0; i < lines.size() && i < most; ++i)
        fprintf(out, "%s\n", lines[i].c_str());
    if (lines.size() > most)
        fprintf(out, "... and %zu more\n", lines.size() - most);
}
} // namespace

std::string word_field(const std::string& line, const std::string& name) {
    const std::string key = name + "=";
    size_t at = line.find(key);
    while (at != std::string::npos && at != 0 && line[at - 1] != ' ')
        at = line.find(key, at + 1);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return line.substr(start, line.find(' ', start) - start);
}

std::string speed_line(uint64_t bytes, const std::string& seconds, const std::string& cipher) {
    if (bytes < 16 * mib)
        return "too small a package for a speed figure";
    const double taken = std::strtod(seconds.c_str(), nullptr);
    const double unseal = taken > 0 ? static_cast<double>(bytes) / mib / taken : 0;
    char text[160];
    int length = snprintf(text, sizeof text, "unseal %.1f MiB/s", unseal);
    const std::string bare_text = word_field(cipher, "mib_per_s");
    if (bare_text.empty())
        return std::string(text) + ", bare cipher not measured";
    const double bare = std::strtod(bare_text.c_str(), nullptr);
    length += snprintf(text + length, sizeof text - length, ", bare cipher %.1f MiB/s", bare);
    if (bare > 0)
        snprintf(text + length, sizeof text - length, ", ratio %.2f", unseal / bare);
    return text;
}

void print_report(FILE* out, const guest_report& guest, const verdict& result,
                  const report_context& context) {
    fprintf(out, "--- unseal -d, standard output:\n");
    print_stream(out, guest, "stdout");
    fprintf(out, "--- unseal -d, standard error:\n");
    print_stream(out, guest, "stderr");
    const std::string seconds = field(guest.run, "seconds");
    const std::string rss = field(guest.run, "peak_rss_kib", "0");
    if (guest.ran) {
        fprintf(out, "--- exit status %s after %s s; %s; peak RSS %s (VmHWM %s kB)\n",
                field(guest.run, "status").c_str(), seconds.c_str(),
                speed_line(context.package_bytes, seconds, field(guest.cipher, "preflight", ""))
                    .c_str(),
                mib_text(rss).c_str(), rss.c_str());
        fprintf(out, "RAM disk: %s before the remount, %s after\n",
                mib_text(field(guest.run, "ramdisk_before_kib", "0")).c_str(),
                mib_text(field(guest.run, "ramdisk_after_kib", "0")).c_str());
        print_files(out, guest);
    }
    fprintf(out, "--- guest: %s; boot to /init %s s, %llu s in the guest\n",
            terminal_text(context.guest).c_str(), field(guest.boot, "uptime").c_str(),
            static_cast<unsigned long long>(context.guest_seconds));
    if (!guest.done && !guest.other_lines.empty()) {
        // What the kernel or qemu said last, escaped: the cause of a boot that went wrong.
        std::vector<std::string> last;
        const size_t from = guest.other_lines.size() > 10 ? guest.other_lines.size() - 10 : 0;
        for (size_t i = from; i < guest.other_lines.size(); ++i)
            last.push_back(terminal_text(guest.other_lines[i]));
        print_list(out, "the console's last lines", last, last.size());
    }
    print_list(out, "notes", result.notes, result.notes.size());
    print_list(out, "problems", result.problems, most_problems_shown);
    print_list(out, "hint", result.hints, result.hints.size());
    std::string figures = std::to_string(result.files_checked) + " files checked; unseal " +
                          seconds + " s; peak RSS " + mib_text(rss);
    if (!guest.ran)
        figures = "unseal's run did not end";
    if (result.problems.empty())
        fprintf(out, "unseal-preflight: PASS: %s\n", figures.c_str());
    else
        fprintf(out, "unseal-preflight: FAIL: %zu %s; %s\n", result.problems.size(),
                result.problems.size() == 1 ? "problem" : "problems", figures.c_str());
}
