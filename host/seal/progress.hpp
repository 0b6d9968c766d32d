// seal's progress line on standard error, shown only when it is a terminal: percent, MiB done of
// all, files, rate and time left, fitted to its width, redrawn at most ten times a second and
// cleared at the end.
#pragma once

#include "seal_types.hpp"

#include <cstddef>
#include <string>
#include <vector>

// The unit of the sizes seal shows.
constexpr double mebibyte = 1 << 20;

struct progress_figures {
    long long bytes_done;
    long long bytes_total;
    size_t files_done;
    size_t files_total;
    double seconds; // since the writing began
};

// "seal: 42% 120.0/285.3 MiB, 3/7 files, 95.1 MiB/s, 0:02 left", cut from the end, field by
// field, to fewer than width characters. The rate and time left come once there is a rate.
std::string progress_text(const progress_figures& figures, int width);

struct progress {
    bool shown;
    size_t files_total;
    size_t files_done;
    long long bytes_total;
    long long bytes_done;
    double started_at;
    double drawn_at;
    size_t drawn_length;
};
void progress_begin(progress* p, const std::vector<tree_entry>& entries);
void progress_add_bytes(progress* p, long long bytes);
void progress_entry_done(progress* p, const tree_entry& entry); // counts files only
void progress_end(progress* p);
