// The rootfs check's rules on trees made here: where /bin/sh leads, links followed inside the
// image alone, and the guest's memory for a userland and a package.
#include "host/preflight/rootfs_check.hpp"
#include "tests/support/case_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
constexpr uint64_t mib = 1048576;

struct resolve_case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links; // path, text; "" for a directory
    std::string resolved;                                   // "" when it leads nowhere
    std::string why;                                        // a part of the reason, then
};

rootfs_tree tree_of(const resolve_case& c) {
    rootfs_tree tree;
    for (const char* dir : {"bin", "usr", "usr/bin"})
        tree.entries.push_back({dir, walk::kind::directory, 0755, 0, 0, 0, "", 0, 0});
    tree.entries.push_back({"bin/busybox", walk::kind::regular, 0755, 0, 0, 10, "", 0, 0});
    tree.entries.push_back({"usr/bin/ash", walk::kind::regular, 0755, 0, 0, 10, "", 0, 0});
    for (const auto& [path, text] : c.links) {
        tree.entries.erase(std::remove_if(tree.entries.begin(), tree.entries.end(),
                                          [&](const rootfs_entry& e) { return e.path == path; }),
                           tree.entries.end());
        tree.entries.push_back({path, walk::kind::symlink, 0777, 0, 0, text.size(), text, 0, 0});
    }
    rootfs_settle(&tree);
    return tree;
}

class shell_path : public testing::TestWithParam<resolve_case> {};

TEST_P(shell_path, leads_where_the_image_says) {
    const rootfs_tree tree = tree_of(GetParam());
    std::string why;
    EXPECT_EQ(rootfs_resolve(tree, "bin/sh", &why), GetParam().resolved);
    if (GetParam().resolved.empty()) {
        EXPECT_NE(why.find(GetParam().why), std::string::npos) << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    links, shell_path,
    testing::Values(
        resolve_case{"relative", {{"bin/sh", "busybox"}}, "bin/busybox", ""},
        // An absolute text is the image's root, never the host's.
        resolve_case{"absolute", {{"bin/sh", "/usr/bin/ash"}}, "usr/bin/ash", ""},
        resolve_case{"chain", {{"bin/sh", "/bin/ls"}, {"bin/ls", "busybox"}}, "bin/busybox", ""},
        // A directory that is a link: what follows it is looked up where it leads.
        resolve_case{"through_a_linked_directory",
                     {{"bin", "usr/bin"}, {"usr/bin/sh", "ash"}},
                     "usr/bin/ash",
                     ""},
        resolve_case{"relative_to_the_linked_folder",
                     {{"bin", "usr/bin"}, {"usr/bin/sh", "../../usr/bin/ash"}},
                     "usr/bin/ash",
                     ""},
        // Past the root, ".." stays at the root.
        resolve_case{"above_the_root", {{"bin/sh", "../../../../bin/busybox"}}, "bin/busybox", ""},
        resolve_case{"missing", {}, "", "is missing"},
        resolve_case{"dangling", {{"bin/sh", "nowhere"}}, "", "/bin/nowhere, which is missing"},
        resolve_case{"loop", {{"bin/sh", "sh2"}, {"bin/sh2", "sh"}}, "", "a loop"},
        resolve_case{"through_a_file", {{"bin/sh", "busybox/sh"}}, "", "not a directory"},
        resolve_case{"to_the_root", {{"bin/sh", "/"}}, "", "the root directory"}),
    test_support::case_name());

struct memory_case {
    const char* name;
    uint64_t page_bytes;
    uint64_t package_bytes;
    uint64_t given_mib;
    uint64_t memory_mib; // 0: refused
    const char* why;     // a part of the refusal
};

class rootfs_memory : public testing::TestWithParam<memory_case> {};

TEST_P(rootfs_memory, holds_the_userland_and_the_package) {
    const memory_case& c = GetParam();
    std::string why;
    EXPECT_EQ(rootfs_memory_mib(c.page_bytes, c.package_bytes, c.given_mib, &why), c.memory_mib);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(why.empty(), c.memory_mib != 0) << why;
}

INSTANTIATE_TEST_SUITE_P(
    figures, rootfs_memory,
    testing::Values(
        memory_case{"small_default", 8192, 1000, 0, 1024, ""},
        // The default grows past the package's own for the userland's pages.
        memory_case{"default_for_both", 1024 * mib, 512 * mib, 0, 2304, ""},
        memory_case{"given_room", 8192, 1000, 2000, 2000, ""},
        memory_case{"given_exactly", 256 * mib, 0, 1024, 1024, ""},
        memory_case{"given_a_mib_short", 256 * mib + 1, 0, 1024, 0,
                    "need 1025 MiB of the guest's memory, more than the 1024 MiB given: give "
                    "--memory 1025"},
        memory_case{"given_too_little", 8192, 1000, 256, 0,
                    "the userland (8192 bytes in whole pages of the guest's tmpfs) and the "
                    "package (1000 bytes) need 769 MiB"},
        memory_case{"past_the_most_by_default", 2048 * mib, 257 * mib, 0, 0,
                    "need 3073 MiB of the guest's memory, more than --memory gives at most "
                    "(3072 MiB)"},
        memory_case{"past_the_most_given", 2048 * mib, 257 * mib, 3072, 0, "at most (3072 MiB)"}),
    test_support::case_name());
} // namespace
