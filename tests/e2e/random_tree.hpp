// Staging areas that nobody drew: a seeded generator of hostile setup trees, the trees as plain
// records, and their writing onto disk. The same seed gives the same tree on every machine.
#pragma once

#include "host/walk/walk_tree.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace property {

// splitmix64: a sequence fixed by its seed alone, whatever the standard library.
class prng {
  public:
    explicit prng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint64_t below(uint64_t bound); // 0 .. bound-1; bound > 0
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
    std::string bytes(size_t size);

  private:
    uint64_t state_;
};

using kind = walk::kind;

// One file of the tree (an inode): every name of it is an entry of some directory.
struct node {
    kind type = kind::regular;
    std::string bytes;   // a file's contents, a link's text
    long long holes = 0; // a file of nothing but a hole this long (its bytes stay empty)
    mode_t mode = 0644;
    unsigned major = 0;
    unsigned minor = 0;
    std::vector<std::pair<std::string, int>> entries; // a directory's names, in creation order
    int parent = -1;                                  // a directory's own parent
    std::string made_as;                              // what the generator meant, for listings
    std::optional<std::string> plaintext;             // a sealed file's, as sealed
};

// nodes[staging_root] is /mnt/ramdisk; nodes[outside_root] is outside_dir, outside the package.
struct tree {
    uint64_t seed = 0;
    bool verifier = false; // /usr/bin/verify_pkg present: flash.bin has no trailer
    std::string outside_dir;
    std::vector<node> nodes;
};
inline constexpr int staging_root = 0;
inline constexpr int outside_root = 1;

// Whether the seed's tree is one for a device with /usr/bin/verify_pkg: known before the tree
// is made, so that it can be staged in a sandbox that has the verifier or not.
bool has_verifier(uint64_t seed);

// A tree of the seed, whose links out of the package lead into outside_dir (absolute).
tree generate_tree(uint64_t seed, const std::string& outside_dir);

// Writes the staging area into staging_dir and the outside files into t.outside_dir (both new).
void write_tree(const tree& t, const std::string& staging_dir);
// The staging area alone, into staging_dir (new).
void write_staging_area(const tree& t, const std::string& staging_dir);

// Every name below a root by relative path (each directory before what it holds), not
// following links.
std::vector<std::pair<std::string, int>> names_below(const tree& t, int root);

// A listing for a failure report: each entry with its type, size or link text, how it was
// made, and the hard-link group of every file with more than one name.
std::string tree_listing(const tree& t);

// A name as unseal prints it: control characters as C escapes (\n, \t, \r, \ooo).
std::string printable(const std::string& name);

// How many regular files, links (symbolic, and names beyond a file's first) and entries.
struct tree_figures {
    long files = 0;
    long symbolic_links = 0;
    long hard_links = 0;
    long entries = 0;
};
tree_figures figures_of(const tree& t);

} // namespace property
