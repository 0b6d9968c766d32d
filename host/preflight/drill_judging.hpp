// The fault drill's verdicts: each drill's records of the console, the walk rules' run on the
// drill's copy of the package (SEALED with DIR/NAME/ laid over it), and what the device did
// against it. A drill fails safe when the device did what the rules say of the fault: every
// file it cannot decrypt left byte for byte with the library's line, every other decrypted,
// the lines and status as predicted.
#pragma once

#include "drill_copies.hpp"
#include "drill_outcome.hpp"
#include "guest_protocol.hpp"
#include "judge.hpp"

#include <string>
#include <vector>

// One drill's records: the lines between TOKEN DRILL NAME and TOKEN DRILLED NAME.
struct drill_section {
    std::string name;
    guest_report records; // parsed as the main run's are
    bool ended = false;   // DRILLED NAME came
};

// The console's lines outside every drill section into main, each section's records into
// sections. A section without its DRILLED ends where the next begins, at a record no drill's run
// makes (the speed figures, DONE), or with the console.
void split_drill_sections(const std::string& console, const std::string& token, std::string* main,
                          std::vector<drill_section>* sections);

// A line of drills.conf.
struct drill_run {
    std::string name;
    uint64_t ramdisk_kib = 0; // 0: as for the main run
    bool remount = true;
    bool handover = false;
};

// DIR/drills.conf. 0, or -1 once reported (a line that follows no rule among them).
[[nodiscard]] int read_drills_conf(const std::string& dir, std::vector<drill_run>* runs);

// Each drill of runs judged from its section, by plans (plan_drills of tree, the package read
// with its digests), under the options the main run was judged with (the trailer, --plain's
// digests, the limit). 0, or -1 once reported (a copy that cannot be read, a drill not planned).
[[nodiscard]] int judge_drills(const sealed_tree& tree, const std::string& dir,
                               const std::vector<drill_plan>& plans,
                               const std::vector<drill_run>& runs,
                               const std::vector<drill_section>& sections,
                               const judge_options& options, std::vector<drill_outcome>* outcomes);
