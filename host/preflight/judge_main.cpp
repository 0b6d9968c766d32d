// unseal-preflight-judge: checks what unseal-preflight was given, and judges one boot or the
// device test's cases.
#include "device_binary.hpp"
#include "device_case_files.hpp"
#include "device_cases.hpp"
#include "drill_copies.hpp"
#include "drill_judging.hpp"
#include "drill_report.hpp"
#include "drill_suite.hpp"
#include "guest_protocol.hpp"
#include "judge.hpp"
#include "judge_arguments.hpp"
#include "junit_report.hpp"
#include "preflight_report.hpp"
#include "preparation_report.hpp"
#include "rootfs_check.hpp"
#include "run_room.hpp"
#include "run_suite.hpp"
#include "sealed_tree.hpp"
#include "walk_prediction.hpp"

#include "host/common/file_io.hpp"
#include "host/common/path_text.hpp"
#include "host/common/report.hpp"
#include "host/walk/tmpfs_pages.hpp"
#include "package/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {
// True only when the path itself exists with the given S_IF* file type. lstat does not follow
// links, so a symlink named flash.bin fails, whatever it points to.
bool is_real(const std::string& path, mode_t type) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && (status.st_mode & S_IFMT) == type;
}

// SEALED itself is checked with stat, so it may be a symlink to a directory. Its flash.bin must be
// a regular file, and its setup a directory, in their own right. The result is 0 or
// report_failure's result.
int check_sealed_shape(const std::string& sealed) {
    struct stat status;
    if (stat(sealed.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return report_failure(sealed, "not a directory");
    if (!is_real(sealed + "/flash.bin", S_IFREG) || !is_real(sealed + "/setup", S_IFDIR))
        return report_failure(sealed, "not a sealed tree (flash.bin and setup/)");
    return 0;
}

// unseal decrypts flash.bin and setup/ alone: whatever else the top holds would ship sealed.
int check_top_level(const sealed_tree& tree, const std::string& sealed) {
    std::string others;
    // tree.staged.ramdisk is the staged tree's top node. Every top entry other than flash.bin and
    // setup joins the list, escaped and separated by commas, so one message names them all.
    for (const auto& [name, id] : tree.staged.nodes[tree.staged.ramdisk].entries)
        if (name != "flash.bin" && name != "setup")
            others += (others.empty() ? "" : ", ") + terminal_text(name);
    if (others.empty())
        return 0;
    return report_failure(sealed, "holds " + others +
                                      " beside flash.bin and setup/: unseal never decrypts it");
}

// Each step runs only when the one before it succeeded: the device binary (when given), the tree's
// shape, the tree read, its top level, its room on the RAM disk, and --plain. The KEY=VALUE lines
// are printed only after all of these pass, so a failure prints none of them.
int check_given(const judge_arguments& args) {
    // Without a build the userland's own unseal runs: its architecture is the userland's.
    std::string arch = args.arch;
    sealed_tree tree;
    // check_device_binary may replace arch through &arch, which is how auto becomes the binary's
    // architecture. Without BINARY, arch stays as given, including auto.
    if ((!args.binary.empty() &&
         check_device_binary(args.binary, args.arch, args.in_userland, &arch) != 0) ||
        check_sealed_shape(args.sealed) != 0 || read_sealed_tree(args.sealed, false, &tree) != 0 ||
        check_top_level(tree, args.sealed) != 0)
        return 1;
    // room_of sizes the run from the tree. staged_bytes, tested next against the RAM disk's size,
    // is page-rounded and can exceed regular_bytes, so the overflow message is given both.
    const run_room room = room_of(tree);
    // The device stages the package on its RAM disk, which counts whole pages.
    if (room.staged_bytes > staging::ramdisk_bytes) {
        (void)report_failure(args.sealed,
                             walk::ramdisk_overflow(tree.regular_bytes, room.staged_bytes));
        return 1;
    }
    // A symlink to a directory fails is_real, which uses lstat, and is then accepted by stat,
    // which follows it. Only a path that is not a directory either way is refused.
    if (!args.plain.empty() && !is_real(args.plain, S_IFDIR)) {
        struct stat status;
        if (stat(args.plain.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            (void)report_failure(args.plain, "not a directory");
            return 1;
        }
    }
    // A fact a line, KEY=VALUE; the tree's name as the terminal may show it, no newline in it.
    printf("arch=%s\n", arch.c_str());
    struct figure {
        const char* key;
        uint64_t value;
    };
    // The six figures print in this order, between arch= and sealed=. package_bytes is the tree's
    // regular bytes, not the page-rounded staged size.
    const figure figures[] = {
        {"package_bytes", tree.regular_bytes},   {"ramdisk_mib", room.ramdisk_mib},
        {"ramdisk_inodes", room.ramdisk_inodes}, {"work_mib", room.work_mib},
        {"memory_mib", room.memory_mib},         {"timeout_seconds", room.timeout_seconds}};
    for (const auto& [key, value] : figures)
        printf("%s=%llu\n", key, static_cast<unsigned long long>(value));
    printf("sealed=%s\n", terminal_text(args.sealed).c_str());
    return 0;
}

// With sections given, the drills' records go there and the guest's are the rest's.
int read_guest(const judge_arguments& args, guest_report* guest,
               std::vector<drill_section>* sections = nullptr) {
    // The token is checked before the console file is read, so a bad --token is reported first
    // even when LOG cannot be read.
    if (!is_guest_token(args.token))
        return report_message("--token takes 32 hex digits");
    std::string console;
    if (read_whole_file(args.console, &console) != 0)
        return -1;
    // With --drills, the console also holds the drills' boots. split_drill_sections keeps only the
    // main run's lines for parse_guest_console and hands the drills' sections back through
    // sections. swap moves the main run into console without copying it.
    if (sections != nullptr) {
        std::string main_run;
        split_drill_sections(console, args.token, &main_run, sections);
        console.swap(main_run);
    }
    *guest = parse_guest_console(console, args.token);
    return 0;
}

// Each sealed regular file's plaintext digest, for those SRC holds.
int plain_digests(const sealed_tree& tree, const std::string& plain,
                  std::map<std::string, std::string>* digests) {
    // Only the sealed tree's regular files are hashed. A name with no regular file under SRC is
    // skipped and gets no entry, while a hashing failure ends the walk with -1.
    for (const auto& [name, id] : walk::names_below(tree.staged, tree.staged.ramdisk)) {
        if (tree.staged.nodes[id].type != walk::kind::regular)
            continue;
        const std::string path = plain + "/" + name;
        struct stat status;
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        // operator[] creates the map entry that file_sha256 then fills in.
        if (file_sha256(path, &(*digests)[name]) != 0)
            return -1;
    }
    return 0;
}

// Each drill's verdict after the main run's report; the unsafe drills' count, or -1.
int judge_fault_drills(const judge_arguments& args, const sealed_tree& tree,
                       const judge_options& options, const std::vector<drill_section>& sections,
                       std::vector<drill_outcome>* kept) {
    std::vector<drill_plan> plans;
    std::vector<drill_run> runs;
    std::vector<drill_outcome>& outcomes = *kept;
    // The plans are made again from the tree and the trailer flag, the same inputs drill_prepare
    // passes to plan_drills. The runs read from --drills' drills.conf are then judged against
    // them.
    const std::string problem = plan_drills(tree, args.trailer, &plans);
    if (!problem.empty())
        return report_failure(args.sealed, "no fault drill: " + problem);
    // Returns -1 on a read or judging failure. judge treats any result other than 0, including
    // this -1 and report_failure's result above, as a reason to exit 1.
    if (read_drills_conf(args.drills, &runs) != 0 ||
        judge_drills(tree, args.drills, plans, runs, sections, options, &outcomes) != 0)
        return -1;
    print_drill_report(stdout, plans, outcomes);
    // Counts the outcomes whose safe is false, so 0 means every drill was safe.
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(),
                                          [](const drill_outcome& o) { return !o.safe; }));
}

// The run's suite and each drill's, for --report-junit.
std::vector<junit_suite> report_suites(const guest_report& guest, const sealed_tree& tree,
                                       const verdict& result, uint64_t guest_seconds,
                                       const std::vector<drill_outcome>& drills) {
    // The main run's suite comes first, followed by one suite per drill in the order judge_drills
    // produced the outcomes.
    std::vector<junit_suite> suites = {
        run_suite(judge_program, guest, tree, result, static_cast<double>(guest_seconds))};
    for (const drill_outcome& drill : drills)
        suites.push_back(drill_suite(judge_program, drill));
    return suites;
}

// Reads the console and the sealed tree, predicts the walk rules' lines, judges the run and the
// preparation, and prints their reports. It then judges any drills and writes --report-junit. Exit
// 0 requires no problem from the run or the preparation and no unsafe drill.
int judge(const judge_arguments& args) {
    guest_report guest;
    sealed_tree tree;
    judge_options options;
    options.trailer = args.trailer;
    options.limit_seconds = args.limit_seconds;
    options.qemu_status = args.qemu_status;
    options.plain_root = args.plain;
    std::vector<drill_section> sections;
    // The console is split into drill sections only when --drills is given. With --plain,
    // options.plain_digests is filled before judge_run reads options.
    if (read_guest(args, &guest, args.drills.empty() ? nullptr : &sections) != 0 ||
        read_sealed_tree(args.sealed, true, &tree) != 0 ||
        (!args.plain.empty() && plain_digests(tree, args.plain, &options.plain_digests) != 0))
        return 1;
    walk::predicted_run predicted;
    // predict_from_walk_rules returns a non-empty text naming what it could not predict. judge_run
    // still runs with whatever predicted holds.
    const std::string unpredicted = predict_from_walk_rules(tree, guest, args.trailer, &predicted);
    // When the guest listed its files, a walk_rules mark is set at the current problem count, so
    // the problems added after it belong to that check.
    verdict result = judge_run(guest, tree, predicted, options);
    // Without the guest's listing the names' order is assumed; that matters only once listed.
    if (guest.listed)
        result.checks_begun.push_back({result.problems.size(), run_check::walk_rules});
    // This problem is pushed after the walk_rules mark, so it counts under that check. Like the
    // mark, it is added only when the guest listed its files.
    if (!unpredicted.empty() && guest.listed)
        result.problems.push_back("the walk rules' lines for this tree are not known: " +
                                  terminal_text(unpredicted));
    // The preparation's problems join the run's before printing, so they count in the report's
    // PASS or FAIL line and in the exit status.
    const preparation_verdict preparation = judge_preparation(guest);
    result.problems.insert(result.problems.end(), preparation.problems.begin(),
                           preparation.problems.end());
    // Output order is the preparation first, then the run's report, then, with --drills, each
    // drill's verdict.
    print_preparation(stdout, preparation);
    print_report(stdout, guest, result,
                 {tree.regular_bytes, args.guest, args.guest_seconds, args.counted, args.verbose});
    std::vector<drill_outcome> drills;
    const int unsafe_drills =
        args.drills.empty() ? 0 : judge_fault_drills(args, tree, options, sections, &drills);
    // A failed JUnit write makes the exit status 1 even when the run passed. Without
    // --report-junit, nothing is written.
    if (!args.report_junit.empty() &&
        write_junit_report(args.report_junit,
                           report_suites(guest, tree, result, args.guest_seconds, drills)) != 0)
        return 1;
    return result.problems.empty() && unsafe_drills == 0 ? 0 : 1;
}

// The fault drill's copies of the package, and drills.conf, in the empty directory --out.
int drill_prepare(const judge_arguments& args) {
    // The tree is checked and read as check and judge do. The plans are printed only after
    // write_drill_copies returns 0, that is, once the copies and drills.conf are in place.
    sealed_tree tree;
    std::vector<drill_plan> plans;
    if (check_sealed_shape(args.sealed) != 0 || read_sealed_tree(args.sealed, true, &tree) != 0)
        return 1;
    const std::string problem = plan_drills(tree, args.trailer, &plans);
    if (!problem.empty()) {
        (void)report_failure(args.sealed, "no fault drill: " + problem);
        return 1;
    }
    if (write_drill_copies(args.sealed, tree, plans, args.out) != 0)
        return 1;
    print_drill_plans(stdout, plans);
    return 0;
}

// The device test's cases, each judged from the boot's console against its expectations.
int device_cases(const judge_arguments& args) {
    // With no NAME operands, the names come from read_case_order on --cases. A case whose
    // expectations cannot be read is kept and marked unreadable, so the other cases are still
    // judged. print_device_cases returns how many cases failed, and any failure makes the exit
    // status 1.
    guest_report guest;
    std::vector<std::string> names = args.case_names;
    if (read_guest(args, &guest) != 0 ||
        (names.empty() && read_case_order(args.cases, &names) != 0))
        return 1;
    std::vector<device_case> cases;
    for (const std::string& name : names) {
        device_case c;
        c.name = name;
        c.readable = read_case_expectations(args.cases, name, &c.expected) == 0;
        cases.push_back(c);
    }
    const int failed =
        print_device_cases(stdout, guest, cases, args.qemu_status, args.limit_seconds, args.counted,
                           {args.guest, args.machine, args.guest_seconds, args.elapsed_seconds});
    return failed == 0 ? 0 : 1;
}

// Dispatches on the action take_operands set. Each action's result is the process's exit status.
int run(judge_arguments& args) {
    switch (args.action) {
    case judge_action::check:
        return check_given(args);
    case judge_action::judge:
        return judge(args);
    case judge_action::device_cases:
        return device_cases(args);
    case judge_action::drill_prepare:
        return drill_prepare(args);
    case judge_action::rootfs_check:
        return check_rootfs(
            {args.rootfs, args.arch, args.package_bytes, args.memory_mib, args.own_unseal});
    case judge_action::rootfs_form:
        return print_rootfs_form(args.rootfs);
    }
    // Reached only for a value outside judge_action's enumerators.
    return 1;
}
} // namespace

// run_host_tool is given parse_judge_arguments and run, with judge_program as the name that
// messages begin with.
int main(int argc, char** argv) {
    return run_host_tool<judge_arguments>(judge_program, argc, argv, parse_judge_arguments, run);
}
