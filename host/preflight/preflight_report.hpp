// What unseal-preflight prints after a boot: unseal's output, its figures, every file after the
// run, the guest, the notes, the problems and hints, and the verdict line.
#pragma once

#include "guest_protocol.hpp"
#include "judge.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

struct report_context {
    uint64_t package_bytes = 0;
    std::string guest; // how the guest was made and booted
    uint64_t guest_seconds = 0;
};

// "unseal R MiB/s, bare cipher C MiB/s, ratio R/C" from unseal's bytes and seconds and the
// cipher program's fields; below 16 MiB the run's fixed costs outweigh the decryption.
std::string speed_line(uint64_t bytes, const std::string& seconds, const std::string& cipher);

// The value of name=value among the words of line, or "".
std::string word_field(const std::string& line, const std::string& name);

void print_report(FILE* out, const guest_report& guest, const verdict& result,
                  const report_context& context);
