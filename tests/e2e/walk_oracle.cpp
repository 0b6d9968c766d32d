#include "walk_oracle.hpp"

#include "host/common/path_text.hpp"
#include "tests/support/raw_cipher.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace property {

std::string take_directory_order(tree& t, const std::string& order) {
    std::map<std::string, int> directories = {{"", staging_root}};
    for (const auto& [path, id] : names_below(t, staging_root))
        if (t.nodes[id].type == kind::directory)
            directories[path] = id;
    std::map<int, std::vector<std::pair<std::string, int>>> met;
    size_t count = 0;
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
            return "the run met " + printable(path) + " in no directory of the tree";
        const auto& entries = t.nodes[found->second].entries;
        const auto entry = std::find_if(entries.begin(), entries.end(),
                                        [&](const auto& e) { return e.first == name; });
        if (entry == entries.end())
            return "the run met " + printable(path) + ", which the tree does not hold";
        met[found->second].push_back(*entry);
        ++count;
    }
    if (count != names_below(t, staging_root).size())
        return "the run met " + std::to_string(count) + " entries of the " +
               std::to_string(names_below(t, staging_root).size()) + " in the tree";
    for (auto& [dir, entries] : met)
        t.nodes[dir].entries = entries;
    return "";
}

namespace {

const char* const clear_names[] = {"install", "release-list", "sign.sf", "manifest.mf"};
const std::string setup_path = "/mnt/ramdisk/setup";
const std::string flash_path = "/mnt/ramdisk/flash.bin";
constexpr size_t longest_path = 1023;
constexpr int links_followed_at_most = 40; // the kernel's limit on one lookup
constexpr int trailer = 8;
constexpr long long largest_file = 0x7fffffffLL; // "a file of 2 GiB or more is refused"

// Where a lookup ended: the file, and the directory and name it was found by.
struct found {
    int node = -1;
    int dir = -1;
    std::string name;
    std::string error; // "N:TEXT" of the errno the lookup fails with
};

// The tree placed in the namespace the run sees: "/", /mnt/ramdisk, /dev/null, and the outside
// folder with the directories above it; nothing else exists.
class world {
  public:
    explicit world(const tree& t) : nodes_(t.nodes) {
        root_ = add_directory(-1);
        nodes_[root_].parent = root_;
        attach(directory_at(root_, "mnt"), "ramdisk", staging_root);
        node null_device;
        null_device.type = kind::character_device;
        null_device.major = 1;
        null_device.minor = 3;
        nodes_.push_back(null_device);
        nodes_[directory_at(root_, "dev")].entries.push_back(
            {"null", static_cast<int>(nodes_.size()) - 1});
        int dir = root_;
        std::vector<std::string> parts = path_components(t.outside_dir);
        for (size_t i = 0; i + 1 < parts.size(); ++i)
            dir = directory_at(dir, parts[i]);
        attach(dir, parts.back(), outside_root);
    }

    const node& at(int id) const { return nodes_[id]; }
    int child(int dir, const std::string& name) const {
        for (const auto& [entry, id] : nodes_[dir].entries)
            if (entry == name)
                return id;
        return -1;
    }

    // As the kernel looks up path: "." and "..", links inside followed (the last one too when
    // follow_last), at most 40 in all.
    found lookup(const std::string& path, bool follow_last) const {
        int budget = links_followed_at_most;
        return lookup_from(root_, path, follow_last, budget);
    }

    // realpath: the path of a found file with every link and dot taken out.
    std::string canonical(const found& f) const {
        if (at(f.node).type == kind::directory)
            return directory_path(f.node);
        const std::string dir = directory_path(f.dir);
        return (dir == "/" ? "" : dir) + "/" + f.name;
    }

  private:
    int add_directory(int parent) {
        node n;
        n.type = kind::directory;
        n.parent = parent;
        nodes_.push_back(n);
        return static_cast<int>(nodes_.size()) - 1;
    }
    int directory_at(int dir, const std::string& name) {
        const int existing = child(dir, name);
        if (existing >= 0)
            return existing;
        const int made = add_directory(dir);
        nodes_[dir].entries.push_back({name, made});
        return made;
    }
    void attach(int dir, const std::string& name, int id) {
        nodes_[dir].entries.push_back({name, id});
        nodes_[id].parent = dir;
    }
    std::string directory_path(int dir) const {
        if (dir == root_)
            return "/";
        std::string path;
        for (int at_dir = dir; at_dir != root_; at_dir = nodes_[at_dir].parent) {
            const int parent = nodes_[at_dir].parent;
            for (const auto& [name, id] : nodes_[parent].entries)
                if (id == at_dir && nodes_[id].type == kind::directory) {
                    path = "/" + name + path;
                    break;
                }
        }
        return path;
    }

    found lookup_from(int start, const std::string& path, bool follow_last, int& budget) const {
        const std::vector<std::string> parts = path_components(path);
        const bool must_be_directory = !path.empty() && path.back() == '/';
        int dir = !path.empty() && path[0] == '/' ? root_ : start;
        found result{dir, nodes_[dir].parent, ".", ""};
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            if (at(dir).type != kind::directory)
                return {-1, -1, "", "20:Not a directory"};
            const std::string& part = parts[i];
            if (part == "." || part == "..") {
                if (part == "..")
                    dir = nodes_[dir].parent;
                result = {dir, nodes_[dir].parent, part, ""};
                continue;
            }
            const int id = child(dir, part);
            if (id < 0)
                return {-1, -1, "", "2:No such file or directory"};
            result = {id, dir, part, ""};
            if (at(id).type == kind::symlink && (!last || follow_last || must_be_directory)) {
                if (--budget < 0)
                    return {-1, -1, "", "40:Too many levels of symbolic links"};
                result = lookup_from(dir, at(id).bytes, true, budget);
                if (!result.error.empty())
                    return result;
            }
            dir = result.node;
        }
        if (must_be_directory && at(result.node).type != kind::directory)
            return {-1, -1, "", "20:Not a directory"};
        return result;
    }

    std::vector<node> nodes_;
    int root_ = -1;
};

// One run: the walk of the setup tree, then the flash image, each path to the decryptor.
class run_model {
  public:
    run_model(const tree& t) : t_(t), world_(t) {}

    expected_run run() {
        const found setup = world_.lookup(setup_path, false);
        if (setup.error.empty() && world_.at(setup.node).type == kind::symlink) {
            refuse("Link not followed", setup_path);
        } else if (setup.error.empty() && world_.at(setup.node).type == kind::directory) {
            // The four clear files' identities, taken before the walk, hold for the whole run.
            for (const char* name : clear_names) {
                const int id = world_.child(setup.node, name);
                if (id >= 0 &&
                    (world_.at(id).type == kind::regular || world_.at(id).type == kind::directory))
                    clear_files_.insert(id);
            }
            walked_.insert(setup.node);
            walk(setup_path, setup.node);
        }
        decrypt(flash_path);
        return std::move(expected_);
    }

  private:
    void refuse(const std::string& what, const std::string& path) {
        expected_.lines.push_back(what + " " + printable(path));
    }
    bool is_clear_path(const std::string& path) const {
        for (const char* name : clear_names)
            if (path == setup_path + "/" + name)
                return true;
        return false;
    }
    static bool inside_setup(const std::string& resolved) {
        return resolved == setup_path || resolved.rfind(setup_path + "/", 0) == 0;
    }

    void walk(const std::string& dir_path, int dir) {
        for (const auto& [name, id] : world_.at(dir).entries) {
            const std::string path = dir_path + "/" + name;
            if (path.size() > longest_path) {
                refuse("Path too long", path);
                continue;
            }
            const bool is_link = world_.at(id).type == kind::symlink;
            found target{id, dir, name, ""};
            if (is_link) {
                target = world_.lookup(path, true);
                if (!target.error.empty()) {
                    refuse("Unable to stat file:", path);
                    continue;
                }
            }
            // The clear names are looked up like every entry, then skipped whatever they are.
            if (is_clear_path(path))
                continue;
            if (is_link && !inside_setup(world_.canonical(target))) {
                refuse("Outside the setup tree", path);
                continue;
            }
            if (is_link && clear_files_.count(target.node) != 0) {
                refuse("Link to a clear file", path);
                continue;
            }
            const kind type = world_.at(target.node).type;
            if (type == kind::directory) {
                if (!walked_.insert(target.node).second)
                    refuse("Already walked", path);
                else
                    walk(path, target.node);
            } else if (type == kind::regular) {
                decrypt(path);
            } else {
                refuse("Not a regular file", path);
            }
        }
    }

    void decrypt(const std::string& path) {
        const bool is_flash = path == flash_path;
        const found entry = world_.lookup(path, false);
        if (is_flash && entry.error.empty() && world_.at(entry.node).type == kind::symlink) {
            refuse("Link not followed", path);
            return;
        }
        const found file = world_.lookup(path, true);
        if (!file.error.empty()) {
            expected_.lines.push_back("Open file fail " + printable(path) + " (" + file.error +
                                      ")");
            return;
        }
        const node& n = world_.at(file.node);
        if (n.type != kind::regular && n.type != kind::directory) {
            refuse("Not a regular file", path);
            return;
        }
        if (clear_files_.count(file.node) != 0) {
            refuse("Link to a clear file", path);
            return;
        }
        if (n.type == kind::directory) {
            expected_.lines.push_back("Open file fail " + printable(path) + " (21:Is a directory)");
            return;
        }
        if (n.holes > largest_file) {
            refuse("File too large", path);
            return;
        }
        if (n.holes > 0)
            throw std::logic_error("the oracle decrypts no hole of 2 GiB or less");
        if (expected_.decrypted.count(file.node) != 0) {
            refuse("Already decrypted", path);
            return;
        }
        if (n.bytes.empty()) {
            expected_.lines.push_back("Mmap file fail " + printable(path) +
                                      " (22:Invalid argument)");
            return;
        }
        const bool trailer_rule = is_flash && !t_.verifier;
        if (trailer_rule && n.bytes.size() <= static_cast<size_t>(trailer))
            throw std::logic_error("a flash image of a trailer or less has no documented outcome");
        const test_support::raw_unsealed result = test_support::raw_unseal(
            trailer_rule ? n.bytes.substr(0, n.bytes.size() - trailer) : n.bytes);
        if (!result.ok) {
            expected_.library_reasons.push_back(result.reason);
            return;
        }
        expected_.decrypted[file.node] = result.plaintext;
    }

    const tree& t_;
    world world_;
    std::set<int> clear_files_;
    std::set<int> walked_;
    expected_run expected_;
};

} // namespace

expected_run expected_outcome(const tree& t) {
    return run_model(t).run();
}

} // namespace property
