// What seal says on standard error: one line per failure, and the progress line, rewritten in
// place on a terminal and absent when standard error is a file.
#include "decrypt/printable_path.hpp"
#include "seal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr long long mebibyte = 1 << 20;

bool is_file(const tree_entry& entry) {
    return entry.kind != entry_kind::directory && entry.kind != entry_kind::link;
}

void show(const progress& p) {
    fprintf(stderr, "\rseal: %zu/%zu files, %lld/%lld MiB", p.files_done, p.files_total,
            p.bytes_done / mebibyte, p.bytes_total / mebibyte);
}
} // namespace

int report_failure(const std::string& path, const std::string& reason) {
    fprintf(stderr, "seal: %s: %s\n", printable_path(path.c_str()).c_str(),
            printable_path(reason.c_str()).c_str());
    return -1;
}

int report_errno(const std::string& path, const char* what, int error) {
    return report_failure(path, std::string(what) + ": " + strerror(error));
}

void progress_begin(progress* p, const std::vector<tree_entry>& entries) {
    *p = progress{isatty(STDERR_FILENO) == 1, 0, 0, 0, 0, 0};
    for (const tree_entry& entry : entries) {
        if (!is_file(entry))
            continue;
        ++p->files_total;
        p->bytes_total += entry.size;
    }
    if (p->shown)
        show(*p);
}

// Redrawn once per MiB, not once per chunk of a small file.
void progress_add_bytes(progress* p, long long bytes) {
    p->bytes_done += bytes;
    if (p->shown && p->bytes_done / mebibyte != p->mib_shown) {
        p->mib_shown = p->bytes_done / mebibyte;
        show(*p);
    }
}

void progress_entry_done(progress* p, const tree_entry& entry) {
    if (!is_file(entry))
        return;
    ++p->files_done;
    if (p->shown)
        show(*p);
}

void progress_end(progress* p) {
    if (p->shown)
        fputc('\n', stderr);
}
