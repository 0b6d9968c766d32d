/*
 * Builds the walk tree of scanned entries below the RAM disk node of an empty staging area. Each
 * entry is added under its parent's node, found by relative path in a map where "" is the RAM
 * disk. A parent must therefore come before its children, or directories.at throws.
 */
#include "device_tree.hpp"

#include "host/common/path_text.hpp"

#include <map>
#include <string>

walk::tree walk_tree_of_entries(const std::vector<tree_entry>& entries) {
    walk::tree t = walk::empty_staging_area();
    t.device_unknown = true;
    std::map<std::string, int> directories = {{"", t.ramdisk}};
    for (const tree_entry& entry : entries) {
        const std::string parent =
            entry.relative.find('/') == std::string::npos ? "" : parent_directory(entry.relative);
        walk::node n;
        n.size = entry.device_size;
        if (entry.kind == entry_kind::directory) {
            n.type = walk::kind::directory;
        } else if (entry.kind == entry_kind::link) {
            n.type = walk::kind::symlink;
            n.link_text = entry.link_target;
        }
        const int id =
            walk::add_entry(t, directories.at(parent), last_component(entry.relative), n);
        if (n.type == walk::kind::directory)
            directories[entry.relative] = id;
    }
    return t;
}
