// The source tree changed between seal's scan and its write: whatever is there by then that the
// scan did not see is refused, nothing from outside the tree gets into the package, and nothing
// written is kept. The test runs the two phases itself and changes the tree in between.
#include "host/common/report.hpp"
#include "host/seal/scan.hpp"
#include "host/seal/write.hpp"
#include "host/tables/tables_loading.hpp"
#include "tests/support/after_fstatat.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/seal_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

using namespace test_support;

namespace {
const char host_secret[] = "a file of the build host, outside the tree";

// A staging area in dir/src, and a host folder dir/host laid out like its setup/ tree, which a
// swapped entry leads to.
void write_trees(const temp_dir& dir) {
    const std::string src = dir / "src";
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/app/data", "app data");
    write_tree_file(src, "setup/app/lib/code", "library code");
    if (symlink("app/data", (src + "/setup/alias").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    for (const char* relative : {"host/check", "host/app/data", "host/app/lib/code", "host/data",
                                 "host/lib/code", "host/secret"})
        write_tree_file(dir.path(), relative, host_secret);
}

void swap_for_link(const std::string& path, const std::string& target) {
    const std::string aside = path + ".scanned";
    if (rename(path.c_str(), aside.c_str()) != 0 || symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot swap " + path);
}

struct race_case {
    const char* name;
    // What changes in the tree (dir/src) after the scan.
    std::function<void(const temp_dir& dir)> change;
    const char* relative; // the entry reported, below src
    const char* reason;   // after "changed since it was scanned: "
};

void PrintTo(const race_case& c, std::ostream* os) {
    *os << c.name;
}

const race_case race_cases[] = {
    {"directory_swapped_for_a_link_to_a_host_folder",
     [](const temp_dir& dir) { swap_for_link(dir / "src/setup/app", dir / "host"); }, "setup/app",
     "now a symbolic link, not a directory"},
    {"setup_swapped_for_a_link_to_a_host_folder",
     [](const temp_dir& dir) { swap_for_link(dir / "src/setup", dir / "host"); }, "setup",
     "now a symbolic link, not a directory"},
    {"file_swapped_for_a_fifo",
     [](const temp_dir& dir) {
         ASSERT_EQ(unlink((dir / "src/setup/app/data").c_str()), 0);
         ASSERT_EQ(mkfifo((dir / "src/setup/app/data").c_str(), 0644), 0);
     },
     "setup/app/data", "now a FIFO, not a regular file"},
    {"file_swapped_for_a_link_to_a_host_file",
     [](const temp_dir& dir) { swap_for_link(dir / "src/setup/check", dir / "host/secret"); },
     "setup/check", "now a symbolic link, not a regular file"},
    {"flash_image_swapped_for_a_link_to_a_host_file",
     [](const temp_dir& dir) { swap_for_link(dir / "src/flash.bin", dir / "host/secret"); },
     "flash.bin", "now a symbolic link, not a regular file"},
    {"file_replaced_by_another_of_its_size",
     [](const temp_dir& dir) {
         write_file(dir / "new", "APP DATA");
         ASSERT_EQ(rename((dir / "new").c_str(), (dir / "src/setup/app/data").c_str()), 0);
     },
     "setup/app/data", "another file in its place"},
    {"file_grown",
     [](const temp_dir& dir) { write_file(dir / "src/setup/app/data", "app data, and more"); },
     "setup/app/data", "18 bytes now, 8 then"},
    {"directory_swapped_for_a_file",
     [](const temp_dir& dir) {
         ASSERT_EQ(rename((dir / "src/setup/app").c_str(), (dir / "app.scanned").c_str()), 0);
         write_file(dir / "src/setup/app", "a file now");
     },
     "setup/app", "now a regular file, not a directory"},
    {"link_swapped_for_a_directory",
     [](const temp_dir& dir) {
         ASSERT_EQ(unlink((dir / "src/setup/alias").c_str()), 0);
         ASSERT_EQ(mkdir((dir / "src/setup/alias").c_str(), 0755), 0);
     },
     "setup/alias", "now a directory, not a symbolic link"},
    // A link is made anew: either another inode or, where the number is taken again at once,
    // another text.
    {"link_pointed_out_of_the_tree",
     [](const temp_dir& dir) {
         ASSERT_EQ(unlink((dir / "src/setup/alias").c_str()), 0);
         ASSERT_EQ(symlink("../../host/secret", (dir / "src/setup/alias").c_str()), 0);
     },
     "setup/alias", ""},
    // Every entry is taken by its identity: a whole other tree at the same path is not the one
    // scanned, though each of its paths is as it was.
    {"whole_tree_replaced_by_a_copy",
     [](const temp_dir& dir) {
         ASSERT_EQ(rename((dir / "src").c_str(), (dir / "src.scanned").c_str()), 0);
         ASSERT_EQ(run_command("cp -a " + shell_quote(dir / "src.scanned") + " " +
                               shell_quote(dir / "src")),
                   0);
     },
     "setup", "another file in its place"},
};

class seal_phases : public testing::Test {
  protected:
    void SetUp() override {
        set_report_program("seal");
        position_tables tables;
        ASSERT_EQ(
            load_tables(build_tables().c_str(), tables_policy{false, ""}, &tables, &material_), 0);
        // Should the write ever wait on a FIFO again, the run ends here instead of hanging.
        alarm(120);
    }
    void TearDown() override { alarm(0); }

    // Scans src, lets change act, then writes into DEST (new, or empty when dest_exists); the
    // write's status and what it reported. With looked_at, change acts during the write instead,
    // once the write has looked at that name and before it opens it.
    int scan_change_write(const temp_dir& dir, bool dest_exists,
                          const std::function<void(const temp_dir&)>& change, std::string* err,
                          const std::string& looked_at = "") {
        std::vector<tree_entry> entries;
        EXPECT_EQ(scan_staging_area(dir / "src", scan_options{false, true, false}, &entries), 0);
        if (dest_exists) {
            EXPECT_EQ(mkdir((dir / "out/dest").c_str(), 0755), 0);
        }
        if (change && looked_at.empty())
            change(dir);
        before_ = snapshot_tree(dir / "out");
        if (!looked_at.empty())
            after_fstatat::arm(looked_at, [&] { change(dir); });
        const seal_options options{true, {}, false, {}};
        int status = 0;
        *err = standard_error_of([&] {
            status = write_sealed_tree(dir / "src", dir / "out/dest", dest_exists, entries,
                                       material_, options);
        });
        after_fstatat::disarm();
        return status;
    }

    key_and_iv material_;
    tree_snapshot before_;
};

class seal_race : public seal_phases, public testing::WithParamInterface<race_case> {};

TEST_P(seal_race, the_changed_entry_is_refused_and_nothing_written_is_kept) {
    for (const bool dest_exists : {false, true}) {
        temp_dir dir;
        write_trees(dir);
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
        std::string err;
        const int status = scan_change_write(dir, dest_exists, GetParam().change, &err);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(status, -1) << dest_exists;
        EXPECT_EQ(err.rfind("seal: " + dir / "src/" + GetParam().relative +
                                ": changed since it was scanned: " + GetParam().reason,
                            0),
                  0u)
            << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // DEST as it was, and no work area beside it or inside it.
        EXPECT_TRUE(same_tree(snapshot_tree(dir / "out"), before_)) << dest_exists;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, seal_race, testing::ValuesIn(race_cases), case_name());

// The same entries swapped in the instant between the write's look at a name and its open: the
// open descriptor is checked again, and what it reaches is refused.
struct swap_case {
    const char* name;
    const char* looked_at; // the name whose look the swap follows
    std::function<void(const temp_dir& dir)> swap;
    const char* relative; // the entry reported, below src
    const char* reason;   // after "changed since it was scanned: "
};

void PrintTo(const swap_case& c, std::ostream* os) {
    *os << c.name;
}

const swap_case swap_cases[] = {
    {"file_swapped_for_another_of_its_size", "data",
     [](const temp_dir& dir) {
         write_file(dir / "new", "APP DATA");
         ASSERT_EQ(rename((dir / "new").c_str(), (dir / "src/setup/app/data").c_str()), 0);
     },
     "setup/app/data", "another file in its place"},
    {"file_swapped_for_a_fifo", "data",
     [](const temp_dir& dir) {
         ASSERT_EQ(unlink((dir / "src/setup/app/data").c_str()), 0);
         ASSERT_EQ(mkfifo((dir / "src/setup/app/data").c_str(), 0644), 0);
     },
     "setup/app/data", "now a FIFO, not a regular file"},
    {"directory_swapped_for_a_host_folder", "lib",
     [](const temp_dir& dir) {
         ASSERT_EQ(rename((dir / "src/setup/app/lib").c_str(), (dir / "lib.scanned").c_str()), 0);
         ASSERT_EQ(rename((dir / "host/lib").c_str(), (dir / "src/setup/app/lib").c_str()), 0);
     },
     "setup/app/lib", "another file in its place"},
};

class seal_swap : public seal_phases, public testing::WithParamInterface<swap_case> {};

TEST_P(seal_swap, between_look_and_open_is_refused_and_nothing_written_is_kept) {
    temp_dir dir;
    write_trees(dir);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    std::string err;
    const int status = scan_change_write(dir, false, GetParam().swap, &err, GetParam().looked_at);
    ASSERT_TRUE(after_fstatat::fired()) << "the write never looked at " << GetParam().looked_at;
    if (HasFatalFailure())
        return;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(err, "seal: " + dir / "src/" + GetParam().relative +
                       ": changed since it was scanned: " + GetParam().reason + "\n");
    EXPECT_TRUE(same_tree(snapshot_tree(dir / "out"), before_));
}

INSTANTIATE_TEST_SUITE_P(cases, seal_swap, testing::ValuesIn(swap_cases), case_name());

// DEST taken in part between the check and the move into place: a rename that fails, after
// setup/ has already moved up into an empty DEST, or of the whole work area to a missing DEST's
// name. What moved is moved back and removed with the rest: DEST is as it was.
TEST_F(seal_phases, a_failed_rename_into_place_leaves_dest_as_it_was) {
    struct obstacle {
        bool dest_exists;
        const char* made;   // below out/, after the scan: a directory that is not empty
        const char* failed; // what the one line says, after "seal: OUT/"
    };
    const obstacle cases[] = {
        {true, "dest/flash.bin/in-the-way",
         "dest/flash.bin: cannot rename into place: Is a directory"},
        {false, "dest/in-the-way",
         "dest: cannot rename the sealed tree into place: Directory not empty"},
    };
    for (const obstacle& c : cases) {
        temp_dir dir;
        write_trees(dir);
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
        std::string err;
        const int status = scan_change_write(
            dir, c.dest_exists,
            [&](const temp_dir& d) { write_tree_file(d / "out", c.made, "not seal's"); }, &err);
        EXPECT_EQ(status, -1) << c.made;
        EXPECT_EQ(err, "seal: " + dir / "out/" + c.failed + "\n");
        EXPECT_TRUE(same_tree(snapshot_tree(dir / "out"), before_)) << c.made;
    }
}

// The same two phases with nothing changed in between: the tree is sealed as scanned.
TEST_F(seal_phases, an_unchanged_tree_is_sealed) {
    temp_dir dir;
    write_trees(dir);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    std::string err;
    ASSERT_EQ(scan_change_write(dir, false, nullptr, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(read_file(dir / "out/dest/setup/app/lib/code"), openssl_seal("library code"));
    EXPECT_EQ(read_file(dir / "out/dest/flash.bin"),
              openssl_seal("flash image") + std::string(8, '\0'));
    EXPECT_EQ(snapshot_tree(dir / "out/dest").at("setup/alias"), "link app/data");
}
} // namespace
