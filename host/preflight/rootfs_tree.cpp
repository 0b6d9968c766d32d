/*
 * Helpers over a rootfs_tree: equality of entries, totals of regular-file bytes and of tmpfs
 * pages, lookup by path, and settling into path order. rootfs_find's binary search relies on the
 * order rootfs_settle leaves.
 */
#include "rootfs_tree.hpp"

#include "host/walk/tmpfs_pages.hpp"

#include <algorithm>

bool operator==(const rootfs_entry& a, const rootfs_entry& b) {
    // Compares every entry field; the tree's heads and inodes play no part.
    return a.path == b.path && a.type == b.type && a.mode == b.mode && a.uid == b.uid &&
           a.gid == b.gid && a.size == b.size && a.link_text == b.link_text && a.major == b.major &&
           a.minor == b.minor;
}

uint64_t rootfs_file_bytes(const rootfs_tree& tree) {
    uint64_t bytes = 0;
    for (const rootfs_entry& e : tree.entries)
        if (e.type == walk::kind::regular)
            bytes += e.size;
    return bytes;
}

uint64_t rootfs_page_bytes(const rootfs_tree& tree) {
    // Each entry a node of its own, all in one directory: a second name of a file counts again,
    // which errs on the side of room, and directories take no pages, so need no nesting.
    walk::tree t = walk::empty_staging_area();
    for (const rootfs_entry& e : tree.entries) {
        walk::node n;
        n.type = e.type;
        n.size = static_cast<long long>(e.size);
        n.link_text = e.link_text;
        (void)walk::add_entry(t, t.ramdisk, e.path, n);
    }
    return walk::tmpfs_page_bytes(t, t.ramdisk);
}

const rootfs_entry* rootfs_find(const rootfs_tree& tree, const std::string& path) {
    // lower_bound finds the first entry whose path is not less than path, which is a match only if
    // it is equal.
    const auto at =
        std::lower_bound(tree.entries.begin(), tree.entries.end(), path,
                         [](const rootfs_entry& e, const std::string& p) { return e.path < p; });
    return at != tree.entries.end() && at->path == path ? &*at : nullptr;
}

void rootfs_settle(rootfs_tree* tree) {
    // stable_sort keeps entries with the same path in reading order, so in the loop the last one
    // read replaces the earlier ones: an "etc" read twice keeps its second entry.
    std::stable_sort(tree->entries.begin(), tree->entries.end(),
                     [](const rootfs_entry& a, const rootfs_entry& b) { return a.path < b.path; });
    std::vector<rootfs_entry> kept;
    for (rootfs_entry& e : tree->entries) {
        if (!kept.empty() && kept.back().path == e.path)
            kept.back() = std::move(e);
        else
            kept.push_back(std::move(e));
    }
    tree->entries = std::move(kept);
}
