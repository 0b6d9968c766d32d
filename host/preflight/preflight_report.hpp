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

// "unseal R MiB/s, in-place limit L MiB/s, bare cipher C MiB/s; unseal at R/L of the limit,
// in-place limit at L/C of the bare cipher" from unseal's bytes and seconds and the figures'
// fields of the other two (bytes=N seconds=S; not measured without them); in G instructions
// when counted. Below 16 MiB the run's fixed costs (the services, the remount) outweigh the
// decryption: no figure.
std::string speed_line(uint64_t bytes, const std::string& seconds,
                       const std::map<std::string, std::string>& limit,
                       const std::map<std::string, std::string>& cipher, bool counted);

void print_report(FILE* out, const guest_report& guest, const verdict& result,
                  const report_context& context);
