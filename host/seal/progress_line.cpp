/*
 * Builds seal's progress text from the figures. The fields are percent done, amounts in MiB or
 * KiB, and files; once a rate exists, the rate and the time left follow. The fields are joined one
 * by one while the text stays under the width.
 */
#include "progress_line.hpp"

#include <cstdio>

namespace {
constexpr double mebibyte = 1 << 20;
constexpr double seconds_before_a_rate = 0.5;

std::string formatted(const char* format, double a, double b = 0) {
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// MiB, or KiB for a tree under a MiB, which would show as 0.0 MiB.
std::string amounts(long long done, long long total) {
    const double unit = total < mebibyte ? 1024 : mebibyte;
    return formatted(total < mebibyte ? " %.1f/%.1f KiB" : " %.1f/%.1f MiB", done / unit,
                     total / unit);
}

std::string duration(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}
} // namespace

std::string progress_text(const progress_figures& f, int width) {
    // Example: 30 of 120 MiB gives "seal: 25%". With no bytes, 3 of 4 files gives 75%, and with
    // neither, 100%.
    const double fraction = f.bytes_total > 0   ? static_cast<double>(f.bytes_done) / f.bytes_total
                            : f.files_total > 0 ? static_cast<double>(f.files_done) / f.files_total
                                                : 1.0;
    std::string fields[5] = {
        formatted("seal: %.0f%%", 100 * fraction),
        amounts(f.bytes_done, f.bytes_total),
        " " + std::to_string(f.files_done) + "/" + std::to_string(f.files_total) + " files",
    };
    // The rate waits for half a second and for a byte done, so the time left never divides by
    // zero.
    if (f.seconds >= seconds_before_a_rate && f.bytes_done > 0) {
        const double rate = f.bytes_done / f.seconds;
        fields[3] = formatted(", %.1f MiB/s", rate / mebibyte);
        if (f.bytes_done < f.bytes_total)
            fields[4] = ", " + duration((f.bytes_total - f.bytes_done) / rate) + " left";
    }
    // The comma joins the files to the amounts: " 3/7 files" becomes ", 3/7 files".
    fields[2] = "," + fields[2];
    std::string text;
    for (const std::string& field : fields) {
        // A field that would reach width ends the text there, and later fields are dropped too.
        if (static_cast<int>(text.size() + field.size()) >= width)
            break;
        text += field;
    }
    return text;
}
