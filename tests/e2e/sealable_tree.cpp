/*
 * Turns a generated tree into the pair seal works with: a pruned plaintext copy, and the bytes
 * seal must write from it. A taking object copies the tree, keeps only setup/ and flash.bin at the
 * top, and drops under setup whatever seal refuses. It gives each regular file a single name by
 * copying a node whenever its id is met again. sealing_of then seals every regular file except the
 * clear names directly under setup.
 */
#include "sealable_tree.hpp"

#include "package/package.hpp"
#include "tests/support/raw_cipher.hpp"

#include <set>

namespace property {
namespace {

// True when name, taken as an entry directly in setup, equals a path of staging::excluded_files
// with its setup_tree prefix and the following slash cut off.
bool is_clear_name(const std::string& name) {
    for (const char* path : staging::excluded_files)
        if (name == std::string(path).substr(std::string(staging::setup_tree).size() + 1))
            return true;
    return false;
}

class taking {
  public:
    // Ids reachable from outside_root count as taken from the start, so a file that also has a
    // name outside is copied into the package rather than shared with the outside.
    explicit taking(const tree& t) : p_(t) {
        for (const auto& [path, id] : names_below(t, outside_root))
            used_.insert(id);
    }

    // When several top entries match, the last one wins. flash.bin gets its name before setup is
    // walked, so it keeps its own node, and a second name of it inside setup gets the copy.
    tree take() {
        std::vector<std::pair<std::string, int>> top;
        int setup = -1;
        int flash = -1;
        for (const auto& [name, id] : p_.nodes[staging_root].entries) {
            if (name == "setup" && p_.nodes[id].type == kind::directory)
                setup = id;
            if (name == "flash.bin" && p_.nodes[id].type == kind::regular &&
                p_.nodes[id].holes == 0)
                flash = one_name(id);
        }
        // A missing setup or flash.bin is replaced by an empty directory or by an image whose
        // plaintext names the seed.
        if (setup < 0)
            setup = add_directory();
        if (flash < 0) {
            node image;
            image.plaintext = "a flash image for seal, of seed " + std::to_string(p_.seed) + "\n";
            image.made_as = "flash image for seal";
            flash = add(image);
        }
        take_directory(setup, std::string(staging::setup_tree));
        // Every other top entry is dropped; names_below below reaches only what was kept.
        p_.nodes[staging_root].entries = {{"setup", setup}, {"flash.bin", flash}};
        // Each kept file ends with bytes and plaintext equal: its plaintext when it had one, else
        // its bytes.
        for (const auto& [path, id] : names_below(p_, staging_root)) {
            node& n = p_.nodes[id];
            if (n.type == kind::regular) {
                n.bytes = n.plaintext ? *n.plaintext : n.bytes;
                n.plaintext = n.bytes;
            }
        }
        return p_;
    }

  private:
    int add(const node& n) {
        p_.nodes.push_back(n);
        used_.insert(static_cast<int>(p_.nodes.size()) - 1);
        return static_cast<int>(p_.nodes.size()) - 1;
    }
    int add_directory() {
        node n;
        n.type = kind::directory;
        n.made_as = "directory for seal";
        return add(n);
    }
    // seal writes each name of a file as a file of its own.
    int one_name(int id) {
        // The first name of a node keeps the node; any later name gets a copy appended to nodes.
        if (used_.insert(id).second)
            return id;
        node copy = p_.nodes[id];
        copy.made_as += ", a copy of a second name";
        return add(copy);
    }

    void take_directory(int dir, const std::string& path) {
        std::vector<std::pair<std::string, int>> kept;
        for (const auto& [name, id] : p_.nodes[dir].entries) {
            const std::string at = path + "/" + name;
            const kind type = p_.nodes[id].type;
            const bool clear_name = path == staging::setup_tree && is_clear_name(name);
            // Skips paths of joined_path_size or longer, types other than directory, regular file
            // or link, files of holes, and clear names in setup that are not regular files.
            if (at.size() >= staging::joined_path_size ||
                (type != kind::directory && type != kind::regular && type != kind::symlink) ||
                (type == kind::regular && p_.nodes[id].holes > 0) ||
                (clear_name && type != kind::regular))
                continue;
            if (type == kind::directory) {
                used_.insert(id);
                take_directory(id, at);
                kept.push_back({name, id});
            } else {
                kept.push_back({name, one_name(id)});
            }
        }
        p_.nodes[dir].entries = kept;
    }

    tree p_;
    std::set<int> used_;
};

} // namespace

sealing sealing_of(const tree& t) {
    sealing s;
    s.plaintext = taking(t).take();
    s.sealed = s.plaintext;
    // take put setup first and flash.bin second, so their ids are read by position.
    const int setup = s.sealed.nodes[staging_root].entries[0].second;
    std::set<int> clear;
    for (const auto& [name, id] : s.sealed.nodes[setup].entries)
        if (is_clear_name(name))
            clear.insert(id);
    const int flash = s.sealed.nodes[staging_root].entries[1].second;
    for (const auto& [path, id] : names_below(s.sealed, staging_root)) {
        node& n = s.sealed.nodes[id];
        if (n.type != kind::regular || clear.count(id) != 0)
            continue;
        // Each regular file now has one name, so each is sealed once. flash.bin gets flash_trailer
        // zero bytes unless the tree has the verifier.
        n.bytes = test_support::raw_seal(*n.plaintext) +
                  (id == flash && !t.verifier ? std::string(sealed_file::flash_trailer, '\0') : "");
        n.made_as = "sealed by seal, " + n.made_as;
    }
    return s;
}

} // namespace property
