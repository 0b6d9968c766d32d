// unseal-preflight-judge rootfs-check as unseal-preflight runs it before anything boots, on one
// small userland in every form: what it says of a /bin/sh of the build's machine, and its one
// line for each refusal (another machine, no /bin/sh, an image that does not read, a userland
// too large for the guest's memory, a tool not installed); and rootfs_disk's disk file of each
// form, which reads back as the same tree.
#include "rootfs_fixture.hpp"

#include "host/preflight/rootfs_read.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/run_result.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace {
using rootfs_fixture::form;
using test_support::run_captured;
using test_support::shell_quote;

const std::string judge = UNSEAL_TEST_PREFLIGHT_JUDGE;

test_support::run_result rootfs_check(const std::string& image, const std::string& options) {
    return run_captured(shell_quote(judge) + " rootfs-check " + options + " -- " +
                        shell_quote(image));
}

// A refusal is one line, what it is about (the image, or a tool) named first.
void expect_refusal(const test_support::run_result& run, const std::string& image,
                    const std::string& said) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.rfind("unseal-preflight: " + image + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(said), std::string::npos) << run.err;
}

class rootfs_program : public testing::TestWithParam<form> {
  protected:
    std::string image(const std::string& machine) {
        return rootfs_fixture::image(machine, GetParam().file);
    }
};

TEST_P(rootfs_program, finds_the_shell_of_the_builds_machine) {
    const std::string arm = image("arm");
    ASSERT_FALSE(arm.empty());
    const auto run = rootfs_check(arm, "--arch armhf --package-bytes 1000");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& line :
         {std::string("rootfs_form=") + GetParam().disk_form,
          std::string("rootfs_entries=") +
              (GetParam().source == rootfs_source::directory ? "16" : "17"),
          std::string("rootfs_shell=/bin/busybox"), std::string("memory_mib=1024"),
          std::string("rootfs_bytes=641")})
        EXPECT_NE(run.out.find(line + "\n"), std::string::npos) << line << "\n" << run.out;
}

TEST_P(rootfs_program, refuses_a_shell_of_another_machine_naming_both) {
    const std::string x86 = image("x86-64"), arm = image("arm");
    ASSERT_FALSE(x86.empty());
    ASSERT_FALSE(arm.empty());
    expect_refusal(rootfs_check(x86, "--arch armhf --package-bytes 1"), x86,
                   "its /bin/sh (/bin/busybox) is x86-64 code, and the device build is armhf");
    expect_refusal(rootfs_check(arm, "--arch aarch64 --package-bytes 1"), arm,
                   "its /bin/sh (/bin/busybox) is armhf code, and the device build is aarch64");
}

TEST_P(rootfs_program, refuses_a_userland_without_a_shell) {
    const std::string none = image("none");
    ASSERT_FALSE(none.empty());
    expect_refusal(rootfs_check(none, "--arch armhf --package-bytes 1"), none,
                   "its /bin/sh is missing");
}

TEST_P(rootfs_program, refuses_too_little_memory_naming_the_option) {
    const std::string arm = image("arm");
    ASSERT_FALSE(arm.empty());
    expect_refusal(rootfs_check(arm, "--arch armhf --package-bytes 1000 --memory 512"), arm,
                   "package (1000 bytes) need 769 MiB of the guest's memory, more than the 512 "
                   "MiB given: give --memory 769 or more");
}

// The disk file the guest gets: a plain archive that reads as the image's tree, or the image.
TEST_P(rootfs_program, disk_file_holds_the_same_tree) {
    const std::string arm = image("arm");
    ASSERT_FALSE(arm.empty());
    test_support::temp_dir out;
    const std::string disk = out / "rootfs.disk";
    const auto run = run_captured(
        "judge=" + shell_quote(judge) + " bash -c 'source \"$1\" && rootfs_disk \"$2\" \"$3\"' _ " +
        shell_quote(std::string(PROJECT_SOURCE_DIR) + "/host/preflight/rootfs.sh") + " " +
        shell_quote(arm) + " " + shell_quote(disk));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(GetParam().disk_form) + "\n");
    rootfs_tree from_image, from_disk;
    ASSERT_EQ(read_rootfs(arm, &from_image), 0);
    ASSERT_EQ(read_rootfs(disk, &from_disk), 0);
    const std::string form = GetParam().disk_form;
    if (form == "tar" || form == "cpio") {
        EXPECT_EQ(from_disk.source, form == "tar" ? rootfs_source::tar : rootfs_source::cpio);
        EXPECT_EQ(from_disk.entries, from_image.entries);
    } else {
        EXPECT_EQ(test_support::read_file(disk), test_support::read_file(arm));
    }
}

INSTANTIATE_TEST_SUITE_P(every_form, rootfs_program, testing::ValuesIn(rootfs_fixture::forms()),
                         test_support::case_name());

// An image that does not read: the reader's or the tool's own message, one line.
struct unreadable_case {
    const char* name;
    const char* file; // of the arm userland
    long keep_bytes;  // its first bytes kept, the rest cut off; -1: all
    long spoil_at;    // a byte set to 0xff there; -1: none
    const char* said;
};

class rootfs_unreadable : public testing::TestWithParam<unreadable_case> {};

TEST_P(rootfs_unreadable, is_refused_with_the_tools_message) {
    const unreadable_case& c = GetParam();
    const std::string original = rootfs_fixture::image("arm", c.file);
    ASSERT_FALSE(original.empty());
    test_support::temp_dir out;
    std::string bytes = test_support::read_file(original);
    if (c.keep_bytes >= 0)
        bytes.resize(static_cast<size_t>(c.keep_bytes));
    if (c.spoil_at >= 0)
        bytes[static_cast<size_t>(c.spoil_at)] = '\xff';
    const std::string image = out / "image";
    test_support::write_file(image, bytes);
    expect_refusal(rootfs_check(image, "--arch armhf --package-bytes 1"), image, c.said);
}

INSTANTIATE_TEST_SUITE_P(
    images, rootfs_unreadable,
    testing::Values(
        unreadable_case{"cut_tar", "rootfs.tar", 3000, -1, "the archive ends inside an entry"},
        unreadable_case{"tar_of_a_bad_checksum", "rootfs.tar", -1, 600,
                        "a damaged tar archive: the header at byte 512 fails its checksum"},
        unreadable_case{"cut_gzip", "rootfs.tar.gz", 200, -1, "gzip: "},
        unreadable_case{"cut_xz", "rootfs.tar.xz", 200, -1, "xz: "},
        unreadable_case{"cut_cpio", "rootfs.cpio", 700, -1, "the archive ends inside an entry"},
        unreadable_case{"cpio_of_a_bad_field", "rootfs.cpio", -1, 8,
                        "a damaged cpio archive: the header at byte 0"},
        unreadable_case{"cut_ext", "rootfs.ext", 2048, -1, "debugfs: "},
        unreadable_case{"squashfs_of_a_bad_table", "rootfs.squashfs", -1, 50, "unsquashfs: "},
        unreadable_case{"of_no_form", "rootfs.tar", 100, -1,
                        "not a root file system the preflight reads"}),
    test_support::case_name());

TEST(rootfs_tools, a_missing_one_is_named_with_its_package) {
    struct missing_tool {
        const char* file;
        const char* tool;
        const char* package;
    };
    for (const missing_tool& m : {missing_tool{"rootfs.tar.zst", "zstd", "zstd"},
                                  missing_tool{"rootfs.squashfs", "unsquashfs", "squashfs-tools"},
                                  missing_tool{"rootfs.ext", "debugfs", "e2fsprogs"}}) {
        const std::string image = rootfs_fixture::image("arm", m.file);
        ASSERT_FALSE(image.empty());
        const auto run =
            run_captured("PATH=/nonexistent " + shell_quote(judge) +
                         " rootfs-check --arch armhf --package-bytes 1 -- " + shell_quote(image));
        expect_refusal(run, m.tool,
                       std::string("not installed: reading this image needs it (Debian package ") +
                           m.package + ")");
    }
}
} // namespace

namespace {

// A directory of many names takes an index in an ext image, whose blocks list as entries of
// inode 0 without a name: slots of no entry, never an image that does not read. The image
// holds the userland's 16 entries, lost+found, the directory and its names.
TEST(rootfs_ext, a_directory_of_many_names_reads_whole) {
    const std::string directory = rootfs_fixture::image("arm", "dir");
    ASSERT_FALSE(directory.empty());
    test_support::temp_dir dir;
    const std::string staging = dir / "staging";
    const std::string image = dir / "many.ext";
    ASSERT_EQ(test_support::run_command("cp -a " + shell_quote(directory) + " " +
                                        shell_quote(staging) + " && mkdir " +
                                        shell_quote(staging + "/many")),
              0);
    const int names = 600;
    for (int i = 0; i < names; ++i)
        test_support::write_file(
            staging + "/many/a-name-long-enough-to-fill-blocks-" + std::to_string(i), "x");
    ASSERT_EQ(test_support::run_command("mke2fs -q -F -t ext4 -d " + shell_quote(staging) + " " +
                                        shell_quote(image) + " 8M > /dev/null 2>&1"),
              0);
    const auto run = rootfs_check(image, "--arch armhf --package-bytes 1000");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("rootfs_entries=" + std::to_string(17 + 1 + names) + "\n"),
              std::string::npos)
        << run.out;
}

} // namespace

namespace {

// A /bin/sh that is no regular file (here a directory) is refused as such, before its first
// bytes are read: on the host a FIFO there would block the read.
TEST(rootfs_shell, that_is_no_regular_file_is_refused_as_such) {
    test_support::temp_dir dir;
    const std::string userland = dir / "userland";
    ASSERT_EQ(test_support::run_command("mkdir -p " + shell_quote(userland + "/bin/sh")), 0);
    expect_refusal(rootfs_check(userland, "--arch armhf --package-bytes 1000"), userland,
                   "its /bin/sh is not a regular file");
}

} // namespace
