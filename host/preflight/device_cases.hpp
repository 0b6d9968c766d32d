// The device test's verdicts: each case of tests/device/cases.sh judged from what the guest's
// /init (tests/device/init.sh) recorded of its run, against what cases.sh expects of it. The guest
// records and never judges; everything here works on parsed records, so that rows can try it
// without a VM.
#pragma once

#include "guest_protocol.hpp"

#include "package/package.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// The streams the guest records of every run, in the order their expectations are checked.
inline const char* const case_streams[] = {"stdout", "stderr", "record", "services", "alive"};

// What cases.sh expects of one case's run.
struct case_expectations {
    std::string want_status = "0";
    std::string want_kib = std::to_string(staging::ramdisk_kib); // after unseal's remount
    std::string ramdisk_size;      // the RAM disk's size before the run, as mount takes it
    std::vector<std::string> gone; // paths below the RAM disk that the run deletes
    bool from_disk = false;        // the flash image comes from the guest's disk: its figures
    // By file name: "stdout" (exact), "stdout.sorted" (the same lines in any order),
    // "stdout.has" / "stdout.lacks" (lines that must / must not occur within it). "@PID@"
    // stands for unseal's pid.
    std::map<std::string, std::string> outputs;
    std::map<std::string, std::string> digests; // every regular file after the run: path, SHA-256
};

struct case_verdict {
    std::string why;                  // "" when the case passed
    std::vector<std::string> details; // lines that show what went wrong
};

case_verdict judge_device_case(const guest_report& guest, const std::string& name,
                               const case_expectations& expected);

// Why the guest did not reach its end, with the console's last lines when it was not the limit;
// nothing when it did.
std::vector<std::string> unfinished_lines(const guest_report& guest, int qemu_status,
                                          uint64_t limit_seconds);

// The boot's figures: MEASURE, CIPHER, LIMIT and SPEED of each case from the disk, then BOOT.
std::vector<std::string> figure_lines(const guest_report& guest,
                                      const std::vector<std::string>& from_disk, bool counted);

// How the boot went, for the lines after the verdicts; each part left out when empty.
struct device_boot_text {
    std::string guest;   // the guest's kernel and BusyBox
    std::string machine; // the emulator and its CPU
    uint64_t guest_seconds = 0;
    uint64_t elapsed_seconds = 0; // the whole test's so far
};

struct device_case {
    std::string name;
    bool readable = false; // its expectations could be read
    case_expectations expected;
};

// "PASS NAME" or "FAIL NAME: WHY" for each case, what the guest left undone, the figures and
// "device: N passed, M failed". Returns the failures.
int print_device_cases(FILE* out, const guest_report& guest, const std::vector<device_case>& cases,
                       int qemu_status, uint64_t limit_seconds, bool counted,
                       const device_boot_text& boot);
