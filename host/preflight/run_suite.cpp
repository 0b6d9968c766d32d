/*
 * Turns a run's verdict into a JUnit suite. It adds one case for each name in the sealed package
 * or named by a problem, then one for each known check in table order, then one for any other
 * check the verdict began. A problem goes under its file when problem_file has its index, or else
 * under the last check begun at or before that index. A case with no problem that was never judged
 * or reached gets a skip reason; any other case passes or fails by its problems.
 */
#include "run_suite.hpp"

#include "host/common/path_text.hpp"

#include <map>
#include <set>
#include <vector>

namespace {
struct check_entry {
    const char* name;
    const char* not_reached; // why a check never begun was skipped
};
constexpr const char* run_ended = "not reached: the run ended before it";
// This table's order is the order of the check cases in the suite.
const check_entry checks[] = {
    {run_check::staging, run_ended},
    {run_check::exit_status, run_ended},
    {run_check::ramdisk, run_ended},
    {run_check::listing, run_ended},
    {run_check::check_script, "not checked: setup/check is not a script unseal decrypted (its "
                              "file's case says why), or the run ended before it"},
    {run_check::patch_script, "not checked: setup/patch is not a script unseal decrypted (its "
                              "file's case says why), or the run ended before it"},
    {run_check::output, run_ended},
    {run_check::errors, run_ended},
    {run_check::guest, run_ended},
};

// Each problem's text under what it is about: a file's path, or else a check's name.
struct sorted_problems {
    std::map<std::string, std::vector<std::string>> of_file;
    std::map<std::string, std::vector<std::string>> of_check;
    std::set<std::string> checks_made;
};

sorted_problems sort_problems(const verdict& result) {
    sorted_problems sorted;
    // checks_begun pairs the index of the first problem after a check began with the check's name.
    for (const auto& [at, check] : result.checks_begun)
        sorted.checks_made.insert(check);
    for (size_t i = 0; i < result.problems.size(); ++i) {
        const auto file = result.problem_file.find(i);
        if (file != result.problem_file.end()) {
            sorted.of_file[file->second].push_back(result.problems[i]);
            continue;
        }
        std::string check = run_check::guest; // the judge begins every run with it
        // Later matches replace earlier ones: with guest begun at 0 and listing at 3, problem 4
        // goes under listing and problem 2 under guest.
        for (const auto& [at, name] : result.checks_begun)
            if (at <= i)
                check = name;
        sorted.of_check[check].push_back(result.problems[i]);
    }
    return sorted;
}

std::string lines_of(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems)
        text += (text.empty() ? "" : "\n") + problem;
    return text;
}

std::string failure_of(const std::map<std::string, std::vector<std::string>>& problems,
                       const std::string& key) {
    const auto found = problems.find(key);
    // An empty failure means no problem, so the case passes or is skipped.
    return found == problems.end() ? "" : lines_of(found->second);
}

void add_file_cases(const std::string& classname, const sealed_tree& sealed, const verdict& result,
                    const sorted_problems& sorted, junit_suite* suite) {
    // The set sorts the paths and keeps each name once, including each name of a file that has
    // several.
    std::set<std::string> paths;
    for (const auto& [path, id] : walk::names_below(sealed.staged, sealed.staged.ramdisk))
        paths.insert(path);
    for (const auto& [path, problems] : sorted.of_file)
        paths.insert(path); // one that appeared during the run
    const bool listed = sorted.checks_made.count(run_check::listing) != 0;
    for (const std::string& path : paths) {
        junit_case one;
        one.name = terminal_text(path);
        one.classname = classname;
        one.failure = failure_of(sorted.of_file, path);
        // The skip reason depends on whether the listing check was begun.
        if (one.failure.empty() && result.files_judged.count(path) == 0)
            one.skipped = listed ? "not checked: beside flash.bin and setup/, which unseal alone "
                                   "decrypts"
                                 : "not checked: the guest listed no files after the run";
        suite->cases.push_back(one);
    }
}
} // namespace

junit_suite run_suite(const std::string& name, const guest_report& guest, const sealed_tree& sealed,
                      const verdict& result, double seconds) {
    junit_suite suite;
    suite.name = name;
    suite.seconds = seconds;
    const sorted_problems sorted = sort_problems(result);
    add_file_cases(name + ".files", sealed, result, sorted, &suite);
    std::set<std::string> known;
    for (const check_entry& check : checks) {
        known.insert(check.name);
        junit_case one;
        one.name = check.name;
        one.classname = name + ".checks";
        one.failure = failure_of(sorted.of_check, check.name);
        if (one.failure.empty() && sorted.checks_made.count(check.name) == 0)
            one.skipped = check.not_reached;
        // The exit_status case takes its time from the guest's "seconds" field, and it is 0 when
        // that field cannot be read.
        if (one.name == run_check::exit_status &&
            !decimal_field(guest.run, "seconds", &one.seconds))
            one.seconds = 0;
        suite.cases.push_back(one);
    }
    // A check the caller made beside judge_run's (the walk rules' lines) is a case once begun.
    for (const auto& [at, check] : result.checks_begun)
        if (known.insert(check).second)
            suite.cases.push_back(
                {check, name + ".checks", failure_of(sorted.of_check, check), "", 0});
    return suite;
}
