// decrypt_tree on trees the tests build: what is decrypted, what is reported, and that it ends.
#include "tests/support/case_name.hpp"
#include "tests/support/decrypt_fixture.hpp"
#include "tests/support/device_path.hpp"
#include "tests/support/text_lines.hpp"
#include "tests/support/tree_snapshot.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using test_support::read_file;
using test_support::write_file;
using unit::capture;

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> sorted = stream_lines(text);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

class tree_walk : public unit::run_key_fixture {
  protected:
    void SetUp() override {
        run_key_fixture::SetUp();
        ASSERT_EQ(mkdir(tree().c_str(), 0700), 0);
    }
    std::string tree() const { return dir_ / "setup"; }
    std::string in_tree(const std::string& relative) const { return tree() + "/" + relative; }

    void make_dir(const std::string& relative) {
        ASSERT_EQ(mkdir(in_tree(relative).c_str(), 0700), 0) << relative;
    }
    // A sealed file in the tree whose plaintext names it, so a mix-up shows.
    void seal_file(const std::string& relative) { seal_to(in_tree(relative), "plain " + relative); }
    void expect_decrypted(const std::string& relative) {
        EXPECT_EQ(read_file(in_tree(relative)), "plain " + relative) << relative;
    }
    test_support::run_result walk() {
        return capture([&] { return decrypt_tree(tree().c_str()); });
    }
};

TEST_F(tree_walk, decrypts_every_file_at_every_depth) {
    make_dir("sub");
    make_dir("sub/deeper");
    make_dir("sub/deeper/deepest");
    make_dir("other");
    // The bookkeeping names are left alone only directly below the real setup tree.
    const char* const files[] = {"top.bin",
                                 ".hidden",
                                 "sub/one",
                                 "sub/deeper/two",
                                 "sub/deeper/deepest/three",
                                 "sub/deeper/deepest/four",
                                 "other/five",
                                 "install",
                                 "sub/manifest.mf"};
    for (const char* name : files)
        seal_file(name);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    for (const char* name : files)
        expect_decrypted(name);
}

// FIFOs print a line naming themselves, so the lines show the order of the visits: each
// subdirectory is done completely before its parent's next entry.
TEST_F(tree_walk, walks_depth_first_in_directory_order) {
    for (const char* dir : {"a", "a/b", "a/b/c", "d", "d/e"})
        make_dir(dir);
    for (const char* fifo :
         {"f1", "f2", "a/f3", "a/f4", "a/b/f5", "a/b/c/f6", "a/b/c/f7", "d/f8", "d/e/f9", "d/f10"})
        ASSERT_EQ(mkfifo(in_tree(fifo).c_str(), 0600), 0);
    // The FIFOs in the order a depth-first, pre-order walk in directory order meets them.
    std::string expected;
    int fifos = 0;
    test_support::walk_tree(tree(), [&](const std::string& relative, const struct stat& st) {
        if (S_ISFIFO(st.st_mode)) {
            expected += "Not a regular file " + in_tree(relative) + "\n";
            ++fifos;
        }
    });
    ASSERT_EQ(fifos, 10);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, expected);
}

TEST_F(tree_walk, empty_directory_prints_nothing) {
    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST_F(tree_walk, top_that_cannot_be_opened_is_reported_on_standard_error) {
    seal_file("file");
    for (const std::string& top : {dir_ / "missing", in_tree("file")}) {
        SCOPED_TRACE(top);
        const test_support::run_result run = capture([&] { return decrypt_tree(top.c_str()); });
        EXPECT_EQ(run.status, -1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "Can't open " + top + "\n");
    }
    EXPECT_EQ(read_file(in_tree("file")),
              test_support::openssl_seal("plain file", unit::run_hex_key));
}

// Root opens any directory whatever its mode, so then the walk runs in a child process that has
// given up root for the unprivileged user nobody.
TEST_F(tree_walk, subdirectory_that_cannot_be_opened_is_reported_and_the_walk_goes_on) {
    constexpr uid_t nobody = 65534;
    make_dir("locked");
    seal_file("locked/inside");
    seal_file("open.bin");
    const bool as_root = geteuid() == 0;
    if (as_root) {
        ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
        for (const char* entry : {"", "/locked", "/locked/inside", "/open.bin"})
            ASSERT_EQ(chown((tree() + entry).c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chmod(in_tree("locked").c_str(), 0), 0);
    const std::string out_path = dir_ / "out";
    const std::string err_path = dir_ / "err";

    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(10);
        if (as_root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
            _exit(11);
        if (access(tree().c_str(), R_OK | X_OK) != 0)
            _exit(12); // the temporary directory's parents are closed to nobody
        const int status = decrypt_tree(tree().c_str());
        fflush(stdout);
        fflush(stderr);
        _exit(status == 0 ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_EQ(chmod(in_tree("locked").c_str(), 0700), 0);
    ASSERT_TRUE(WIFEXITED(wait_status));
    if (WEXITSTATUS(wait_status) == 12)
        GTEST_SKIP() << dir_.path() << " cannot be reached by an unprivileged user";
    ASSERT_LT(WEXITSTATUS(wait_status), 10) << "the child could not be set up";

    EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "the parent's walk still succeeds";
    EXPECT_EQ(read_file(err_path), "Can't open " + in_tree("locked") + "\n");
    EXPECT_EQ(read_file(out_path), "");
    expect_decrypted("open.bin");
    EXPECT_EQ(read_file(in_tree("locked/inside")),
              test_support::openssl_seal("plain locked/inside", unit::run_hex_key));
}

TEST_F(tree_walk, link_to_a_file_inside_the_tree_decrypts_it_once) {
    make_dir("sub");
    seal_file("sub/target");
    ASSERT_EQ(symlink("sub/target", in_tree("relative-link").c_str()), 0);
    ASSERT_EQ(symlink(in_tree("sub/target").c_str(), in_tree("sub/absolute-link").c_str()), 0);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_decrypted("sub/target");
    // Whichever of the three paths comes first decrypts it; the other two are refused.
    std::vector<std::string> refusals;
    for (const char* path : {"sub/target", "relative-link", "sub/absolute-link"})
        refusals.push_back("Already decrypted " + in_tree(path));
    const std::vector<std::string> lines = sorted_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_NE(lines[0], lines[1]);
    for (const std::string& line : lines)
        EXPECT_NE(std::find(refusals.begin(), refusals.end(), line), refusals.end()) << line;
}

struct outside_case {
    const char* name;
    const char* target; // relative to the link, which sits in the tree's subdirectory "sub"
    bool absolute;      // target is relative to the temporary directory instead
};

class tree_walk_outside : public tree_walk, public testing::WithParamInterface<outside_case> {};

// The outside places: a file and a directory next to the tree, and a directory whose name
// starts with the tree's name, which a plain prefix comparison would take for the tree.
TEST_P(tree_walk_outside, link_leading_outside_the_tree_is_reported_and_not_followed) {
    const std::string outside_dir = dir_ / "setup-old";
    ASSERT_EQ(mkdir(outside_dir.c_str(), 0700), 0);
    const std::string outside_sealed = test_support::openssl_seal("outside", unit::run_hex_key);
    write_file(dir_ / "outside.bin", outside_sealed);
    write_file(outside_dir + "/file", outside_sealed);
    make_dir("sub");
    seal_file("sub/inside");
    const std::string target = GetParam().absolute ? dir_ / GetParam().target : GetParam().target;
    const std::string link = in_tree("sub/link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Outside the setup tree " + link + "\n");
    EXPECT_EQ(run.err, "");
    expect_decrypted("sub/inside");
    EXPECT_TRUE(read_file(dir_ / "outside.bin") == outside_sealed);
    EXPECT_TRUE(read_file(outside_dir + "/file") == outside_sealed);
}

INSTANTIATE_TEST_SUITE_P(targets, tree_walk_outside,
                         testing::Values(outside_case{"absolute_file", "outside.bin", true},
                                         outside_case{"relative_file", "../../outside.bin", false},
                                         outside_case{"absolute_directory", "setup-old", true},
                                         outside_case{
                                             "relative_file_in_directory_named_like_the_tree",
                                             "../../setup-old/file", false},
                                         outside_case{"parent_of_the_tree", "../..", false},
                                         outside_case{"file_reached_through_the_tree",
                                                      "../../setup/../outside.bin", false}),
                         test_support::case_name());

struct loop_case {
    const char* name;
    const char* link;   // in the tree
    const char* target; // relative to the link
    bool absolute;      // target is relative to the tree's top instead, and made absolute
};

class tree_walk_loop : public tree_walk, public testing::WithParamInterface<loop_case> {};

// Without the guard each of these recurses until the joined path runs out.
TEST_P(tree_walk_loop, directory_link_back_into_the_walk_is_reported_once) {
    make_dir("a");
    make_dir("a/b");
    seal_file("top");
    seal_file("a/b/deep");
    const std::string target = GetParam().absolute ? tree() + GetParam().target : GetParam().target;
    ASSERT_EQ(symlink(target.c_str(), in_tree(GetParam().link).c_str()), 0);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Already walked " + in_tree(GetParam().link) + "\n");
    EXPECT_EQ(run.err, "");
    expect_decrypted("top");
    expect_decrypted("a/b/deep");
}

INSTANTIATE_TEST_SUITE_P(
    links, tree_walk_loop,
    testing::Values(loop_case{"top_to_itself", "self", ".", false},
                    loop_case{"to_the_parent", "a/up", "..", false},
                    loop_case{"to_the_grandparent", "a/b/up", "../..", false},
                    loop_case{"to_an_ancestor_by_name", "a/b/loop", "../../a", false},
                    loop_case{"to_the_top_by_absolute_path", "a/b/top", "", true},
                    loop_case{"to_an_ancestor_by_absolute_path", "a/b/up", "/a", true}),
    test_support::case_name());

// Links that lead nowhere cannot be looked up; the walk goes on past them.
TEST_F(tree_walk, link_that_leads_nowhere_is_reported) {
    seal_file("file");
    ASSERT_EQ(symlink("no-such-file", in_tree("dangling").c_str()), 0);
    ASSERT_EQ(symlink("loop-b", in_tree("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", in_tree("loop-b").c_str()), 0);

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(sorted_lines(run.out),
              (std::vector<std::string>{"Unable to stat file: " + in_tree("dangling"),
                                        "Unable to stat file: " + in_tree("loop-a"),
                                        "Unable to stat file: " + in_tree("loop-b")}));
    expect_decrypted("file");
}

TEST_F(tree_walk, fifo_is_reported_without_being_opened) {
    ASSERT_EQ(mkfifo(in_tree("pipe").c_str(), 0600), 0);
    seal_file("file");
    // Opening the FIFO for reading would wait for a writer for ever: end the run instead.
    alarm(60);
    const test_support::run_result run = walk();
    alarm(0);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Not a regular file " + in_tree("pipe") + "\n");
    EXPECT_EQ(run.err, "");
    expect_decrypted("file");
}

// A joined path of 1023 characters fits the walk's buffer with its terminator; one of 1024
// would be cut off, and a cut-off path must be neither walked nor decrypted.
TEST_F(tree_walk, joined_path_longer_than_1023_characters_is_reported_and_skipped) {
    const std::string fits = test_support::path_below(tree(), test_support::longest_joined_path);
    const std::string deep = std::filesystem::path(fits).parent_path().string() + "/";
    for (size_t slash = fits.find('/'); slash != std::string::npos;
         slash = fits.find('/', slash + 1))
        make_dir(fits.substr(0, slash));
    const std::string too_long = deep + std::string(fits.size() - deep.size() + 1, 'g');
    ASSERT_EQ(in_tree(fits).size(), test_support::longest_joined_path);
    ASSERT_EQ(in_tree(too_long).size(), test_support::longest_joined_path + 1);
    seal_file(fits);
    seal_file(too_long);
    seal_file(deep + "short");

    const test_support::run_result run = walk();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Path too long " + in_tree(too_long) + "\n");
    EXPECT_EQ(run.err, "");
    expect_decrypted(fits);
    expect_decrypted(deep + "short");
    EXPECT_EQ(read_file(in_tree(too_long)),
              test_support::openssl_seal("plain " + too_long, unit::run_hex_key));
}

} // namespace
