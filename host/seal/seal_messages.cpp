// What seal says on standard error: one line per failure, and the progress line, redrawn in
// place on a terminal and absent when standard error is not one; and its summary on success.
#include "common/printable_path.hpp"
#include "progress_line.hpp"
#include "seal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
constexpr long long mebibyte = 1 << 20;
// In seconds: draw_now_and_then redraws only once at least this long has passed since the last
// draw.
constexpr double redraw_interval = 0.1;

// Directories and links carry no data, so they count toward neither the files nor the bytes of the
// progress line.
bool is_file(const tree_entry& entry) {
    return entry.kind != entry_kind::directory && entry.kind != entry_kind::link;
}

// The monotonic clock keeps the rate and time left unaffected by changes to the wall clock.
double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Falls back to 80 columns when standard error gives no window size, or a width of 0.
int terminal_width() {
    winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void draw(progress* p) {
    const double t = now();
    p->drawn_at = t;
    const std::string text = progress_text(
        {p->bytes_done, p->bytes_total, p->files_done, p->files_total, t - p->started_at},
        terminal_width());
    // Spaces over what is left of a longer line before.
    const size_t cover = p->drawn_length > text.size() ? p->drawn_length - text.size() : 0;
    // When the new text is shorter, for example 50 characters after 60, 10 spaces blank the tail,
    // and the text is written again so the cursor stops right after it.
    fprintf(stderr, "\r%s%s", text.c_str(), std::string(cover, ' ').c_str());
    if (cover > 0)
        fprintf(stderr, "\r%s", text.c_str());
    p->drawn_length = text.size();
}

void draw_now_and_then(progress* p) {
    if (p->shown && now() - p->drawn_at >= redraw_interval)
        draw(p);
}
} // namespace

// The totals are the scanned plaintext sizes. Because drawn_at starts at 0, the first later
// progress call passes the redraw check at once.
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
    // A final full line is drawn only when every file was done. After a failure, what was last
    // drawn is simply blanked.
    if (p->files_done == p->files_total)
        draw(p);
    fprintf(stderr, "\r%s\r", std::string(p->drawn_length, ' ').c_str());
    p->drawn_length = 0;
}

// Clear files count at their own size and sealed ones at sealed_size, with the trailer only for
// flash.bin. For example, a 100-byte encrypted file counts as 112 bytes. Links and directories
// count toward nothing.
void print_seal_summary(const std::string& destination, const std::vector<tree_entry>& entries,
                        bool trailer, const std::string& fingerprint) {
    int sealed = 0;
    int clear = 0;
    long long bytes = 0;
    for (const tree_entry& entry : entries) {
        if (entry.kind == entry_kind::clear) {
            ++clear;
            bytes += entry.size;
        } else if (entry.kind == entry_kind::encrypted || entry.kind == entry_kind::flash_image) {
            ++sealed;
            bytes += sealed_size(entry.size, entry.kind == entry_kind::flash_image && trailer);
        }
    }
    printf("%s: %d files sealed, %d copied clear, %lld bytes (%.1f MiB); SHA-256 of key and IV: "
           "%s\n",
           printable_path(destination.c_str()).c_str(), sealed, clear, bytes,
           static_cast<double>(bytes) / mebibyte, fingerprint.c_str());
}
