// The files a run of unseal -d meets, as plain records: each file (an inode) a node, each of its
// names an entry of a directory, each directory's entries in the order the walk meets them.
// Filled from a generated tree, or from a real tree on disk (tree_from_disk.hpp).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace walk {

enum class kind { directory, regular, symlink, fifo, character_device, block_device, socket };

struct node {
    kind type = kind::regular;
    std::string link_text; // a symbolic link's text, as readlink gives it
    long long size = 0;    // a regular file's length
    std::vector<std::pair<std::string, int>> entries; // a directory's names, in walk order
    int parent = -1;                                  // a directory's own parent
    std::string source; // where the file was read from, for trees read from disk
};

// nodes[ramdisk] is /mnt/ramdisk: setup/ and flash.bin are its entries. Other directories may
// be placed at absolute paths (a test's folder outside the package). Every other name of the
// namespace is either missing (a sandbox, whose contents are all known) or the device's own,
// unknown to the model (device_unknown): a link that leads there may or may not resolve.
struct tree {
    std::vector<node> nodes;
    int ramdisk = 0;
    std::vector<std::pair<std::string, int>> placed; // absolute path, directory node
    bool verifier = false;       // /usr/bin/verify_pkg present: flash.bin has no trailer
    bool device_unknown = false; // the rest of the namespace is the device's, unknown
};

// A tree whose /mnt/ramdisk is an empty directory, nodes[0].
tree empty_staging_area();
// Adds a node as the entry name of directory dir; its index.
int add_entry(tree& t, int dir, const std::string& name, const node& n);
// The entry name of directory dir, or -1.
int entry_of(const tree& t, int dir, const std::string& name);

// Every name below a directory by relative path ("setup/bin/sh"), each directory before what it
// holds, in walk order, not following links.
std::vector<std::pair<std::string, int>> names_below(const tree& t, int dir);

// The same for any list of nodes that name their type, entries and parent as node does.
template <typename Node>
void collect_names(const std::vector<Node>& nodes, int dir, const std::string& prefix,
                   std::vector<std::pair<std::string, int>>& out) {
    for (const auto& [name, id] : nodes[dir].entries) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        out.push_back({path, id});
        if (nodes[id].type == kind::directory && nodes[id].parent == dir)
            collect_names(nodes, id, path, out);
    }
}

// Puts the entries of every directory below /mnt/ramdisk in the order of a listing: relative
// paths below /mnt/ramdisk ("setup", "setup/bin", ...), each ended by a NUL byte, such as a run
// in the sandbox records. Returns what does not match the tree, or "".
std::string take_directory_order(tree& t, const std::string& order);

} // namespace walk
