// What unseal-preflight prints after a boot: unseal's output, its figures, every file after the
// run, the guest, the notes, the problems and hints, and the verdict line.
#pragma once

#include "guest_protocol.hpp"
#include "judge.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

struct report_context {
    uint64_t package_bytes = 0;
    std::string guest; // how the guest was made and booted
    uint64_t guest_seconds = 0;
    bool counted = false; // the guest counted instructions: its seconds are G instructions
    bool verbose = false; // every file after the run and every note, not only their counts
};

void print_report(FILE* out, const guest_report& guest, const verdict& result,
                  const report_context& context);
