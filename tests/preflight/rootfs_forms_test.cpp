// The device's root file system read on the build host: one small userland in every form
// (directory, tar of each compression, newc cpio plain and gzip, squashfs, ext) reads as the
// same tree, owners, modes, device numbers and link texts included, and its files' first bytes
// are the same whichever name of a file is asked for.
#include "rootfs_fixture.hpp"

#include "host/preflight/rootfs_read.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

namespace {
using rootfs_fixture::form;

class rootfs_forms : public testing::TestWithParam<form> {
  protected:
    void SetUp() override {
        image_ = rootfs_fixture::image("arm", GetParam().file);
        ASSERT_FALSE(image_.empty());
    }
    std::string image_;
};

TEST_P(rootfs_forms, read_as_the_one_tree) {
    rootfs_tree tree;
    ASSERT_EQ(read_rootfs(image_, &tree), 0);
    EXPECT_EQ(tree.source, GetParam().source);
    const bool host_owned = GetParam().source == rootfs_source::directory;
    EXPECT_EQ(tree.entries, rootfs_fixture::expected_entries(host_owned));
}

// bin/hard is a second name of bin/busybox: a tar has it as a link to the first, a cpio has the
// data with the last name only.
TEST_P(rootfs_forms, give_each_name_of_a_file_its_first_bytes) {
    rootfs_tree tree;
    ASSERT_EQ(read_rootfs(image_, &tree), 0);
    for (const char* name : {"bin/busybox", "bin/hard"}) {
        std::string head;
        ASSERT_EQ(read_rootfs_head(image_, tree, name, 64, &head), 0) << name;
        EXPECT_EQ(head, rootfs_fixture::arm_program_head()) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(every_form, rootfs_forms, testing::ValuesIn(rootfs_fixture::forms()),
                         test_support::case_name());
} // namespace
