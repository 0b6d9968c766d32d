// unseal-preflight-judge's command line: an action word, then its options and operands.
#include "judge_arguments.hpp"

#include <cstring>

namespace {
// --help and --version are about this program itself: its own name.
const char own_name[] = "unseal-preflight-judge";

// Option ids start one past version_option, so none of them equals it. take_option has a case for
// each id listed here, which leaves its default branch to --help ('h') and --version.
enum {
    arch_option = version_option + 1,
    token_option,
    console_option,
    plain_option,
    guest_option,
    no_trailer_option,
    limit_option,
    guest_seconds_option,
    qemu_status_option,
    counted_option,
    verbose_option,
    cases_option,
    machine_option,
    elapsed_option,
    out_option,
    drills_option,
    report_junit_option,
    package_bytes_option,
    memory_option,
    in_userland_option,
    own_unseal_option,
};

// Each entry gives: the id take_option switches on, the long name, a short letter (0 for none),
// the value's name for help (nullptr on the flags, whose cases read no value), and the help line.
// Ids are matched by value, so this order need not follow the enum.
const std::vector<option_entry> judge_option_table = {
    {arch_option, "arch", 0, "ARCH",
     "check, rootfs-check: auto (the default: from BINARY, or from the userland's /bin/sh), "
     "armhf or aarch64"},
    {token_option, "token", 0, "TOKEN", "the run's token: 32 hex digits"},
    {console_option, "console", 0, "LOG", "the guest's console, as qemu wrote it"},
    {plain_option, "plain", 0, "SRC", "judge: compare every file with its plaintext in SRC"},
    {no_trailer_option, "no-trailer", 0, nullptr, "judge, drill-prepare: flash.bin has no trailer"},
    {limit_option, "timeout", 0, "SECONDS", "judge, device-cases: the limit the guest ran under"},
    {qemu_status_option, "qemu-status", 0, "STATUS",
     "judge, device-cases: how qemu ended (124, 137: the limit)"},
    {guest_seconds_option, "guest-seconds", 0, "SECONDS",
     "judge, device-cases: from power on to off"},
    {guest_option, "guest", 0, "TEXT",
     "judge, device-cases: how the guest was made, for the report"},
    {counted_option, "count-instructions", 0, nullptr,
     "judge, device-cases: the guest counted instructions"},
    {verbose_option, "verbose", 0, nullptr, "judge: every file after the run, and every note"},
    {report_junit_option, "report-junit", 0, "FILE", "judge: the run as JUnit XML into FILE"},
    {cases_option, "cases", 0, "DIR",
     "device-cases: the cases' expectations, as cases.sh wrote them"},
    {machine_option, "machine", 0, "TEXT",
     "device-cases: the emulator and its CPU, for the report"},
    {elapsed_option, "elapsed", 0, "SECONDS", "device-cases: the whole test's seconds so far"},
    {out_option, "out", 0, "DIR", "drill-prepare: the empty directory the copies go into"},
    {drills_option, "drills", 0, "DIR", "judge: the drills drill-prepare made in DIR, each judged"},
    {package_bytes_option, "package-bytes", 0, "BYTES",
     "rootfs-check: the package's bytes, as check prints them"},
    {memory_option, "memory", 0, "MIB", "rootfs-check: the guest's memory, as given"},
    {in_userland_option, "in-userland", 0, nullptr,
     "check: the run is in the device's own userland: BINARY may be dynamically linked, or "
     "left out (the userland's own unseal runs)"},
    {own_unseal_option, "own-unseal", 0, nullptr,
     "rootfs-check: the userland's own /usr/sbin/unseal runs: it must be there"},
    {'h', "help", 'h', nullptr, "show this help and exit"},
    {version_option, "version", 0, nullptr, "show the version and exit"},
};

// This is the text answer_help_or_version is given for --help. It names each action together with
// the operands take_operands accepts for it.
const char usage[] =
    "Usage: unseal-preflight-judge check [--arch ARCH] [--plain SRC] BINARY SEALED\n"
    "  or:  unseal-preflight-judge check --in-userland [--arch ARCH] [--plain SRC] [BINARY]\n"
    "                                     SEALED\n"
    "  or:  unseal-preflight-judge judge --token TOKEN --console LOG [OPTION]... SEALED\n"
    "  or:  unseal-preflight-judge device-cases --token TOKEN --console LOG --cases DIR\n"
    "                                            [OPTION]... [NAME]...\n"
    "  or:  unseal-preflight-judge drill-prepare [--no-trailer] --out DIR SEALED\n"
    "  or:  unseal-preflight-judge rootfs-check --arch ARCH --package-bytes BYTES\n"
    "                                            [--memory MIB] [--own-unseal] IMAGE\n"
    "  or:  unseal-preflight-judge rootfs-form IMAGE\n"
    "unseal-preflight's judge: checks the device build and the sealed tree it is given, and\n"
    "prints a KEY=VALUE line each of arch (the target), package_bytes, ramdisk_mib and\n"
    "ramdisk_inodes (the guest's RAM disk for it), work_mib (the room the run takes in TMPDIR),\n"
    "memory_mib and timeout_seconds (the guest's default memory and limit on the boot) and\n"
    "sealed (SEALED escaped for a terminal); judges what the emulated device reported of one\n"
    "run of unseal on that tree; device-cases judges the device test's cases NAME... (all of\n"
    "DIR/order by default) from their boot; drill-prepare writes the fault drill's copies of\n"
    "SEALED into DIR, each drill a folder, and DIR/drills.conf, a line per drill. rootfs-check\n"
    "reads the device's root file system IMAGE (a directory, a tar, newc cpio, squashfs or\n"
    "ext2/3/4 image), checks its /bin/sh (and with --own-unseal its /usr/sbin/unseal) and the\n"
    "guest's memory, and prints rootfs_form (tar, cpio, squashfs or ext: the guest's disk),\n"
    "rootfs_source, rootfs_entries, rootfs_bytes, rootfs_page_bytes, rootfs_disk_mib,\n"
    "memory_mib, rootfs_arch (its /bin/sh's; --arch auto takes it), rootfs_shell and rootfs\n"
    "(IMAGE escaped); without BINARY, check prints arch=ARCH as given (auto: from the userland);\n"
    "rootfs-form prints rootfs_form, rootfs_source and rootfs_decompressor.\n";

const char closing[] = "\nExit status: 0 when all is well, 1 on a problem, 2 for a wrong command "
                       "line.\n";

// Reads value as a decimal whole number no larger than most into *out, and leaves *out untouched
// on misuse. Only the digits 0-9 are accepted, so a sign, a space or a fraction is refused.
// Leading zeros are accepted, so "007" gives 7.
parse_result number(const char* option, const char* value, uint64_t most, uint64_t* out) {
    uint64_t n = 0;
    // An empty value starts with digits false, skips the loop and is refused.
    bool digits = *value != '\0';
    for (const char* p = value; *p != '\0' && digits; ++p) {
        // The n <= most test comes before the next multiply, so n never grows past most * 10 + 9
        // and cannot wrap for any most used here (the largest is 2^50). With most 255, "2560"
        // clears digits at its last digit because n is already 256. "256" runs through the loop
        // and is caught by n > most below.
        digits = *p >= '0' && *p <= '9' && n <= most;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (!digits || n > most)
        return misuse(judge_program, std::string(option) + " takes a whole number up to " +
                                         std::to_string(most) + ", not '" + value + "'");
    *out = n;
    return parse_result::go_on;
}

// Applies one option to *args. Options come in the order given, so a repeated value option keeps
// its last value and a repeated flag changes nothing. The result is go_on except for a refused
// value, --help or --version.
parse_result take_option(const given_option& option, judge_arguments* args) {
    uint64_t n = 0;
    switch (option.id) {
    case arch_option:
        args->arch = option.value;
        // The value is stored before it is checked. auto stays the default when --arch is absent.
        if (args->arch != "auto" && args->arch != "armhf" && args->arch != "aarch64")
            return misuse(judge_program,
                          "--arch takes auto, armhf or aarch64, not '" + args->arch + "'");
        break;
    case token_option:
        args->token = option.value;
        break;
    case console_option:
        args->console = option.value;
        break;
    case plain_option:
        args->plain = option.value;
        break;
    case guest_option:
        args->guest = option.value;
        break;
    case no_trailer_option:
        // --no-trailer is the one flag here that clears a field, since trailer starts true.
        args->trailer = false;
        break;
    case counted_option:
        args->counted = true;
        break;
    case verbose_option:
        args->verbose = true;
        break;
    case cases_option:
        args->cases = option.value;
        break;
    case machine_option:
        args->machine = option.value;
        break;
    case out_option:
        args->out = option.value;
        break;
    case drills_option:
        args->drills = option.value;
        break;
    case report_junit_option:
        args->report_junit = option.value;
        break;
    case package_bytes_option:
        // 1ULL << 50 bytes (1 PiB) caps the package's size. number's result is returned as it is,
        // so a refused value stops the loop in parse_judge_arguments.
        return number("--package-bytes", option.value, 1ULL << 50, &args->package_bytes);
    case in_userland_option:
        args->in_userland = true;
        break;
    case own_unseal_option:
        args->own_unseal = true;
        break;
    case memory_option:
        // --memory, --timeout and --guest-seconds share a six-digit cap of 999999, while --elapsed
        // allows eight digits.
        return number("--memory", option.value, 999999, &args->memory_mib);
    case elapsed_option:
        return number("--elapsed", option.value, 99999999, &args->elapsed_seconds);
    case limit_option:
        return number("--timeout", option.value, 999999, &args->limit_seconds);
    case guest_seconds_option:
        return number("--guest-seconds", option.value, 999999, &args->guest_seconds);
    case qemu_status_option:
        // The value is read through the uint64_t n because qemu_status is an int. The 0..255 range
        // keeps the cast from changing the value. number has already reported the misuse.
        if (number("--qemu-status", option.value, 255, &n) != parse_result::go_on)
            return parse_result::misuse;
        args->qemu_status = static_cast<int>(n);
        break;
    // Only h and version reach here. answer_help_or_version's result goes back unchanged, and that
    // ends parsing whenever it is not go_on.
    default: // --help or --version
        return answer_help_or_version(option.id, own_name, usage, judge_option_table, closing);
    }
    return parse_result::go_on;
}

// The action word and the operands it takes.
parse_result take_operands(const command_line& given, judge_arguments* args) {
    // operands[0] is the action word, so an empty list names no action.
    if (given.operands.empty())
        return misuse(judge_program, "say what to do: check, judge, device-cases, drill-prepare, "
                                     "rootfs-check or rootfs-form");
    const std::string word = given.operands[0];
    // count leaves out the word itself: "judge SEALED" gives count 1.
    const size_t count = given.operands.size() - 1;
    // check takes BINARY SEALED, or SEALED alone with --in-userland. SEALED is always the last
    // operand, operands[count], and "check --in-userland a b" still takes a as BINARY. in_userland
    // is already set here because every option is applied before the operands are read.
    if (word == "check" && (count == 2 || (count == 1 && args->in_userland))) {
        args->action = judge_action::check;
        args->binary = count == 2 ? given.operands[1] : "";
        args->sealed = given.operands[count];
    } else if (word == "judge" && count == 1) {
        args->action = judge_action::judge;
        args->sealed = given.operands[1];
    } else if (word == "device-cases") {
        args->action = judge_action::device_cases;
        args->case_names.assign(given.operands.begin() + 1, given.operands.end());
        if (args->cases.empty())
            return misuse(judge_program, "device-cases needs --cases");
    } else if (word == "drill-prepare" && count == 1) {
        args->action = judge_action::drill_prepare;
        args->sealed = given.operands[1];
        if (args->out.empty())
            return misuse(judge_program, "drill-prepare needs --out");
        // drill-prepare and the rootfs actions return early, before the --token and --console test
        // at the end, which they do not need.
        return parse_result::go_on;
    } else if ((word == "rootfs-check" || word == "rootfs-form") && count == 1) {
        args->action =
            word == "rootfs-check" ? judge_action::rootfs_check : judge_action::rootfs_form;
        args->rootfs = given.operands[1];
        return parse_result::go_on;
    } else {
        // Any other word, or a known word with the wrong count, ends here. For example, "judge"
        // with two operands is reported as '2 operands'.
        return misuse(judge_program,
                      "'" + word + "' with " + std::to_string(count) + " operands: see the usage");
    }
    // Only judge and device-cases reach this test with an action other than check. Both read the
    // token and the console in read_guest.
    if (args->action != judge_action::check && (args->token.empty() || args->console.empty()))
        return misuse(judge_program, word + " needs --token and --console");
    return parse_result::go_on;
}
} // namespace

// Any result from parse_command_line other than go_on is returned as misuse. All options are
// applied before any operand is looked at, because take_operands reads in_userland, cases, out,
// token and console.
parse_result parse_judge_arguments(int argc, char** argv, judge_arguments* args) {
    command_line given;
    if (parse_command_line(judge_program, argc, argv, judge_option_table, &given) !=
        parse_result::go_on)
        return parse_result::misuse;
    // The first option that stops parsing ends the loop with its result: a refused value, --help
    // or --version. Options after it are never applied.
    for (const given_option& option : given.options) {
        const parse_result result = take_option(option, args);
        if (result != parse_result::go_on)
            return result;
    }
    return take_operands(given, args);
}
