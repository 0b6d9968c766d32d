// seal's progress line on standard error: redrawn in place on a terminal, absent when standard
// error is not one.
#include "progress.hpp"
#include "seal_program.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {
constexpr double seconds_before_a_rate = 0.5;

std::string formatted(const char* format, double a, double b = 0) {
    char text[64];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// MiB, or KiB for a tree under a MiB, which would show as 0.0 MiB.
std::string amounts(long long done, long long total) {
    // Example: a 500000-byte total with 250000 done gives " 244.1/488.3 KiB".
    const double unit = total < mebibyte ? 1024 : mebibyte;
    return formatted(total < mebibyte ? " %.1f/%.1f KiB" : " %.1f/%.1f MiB", done / unit,
                     total / unit);
}

std::string duration(double seconds) {
    // Rounded to the nearest second: 59.6 s shows as "1:00", and 3725 s as "1:02:05".
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

constexpr double redraw_interval = 0.1;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

int terminal_width() {
    winsize size;
    // Falls back to 80 columns when standard error gives no size or a width of 0.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void draw(progress* p) {
    const double t = now();
    // Stamped before the text is built, so draw_now_and_then measures its interval from the start
    // of this draw.
    p->drawn_at = t;
    const std::string text = progress_text(
        {p->bytes_done, p->bytes_total, p->files_done, p->files_total, t - p->started_at},
        terminal_width());
    // Spaces over what is left of a longer line before.
    const size_t cover = p->drawn_length > text.size() ? p->drawn_length - text.size() : 0;
    fprintf(stderr, "\r%s%s", text.c_str(), std::string(cover, ' ').c_str());
    // The second carriage return rewrites the text so the cursor ends just after it, not after the
    // padding.
    if (cover > 0)
        fprintf(stderr, "\r%s", text.c_str());
    p->drawn_length = text.size();
}

void draw_now_and_then(progress* p) {
    // Redraws only on a terminal, and at most once per redraw_interval (0.1 s), however often
    // bytes or files are added.
    if (p->shown && now() - p->drawn_at >= redraw_interval)
        draw(p);
}
} // namespace

std::string progress_text(const progress_figures& f, int width) {
    // Taken from bytes when there are any, else from files (a tree of empty files), else 100% when
    // there is nothing to write.
    const double fraction = f.bytes_total > 0   ? static_cast<double>(f.bytes_done) / f.bytes_total
                            : f.files_total > 0 ? static_cast<double>(f.files_done) / f.files_total
                                                : 1.0;
    std::string fields[5] = {
        seal_program + formatted(": %.0f%%", 100 * fraction),
        amounts(f.bytes_done, f.bytes_total),
        " " + std::to_string(f.files_done) + "/" + std::to_string(f.files_total) + " files",
    };
    // No rate is shown before half a second has passed and a byte is done, so the time left never
    // divides by a zero rate.
    if (f.seconds >= seconds_before_a_rate && f.bytes_done > 0) {
        const double rate = f.bytes_done / f.seconds;
        fields[3] = formatted(", %.1f MiB/s", rate / mebibyte);
        // Example: 100 MiB left at 50 MiB/s gives ", 0:02 left".
        if (f.bytes_done < f.bytes_total)
            fields[4] = ", " + duration((f.bytes_total - f.bytes_done) / rate) + " left";
    }
    fields[2] = "," + fields[2];
    std::string text;
    for (const std::string& field : fields) {
        // Fields go in whole and in order until one would bring the text to width. That field and
        // all after it are dropped, so the line stays under width and loses fields from the end.
        if (static_cast<int>(text.size() + field.size()) >= width)
            break;
        text += field;
    }
    return text;
}

// The line is shown only when standard error is a terminal. started_at is taken here, and the
// totals count only the entries that is_file accepts.
void progress_begin(progress* p, const std::vector<tree_entry>& entries) {
    *p = progress{isatty(STDERR_FILENO) == 1, 0, 0, 0, 0, now(), 0, 0};
    for (const tree_entry& entry : entries) {
        if (!is_file(entry))
            continue;
        ++p->files_total;
        p->bytes_total += entry.size;
    }
    if (p->shown)
        draw(p);
}

void progress_add_bytes(progress* p, long long bytes) {
    p->bytes_done += bytes;
    draw_now_and_then(p);
}

void progress_entry_done(progress* p, const tree_entry& entry) {
    if (!is_file(entry))
        return;
    ++p->files_done;
    draw_now_and_then(p);
}

// The line is cleared, so what follows starts on a clean line.
void progress_end(progress* p) {
    if (!p->shown)
        return;
    // The last full draw happens only when every file was counted; an unfinished run is wiped as
    // it stands.
    if (p->files_done == p->files_total)
        draw(p);
    // Spaces cover the whole last line, then a carriage return goes back to its start.
    fprintf(stderr, "\r%s\r", std::string(p->drawn_length, ' ').c_str());
    p->drawn_length = 0;
}
