// The same source tree and tables give byte-identical sealed trees, modes and times included.
#include "tests/support/seal_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace test_support;

namespace {
// A tree whose every entry, the top and the links included, has a time of its own, long past.
void write_timed_area(const std::string& src) {
    // Every entry is created before any time is set, so no later write inside a directory can move
    // a time that was already set.
    write_tree_file(src, "flash.bin", random_bytes(3000));
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/install", "clear\n");
    write_tree_file(src, "setup/app/data", random_bytes(100), 0600);
    if (symlink("app/data", (src + "/setup/alias").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    const char* paths[] = {"flash.bin",   "setup/check", "setup/install", "setup/app/data",
                           "setup/alias", "setup/app",   "setup",         ""};
    long seconds = 1000000000;
    for (const char* relative : paths) {
        // The access time is the plain second, and the modification time carries nanoseconds of
        // 123456789 plus the second modulo 1000, which stays below one second. The first entry, at
        // 1000000000, gets .123456789, and the second, at 1000086407, gets .123457196.
        const timespec times[2] = {{seconds, 0}, {seconds, 123456789 + seconds % 1000}};
        // A step of one day and seven seconds gives each of the eight entries a different second
        // and a different nanosecond part.
        seconds += 86400 + 7;
        const std::string path = *relative != '\0' ? src + "/" + relative : src;
        // AT_SYMLINK_NOFOLLOW sets the time of setup/alias itself rather than that of
        // setup/app/data, which it points to.
        if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat failed on " + path);
    }
}

// Only the case's own SOURCE_DATE_EPOCH: a package build, for one, exports its own.
run_result seal_into(const std::string& src, const std::string& dest, const std::string& env) {
    // env -u clears any inherited value first, so an empty env argument runs seal with no
    // SOURCE_DATE_EPOCH at all.
    return run_captured("env -u SOURCE_DATE_EPOCH " + env + " " + shell_quote(seal_tool()) +
                        " --tables " + shell_quote(build_tables()) + " " + shell_quote(src) + " " +
                        shell_quote(dest));
}

// Each entry's description without its time, and the times alone.
std::map<std::string, std::string> times_of(const std::map<std::string, std::string>& snapshot) {
    std::map<std::string, std::string> times;
    for (const auto& [path, description] : snapshot)
        times[path] = description.substr(description.rfind(" mtime "));
    return times;
}

// With true, DEST is made as an empty directory before seal runs; with false, seal must create it.
class seal_reproducible : public testing::TestWithParam<bool> {}; // into an existing, empty DEST

TEST_P(seal_reproducible, two_runs_give_the_same_tree_with_the_sources_times) {
    temp_dir dir;
    write_timed_area(dir / "src");
    for (const char* dest : {"one", "two"}) {
        if (GetParam()) {
            ASSERT_EQ(mkdir((dir / dest).c_str(), 0755), 0);
        }
        const run_result run = seal_into(dir / "src", dir / dest, "");
        ASSERT_EQ(run.status, 0) << run.err;
    }
    const auto one = snapshot_tree(dir / "one", true);
    EXPECT_TRUE(same_tree(snapshot_tree(dir / "two", true), one));
    // The sealed tree's times must equal the source's entry by entry, the link's and the top's
    // included, not just agree between the two runs.
    EXPECT_EQ(times_of(one), times_of(snapshot_tree(dir / "src", true)));
}

TEST_P(seal_reproducible, source_date_epoch_is_the_time_of_every_entry) {
    temp_dir dir;
    write_timed_area(dir / "src");
    if (GetParam()) {
        ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    }
    const run_result run = seal_into(dir / "src", dir / "dest", "SOURCE_DATE_EPOCH=1700000000");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sealed = snapshot_tree(dir / "dest", true);
    // Eight entries, as many as write_timed_area timed, top included.
    EXPECT_EQ(sealed.size(), 8u);
    for (const auto& [path, time] : times_of(sealed))
        EXPECT_EQ(time, " mtime 1700000000.0") << "'" << path << "'";
}

INSTANTIATE_TEST_SUITE_P(dest, seal_reproducible, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "empty" : "new");
                         });

TEST(seal_reproducible_refuses, a_source_date_epoch_that_is_no_time) {
    // The values are empty, a word, digits with trailing junk, a negative number and a number of
    // twenty digits, past what a signed 64-bit count of seconds holds.
    for (const char* value : {"", "soon", "12abc", "-5", "99999999999999999999999"}) {
        temp_dir dir;
        write_timed_area(dir / "src");
        const run_result run =
            seal_into(dir / "src", dir / "dest", "SOURCE_DATE_EPOCH=" + shell_quote(value));
        EXPECT_EQ(run.status, 1) << value;
        EXPECT_EQ(run.err, std::string("seal: SOURCE_DATE_EPOCH is '") + value +
                               "', not a number of seconds since 1970\n");
        // A refused epoch must leave no DEST behind.
        EXPECT_EQ(access((dir / "dest").c_str(), F_OK), -1) << value;
    }
}
} // namespace
