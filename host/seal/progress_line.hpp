// The text of seal's progress line, fitted to the terminal's width.
#pragma once

#include <cstddef>
#include <string>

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
