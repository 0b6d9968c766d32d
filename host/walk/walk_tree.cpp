/*
 * Builds and queries the plain tree records: nodes live in one vector addressed by index, each
 * directory's entries name child indices in walk order, and a directory's parent field decides
 * where its contents are listed. take_directory_order rewrites those entry orders from a recorded
 * listing.
 */
#include "walk_tree.hpp"

#include "common/printable_path.hpp"

#include <algorithm>
#include <map>

namespace walk {

// The ramdisk directory is node 0, with no parent.
tree empty_staging_area() {
    tree t;
    node ramdisk;
    ramdisk.type = kind::directory;
    t.nodes.push_back(ramdisk);
    t.ramdisk = 0;
    return t;
}

// Appends a copy of n; only a directory gets dir as its parent, so names_below descends into it
// from here.
int add_entry(tree& t, int dir, const std::string& name, const node& n) {
    t.nodes.push_back(n);
    const int id = static_cast<int>(t.nodes.size()) - 1;
    if (n.type == kind::directory)
        t.nodes[id].parent = dir;
    t.nodes[dir].entries.push_back({name, id});
    return id;
}

int entry_of(const tree& t, int dir, const std::string& name) {
    for (const auto& [entry, id] : t.nodes[dir].entries)
        if (entry == name)
            return id;
    return -1;
}

// collect_names descends only where the child's parent is this directory, so a directory with
// several names is listed under each, but its contents only once.
std::vector<std::pair<std::string, int>> names_below(const tree& t, int dir) {
    std::vector<std::pair<std::string, int>> out;
    collect_names(t.nodes, dir, "", out);
    return out;
}

// t changes only if the whole listing matches: entries are gathered per directory in met and
// written at the end. Each path splits at its last '/': "setup/bin/sh" into directory "setup/bin"
// and name "sh"; "setup" falls in directory "", the ramdisk.
std::string take_directory_order(tree& t, const std::string& order) {
    const auto all = names_below(t, t.ramdisk);
    std::map<std::string, int> directories = {{"", t.ramdisk}};
    for (const auto& [path, id] : all)
        if (t.nodes[id].type == kind::directory)
            directories[path] = id;
    std::map<int, std::vector<std::pair<std::string, int>>> met;
    size_t count = 0;
    // A final path without a NUL still counts; a trailing NUL ends the loop.
    for (size_t start = 0; start < order.size();) {
        size_t end = order.find('\0', start);
        if (end == std::string::npos)
            end = order.size();
        const std::string path = order.substr(start, end - start);
        start = end + 1;
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        const auto found = directories.find(dir);
        if (found == directories.end())
            return "the run met " + printable_path(path.c_str()) + " in no directory of the tree";
        const auto& entries = t.nodes[found->second].entries;
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == name; });
        if (entry == entries.end())
            return "the run met " + printable_path(path.c_str()) + ", which the tree does not hold";
        met[found->second].push_back(*entry);
        ++count;
    }
    // The listing must hold as many paths as the tree has names below /mnt/ramdisk.
    if (count != all.size())
        return "the run met " + std::to_string(count) + " entries of the " +
               std::to_string(all.size()) + " in the tree";
    // A directory with no names in the listing keeps its order.
    for (auto& [dir, entries] : met)
        t.nodes[dir].entries = entries;
    return "";
}

} // namespace walk
