// unseal-preflight-judge: what its command line asks for. unseal-preflight runs it twice: to
// check what it was given before anything is fetched or booted, and to judge the boot; the
// device test runs it to judge its cases.
#pragma once

#include "host/common/command_line.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The name the judge's messages begin with, a misuse's and a failure's alike: unseal-preflight
// runs it, and what it says reaches unseal-preflight's users as unseal-preflight's own.
inline constexpr char judge_program[] = "unseal-preflight";

enum class judge_action {
    check, // check BINARY SEALED: the target's name, the package's bytes and its room, or why not
    judge, // judge SEALED: the report on the console of one boot; exit 1 on a problem
    device_cases,  // device-cases [NAME]...: the device test's cases; exit 1 when one fails
    drill_prepare, // drill-prepare --out DIR SEALED: the fault drill's copies and drills.conf
    rootfs_check,  // rootfs-check IMAGE: the device's userland can carry the run, or why not
    rootfs_form,   // rootfs-form IMAGE: its form, and the disk file the guest gets of it
};

struct judge_arguments {
    judge_action action = judge_action::check;
    std::string binary;
    std::string sealed;
    std::string arch = "auto";
    std::string token;
    std::string console;
    std::string plain;
    std::string guest;                   // how the guest was made and booted, for the report
    std::string report_junit;            // judge: the run as JUnit XML into this file
    std::string cases;                   // device-cases: tests/device/cases.sh's expectations
    std::vector<std::string> case_names; // device-cases: those judged, or every case of cases
    std::string machine;                 // device-cases: the emulator and its CPU
    uint64_t elapsed_seconds = 0;        // device-cases: the whole test's seconds so far
    std::string out;                     // drill-prepare: the empty directory of the copies
    std::string drills;                  // judge: drill-prepare's directory, the drills run
    bool trailer = true;
    bool counted = false; // the guest ran with instruction counting
    bool verbose = false; // the report lists every file after the run and every note
    uint64_t limit_seconds = 0;
    uint64_t guest_seconds = 0;
    int qemu_status = 0;
    std::string rootfs;         // rootfs-check, rootfs-form: the device's root file system
    uint64_t package_bytes = 0; // rootfs-check: the package's, as check prints them
    uint64_t memory_mib = 0;    // rootfs-check: --memory as given; 0 when not
    bool in_userland = false;   // check: the run is in the device's own userland
    bool own_unseal = false;    // rootfs-check: the userland's own /usr/sbin/unseal runs
};

[[nodiscard]] parse_result parse_judge_arguments(int argc, char** argv, judge_arguments* args);
