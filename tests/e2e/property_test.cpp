// The walk's promises on trees that nobody drew: each generated tree goes through the real
// unseal -d in the sandbox, many trees to a namespace, and its result is held against what the
// documented rules say of that tree (walk_oracle.hpp). The budget comes from the environment
// (scripts/run-property-test.sh sets it):
//   UNSEAL_PROPERTY_TREES       trees to run (default 300; 150 in the sanitizers' build, 40
//                               under an emulator, 25 under a wrapper such as valgrind)
//   UNSEAL_PROPERTY_MINUTES     stop once this much time has passed (no tree limit then unless
//                               UNSEAL_PROPERTY_TREES is given too)
//   UNSEAL_PROPERTY_FIRST_SEED  the first tree's seed (default 1); tree i has seed FIRST + i
//   UNSEAL_PROPERTY_SEED        run only the tree of this seed, and print it
//   UNSEAL_PROPERTY_BATCH       trees to a namespace (default 24)
#include "random_tree.hpp"
#include "sealable_tree.hpp"
#include "tests/support/raw_cipher.hpp"
#include "tests/support/sandbox_case.hpp"
#include "tests/support/seal_support.hpp"
#include "walk_oracle.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>

namespace e2e {
namespace {

struct property_budget {
    long trees = 0;     // 0: as many as the minutes allow
    double minutes = 0; // 0: no limit on time
    uint64_t first_seed = 1;
    bool replay = false; // one tree, printed whatever the result
    int batch = 24;
};

const char* environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

property_budget budget_from_environment() {
    property_budget budget;
    // Under qemu-user or valgrind each run of unseal costs a second or more; the sanitizers'
    // build about twice the native one.
    if (UNSEAL_TEST_EMULATOR[0] != '\0')
        budget.trees = 40;
    else if (environment_value("UNSEAL_TEST_WRAPPER"))
        budget.trees = 25;
    else
        budget.trees = UNSEAL_TEST_SANITIZED ? 150 : 300;
    if (const char* minutes = environment_value("UNSEAL_PROPERTY_MINUTES")) {
        budget.minutes = std::atof(minutes);
        budget.trees = 0;
    }
    if (const char* trees = environment_value("UNSEAL_PROPERTY_TREES"))
        budget.trees = std::atol(trees);
    if (const char* first = environment_value("UNSEAL_PROPERTY_FIRST_SEED"))
        budget.first_seed = std::strtoull(first, nullptr, 10);
    if (const char* batch = environment_value("UNSEAL_PROPERTY_BATCH"))
        budget.batch = std::max(1, std::atoi(batch));
    if (const char* seed = environment_value("UNSEAL_PROPERTY_SEED")) {
        budget.first_seed = std::strtoull(seed, nullptr, 10);
        budget.trees = 1;
        budget.minutes = 0;
        budget.replay = true;
    }
    return budget;
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        throw std::runtime_error("realpath failed on " + path);
    return resolved;
}

// The cases' folders on a tmpfs that only this process and its children see: on a journalling
// disk that discards freed blocks, removing the thousands of files a run makes took longer than
// the runs. The tmpfs lies on an empty folder of TMPDIR, mounted in a mount namespace of this
// process's own, so the host never sees it; TMPDIR names it while the object lives.
class private_scratch {
  public:
    private_scratch() {
        const char* previous = std::getenv("TMPDIR");
        if (previous != nullptr)
            previous_ = previous;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("unseal-property", dir_.path().c_str(), "tmpfs", 0, "size=2G,mode=0700") != 0)
            return; // the cases go to TMPDIR itself, more slowly
        mounted_ = true;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~private_scratch() {
        if (!mounted_)
            return;
        if (previous_.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", previous_.c_str(), 1);
        (void)umount2(dir_.path().c_str(), MNT_DETACH);
    }
    private_scratch(const private_scratch&) = delete;
    private_scratch& operator=(const private_scratch&) = delete;
    bool mounted() const { return mounted_; }

  private:
    temp_dir dir_;
    std::string previous_;
    bool mounted_ = false;
};

// A tree staged into one of the two sandboxes of its batch.
struct staged_tree {
    property::tree tree;
    sandbox_case* in = nullptr;
    int number = 0; // N of CASE/batch/N
    std::string staging_dir() const {
        return in->batch_area() + "/" + std::to_string(number) + "/ramdisk";
    }
};

// Lines of expected that actual lacks, "-", and of actual that expected lacks, "+".
std::string line_differences(std::vector<std::string> actual, std::vector<std::string> expected) {
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> missing;
    std::vector<std::string> unexpected;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    std::string text;
    for (const auto& line : missing)
        text += "  - " + line + "\n";
    for (const auto& line : unexpected)
        text += "  + " + line + "\n";
    return text;
}

// The library's reason a line of standard error gives, or the whole line when it is no error
// line of the library.
std::string reason_of(const std::string& line) {
    for (const char* reason : {"bad decrypt", "wrong final block length"})
        if (line.find(":error:") != std::string::npos &&
            line.find(std::string(":") + reason + ":") != std::string::npos)
            return reason;
    return line;
}

// Everything the run did that the rules do not say, or "".
std::string differences(const staged_tree& s, const sandbox_run& r,
                        const test_support::tree_snapshot& staged,
                        const test_support::tree_snapshot& outside_before,
                        std::string* expected_text, std::map<std::string, long>* outcomes) {
    property::tree t = s.tree;
    const std::string order_problem = property::take_directory_order(t, r.order);
    if (!order_problem.empty())
        return "  " + order_problem + "\n";
    const walk::predicted_run expected = property::expected_outcome(t);
    for (const auto& line : expected.lines) {
        *expected_text += "  " + line + "\n";
        const size_t error = line.rfind(" (");
        ++(*outcomes)[line.substr(0, line.find(" /mnt/")) +
                      (line.back() == ')' && error != std::string::npos ? line.substr(error) : "")];
    }
    for (const auto& reason : expected.library_reasons) {
        *expected_text += "  (standard error) " + reason + "\n";
        ++(*outcomes)["refused by the library: " + reason];
    }
    (*outcomes)["decrypted"] += static_cast<long>(expected.decrypted.size());

    std::string problems;
    if (r.status != 0)
        problems += "  exit status " + std::to_string(r.status) +
                    " (124: it hung; 128 and more: a signal)\n";
    const std::string output = line_differences(stream_lines(r.out), expected.lines);
    if (!output.empty())
        problems +=
            " standard output, - expected but not printed, + printed but not expected:\n" + output;
    std::vector<std::string> reasons;
    for (const auto& line : stream_lines(r.err))
        reasons.push_back(reason_of(line));
    const std::string errors = line_differences(reasons, expected.library_reasons);
    if (!errors.empty())
        problems += " standard error, by the library's reason:\n" + errors;

    test_support::tree_snapshot after_expected = staged;
    for (const auto& [path, id] : property::names_below(t, property::staging_root))
        if (expected.decrypted.count(id) != 0)
            after_expected[path] =
                test_support::file_description(t.nodes[id].mode, expected.decrypted.at(id));
    test_support::tree_snapshot after = test_support::snapshot_tree(r.out_dir + "/ramdisk");
    after.erase("");
    const auto same = test_support::same_tree(after, after_expected);
    if (!same)
        problems += " the staging area after the run: " + std::string(same.message()) + "\n";
    const auto outside_same =
        test_support::same_tree(test_support::snapshot_tree(t.outside_dir), outside_before);
    if (!outside_same)
        problems += " outside the staging area: " + std::string(outside_same.message()) + "\n";
    return problems;
}

struct run_figures {
    long trees = 0;
    property::tree_figures totals;
    double making = 0;  // generating, writing and snapshotting the trees
    double running = 0; // the sandboxes
    double checking = 0;
    std::map<std::string, long> outcomes; // what the oracle expected, by kind, over all trees
};

// One batch: its trees, staged into two sandboxes, without the verifier and with it.
struct tree_batch {
    sandbox_case plain;
    sandbox_case verified;
    std::vector<staged_tree> trees;
    std::vector<test_support::tree_snapshot> staged;  // each staging area as written
    std::vector<test_support::tree_snapshot> outside; // each tree's outside files as written
    int counts[2] = {0, 0};                           // trees in plain, in verified
};

// The tree's plaintext through seal into its staging area, which must be what seal is to write;
// the tree becomes the sealed one. "" or what went wrong.
std::string seal_with_seal(staged_tree& s, const std::string& folder) {
    const property::sealing sealing = property::sealing_of(s.tree);
    property::write_tree(sealing.plaintext, folder + "/plaintext");
    const test_support::run_result run = test_support::run_seal(
        "--tables " + shell_quote(test_support::build_tables()) +
        (s.tree.verifier ? " --no-trailer " : " ") + shell_quote(folder + "/plaintext") + " " +
        shell_quote(s.staging_dir()));
    if (run.status != 0)
        return "seal exited " + std::to_string(run.status) + ":\n" + run.err +
               property::tree_listing(sealing.plaintext);
    property::write_staging_area(sealing.sealed, folder + "/expected");
    auto written = test_support::snapshot_tree(s.staging_dir());
    auto expected = test_support::snapshot_tree(folder + "/expected");
    written.erase("");
    expected.erase("");
    const auto same = test_support::same_tree(written, expected);
    if (!same)
        return std::string("seal wrote another tree: ") + same.message() + "\n" +
               property::tree_listing(sealing.sealed);
    s.tree = sealing.sealed;
    return "";
}

// Generates and writes the trees of seeds first .. first+count-1; "" or why it could not. Every
// other tree is sealed by seal from its plaintext.
std::string stage_batch(tree_batch& b, uint64_t first, long count) {
    b.verified.with_verifier();
    std::string batch_dirs[2];
    int index = 0;
    for (sandbox_case* c : {&b.plain, &b.verified}) {
        if (mkdir(c->batch_area().c_str(), 0755) != 0)
            return "cannot make " + c->batch_area();
        batch_dirs[index++] = real_path(c->batch_area());
    }
    for (uint64_t seed = first; seed < first + static_cast<uint64_t>(count); ++seed) {
        const int which = property::has_verifier(seed) ? 1 : 0;
        staged_tree s;
        s.in = which == 1 ? &b.verified : &b.plain;
        s.number = ++b.counts[which];
        const std::string folder = batch_dirs[which] + "/" + std::to_string(s.number);
        try {
            if (mkdir(folder.c_str(), 0755) != 0)
                return "cannot make " + folder;
            s.tree = property::generate_tree(seed, folder + "/outside");
            if (seed % 2 == 1) {
                const std::string problem = seal_with_seal(s, folder);
                if (!problem.empty())
                    return "the tree of seed " + std::to_string(seed) + ": " + problem;
            } else {
                property::write_tree(s.tree, s.staging_dir());
            }
        } catch (const std::exception& e) {
            return "the tree of seed " + std::to_string(seed) + " cannot be made: " + e.what();
        }
        b.staged.push_back(test_support::snapshot_tree(s.staging_dir()));
        b.staged.back().erase(""); // the RAM disk's own mode is the sandbox's
        b.outside.push_back(test_support::snapshot_tree(s.tree.outside_dir));
        b.trees.push_back(std::move(s));
    }
    return "";
}

// The sealing here is the library's own: it must be what the command line gives.
void expect_sealing_of_the_command_line(const property::tree& t) {
    const property::node& victim = t.nodes[t.nodes[property::outside_root].entries.front().second];
    EXPECT_TRUE(same_bytes(victim.bytes, openssl_seal(*victim.plaintext)))
        << "the raw sealing of the tree of seed " << t.seed;
}

// Both sandboxes at once, as a run waits on its processes more than it computes; each tree's
// result, in the order of b.trees.
std::vector<sandbox_run> run_batch(tree_batch& b) {
    auto run = [](sandbox_case& c, int count) {
        return count > 0 ? c.run_batch(count, {"-d"}) : std::vector<sandbox_run>{};
    };
    auto plain = std::async(std::launch::async, run, std::ref(b.plain), b.counts[0]);
    const std::vector<sandbox_run> verified = run(b.verified, b.counts[1]);
    const std::vector<sandbox_run> plain_runs = plain.get();
    std::vector<sandbox_run> results;
    for (const staged_tree& s : b.trees)
        results.push_back(s.in == &b.plain ? plain_runs[s.number - 1] : verified[s.number - 1]);
    return results;
}

class random_packages : public sandbox_test {};

TEST_F(random_packages, every_generated_tree_ends_as_the_documented_rules_say) {
    const property_budget budget = budget_from_environment();
    private_scratch scratch;
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    std::cout << "property test: first seed " << budget.first_seed << ", "
              << (budget.trees > 0 ? std::to_string(budget.trees) + " trees" : "no tree limit")
              << (budget.minutes > 0 ? ", " + std::to_string(budget.minutes) + " minutes" : "")
              << ", " << budget.batch << " trees to a namespace"
              << (scratch.mounted() ? ", on a private tmpfs" : "") << std::endl;
    run_figures figures;
    int failed = 0;
    uint64_t seed = budget.first_seed;
    while (failed == 0 && (budget.trees == 0 || figures.trees < budget.trees) &&
           (budget.minutes == 0 || seconds() < budget.minutes * 60)) {
        const long count = budget.trees == 0
                               ? budget.batch
                               : std::min<long>(budget.batch, budget.trees - figures.trees);
        double mark = seconds();
        tree_batch b;
        const std::string problem = stage_batch(b, seed, count);
        ASSERT_EQ(problem, "");
        seed += static_cast<uint64_t>(count);
        expect_sealing_of_the_command_line(b.trees.front().tree);
        figures.making += seconds() - mark;
        mark = seconds();
        const std::vector<sandbox_run> results = run_batch(b);
        figures.running += seconds() - mark;
        mark = seconds();

        for (size_t i = 0; i < b.trees.size() && failed < 3; ++i) {
            const staged_tree& s = b.trees[i];
            const sandbox_run& r = results[i];
            std::string expected_text;
            const std::string problems =
                differences(s, r, b.staged[i], b.outside[i], &expected_text, &figures.outcomes);
            const property::tree_figures f = property::figures_of(s.tree);
            figures.totals.files += f.files;
            figures.totals.symbolic_links += f.symbolic_links;
            figures.totals.hard_links += f.hard_links;
            figures.totals.entries += f.entries;
            ++figures.trees;
            if (budget.replay)
                std::cout << property::tree_listing(s.tree) << "expected on standard output:\n"
                          << expected_text << "printed:\n"
                          << r.out << "standard error:\n"
                          << r.err;
            if (problems.empty())
                continue;
            ++failed;
            ADD_FAILURE() << "tree of seed " << s.tree.seed << " (replay: "
                          << "scripts/run-property-test.sh --seed " << s.tree.seed << "):\n"
                          << problems << property::tree_listing(s.tree)
                          << "expected on standard output:\n"
                          << expected_text;
        }
        figures.checking += seconds() - mark;
        // A long run says how far it has come.
        if (figures.trees / 1000 != (figures.trees - count) / 1000)
            std::cout << "property test: " << figures.trees << " trees so far, "
                      << static_cast<long>(seconds()) << " s" << std::endl;
    }
    std::cout << "property test: outcomes expected";
    for (const auto& [outcome, count] : figures.outcomes)
        std::cout << "; " << outcome << ": " << count;
    std::cout << std::endl;
    const double elapsed = seconds();
    std::cout << "property test: " << figures.trees << " trees (seeds " << budget.first_seed << "-"
              << budget.first_seed + static_cast<uint64_t>(figures.trees) - 1 << "), "
              << figures.totals.files << " files, " << figures.totals.symbolic_links
              << " symbolic links, " << figures.totals.hard_links << " hard links, "
              << figures.totals.entries << " entries, " << static_cast<long>(elapsed * 10) / 10.0
              << " s (" << static_cast<long>(figures.trees / elapsed * 10) / 10.0
              << " trees/s; making " << static_cast<long>(figures.making * 10) / 10.0
              << " s, running " << static_cast<long>(figures.running * 10) / 10.0 << " s, checking "
              << static_cast<long>(figures.checking * 10) / 10.0 << " s), " << failed << " failed"
              << std::endl;
}

} // namespace
} // namespace e2e
