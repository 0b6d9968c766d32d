// The preparation report of a run on the device's own userland: what each of unseal's
// preparation commands did when the guest tried it once there before unseal ran (PREP, PREPARED
// and START records, host/preflight/guest/preparation.sh).
#pragma once

#include "guest_protocol.hpp"

#include <cstdio>
#include <string>
#include <vector>

struct preparation_verdict {
    std::vector<std::string> lines;    // the userland's room, the starts, each command's status
    std::vector<std::string> warnings; // a command the userland lacks: what would keep running
    std::vector<std::string> problems; // a stop that did not return, a RAM disk left small
};

// Nothing when the guest tried no preparation (its own userland).
preparation_verdict judge_preparation(const guest_report& guest);

// The lines and the warnings; the problems are the verdict's.
void print_preparation(FILE* out, const preparation_verdict& verdict);
