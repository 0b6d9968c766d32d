/*
 * Predicts a run of unseal -d on a tree by replaying its walk against a model of the namespace.
 * world copies the tree's nodes, hangs them below a root it makes, together with /mnt/ramdisk,
 * /dev/null and the placed directories, and resolves paths as the kernel does. run_model walks the
 * setup tree through that world entry by entry, hands each regular file it reaches to decrypt,
 * then decrypts the flash image, writing every line, refusal and plaintext into one predicted_run.
 * link_reports judges links on the same world without a run; files_left_through_links reruns
 * predict_run on a reordered copy of the tree for each link it checks.
 */
#include "walk_model.hpp"

#include "common/printable_path.hpp"
#include "host/common/path_text.hpp"
#include "package/package.hpp"

#include <algorithm>
#include <set>

namespace walk {

// Ignores both arguments: ok, with an empty plaintext, no reason and no problem.
decryption every_file_decrypts(int, long long) {
    decryption d;
    d.ok = true;
    return d;
}

namespace {

// A lookup may follow 40 links; the 41st makes it fail with ELOOP (see lookup_from).
constexpr int links_followed_at_most = 40; // the kernel's limit on one lookup
const std::string setup_path = staging::setup_tree;
const std::string flash_path = staging::flash_image;

std::string printable(const std::string& path) {
    return printable_path(path.c_str());
}

// Where a lookup ended: the file, and the directory and name it was found by.
struct found {
    int node = -1;
    int dir = -1;
    std::string name;
    std::string error;    // "N:TEXT" of the errno the lookup fails with
    bool unknown = false; // it went where only the device knows what lies
};

// A lookup that ended in an errno has no node, so callers test error before they use node.
found failed(const char* error) {
    return {-1, -1, "", error, false};
}

// The tree placed in the namespace the run sees: "/", /mnt/ramdisk, /dev/null and the placed
// directories with the directories above them; nothing else, or on a device the device's own.
class world {
  public:
    // The copied nodes keep their indices, so node ids from the tree stay valid here; root, mnt,
    // dev, the null device and directories above placed paths are appended after them. The root is
    // made its own parent, so ".." at "/" stays at "/".
    explicit world(const tree& t) : nodes_(t.nodes) {
        root_ = add_directory(-1);
        nodes_[root_].parent = root_;
        // attach re-parents the ramdisk node to the made /mnt, so directory_path of it gives
        // /mnt/ramdisk.
        attach(directory_at(root_, "mnt"), "ramdisk", t.ramdisk);
        node null_device;
        null_device.type = kind::character_device;
        nodes_.push_back(null_device);
        nodes_[directory_at(root_, "dev")].entries.push_back(
            {"null", static_cast<int>(nodes_.size()) - 1});
        // Every component of a placed path but the last becomes a directory, reusing any already
        // there (such as /mnt), and the placed node is attached under the last one.
        for (const auto& [path, id] : t.placed) {
            int dir = root_;
            const std::vector<std::string> parts = path_components(path);
            for (size_t i = 0; i + 1 < parts.size(); ++i)
                dir = directory_at(dir, parts[i]);
            attach(dir, parts.back(), id);
        }
        // With device_unknown, a name missing from a made directory is the device's own rather
        // than absent (holds_unknown).
        open_ = t.device_unknown;
    }

    const node& at(int id) const { return nodes_[id]; }
    int child(int dir, const std::string& name) const { return entry_of_nodes(dir, name); }

    // As the kernel looks up path: "." and "..", links inside followed (the last one too when
    // follow_last), at most 40 in all.
    found lookup(const std::string& path, bool follow_last) const {
        int budget = links_followed_at_most;
        return lookup_from(root_, path, follow_last, budget);
    }

    // realpath: the path of a found file with every link and dot taken out.
    std::string canonical(const found& f) const {
        // A directory's path comes from its parent chain, so links and dots on the way vanish; any
        // other file is named by the directory and entry it was last found through, which for a
        // file with several names is that one.
        if (at(f.node).type == kind::directory)
            return directory_path(f.node);
        const std::string dir = directory_path(f.dir);
        return (dir == "/" ? "" : dir) + "/" + f.name;
    }

  private:
    int entry_of_nodes(int dir, const std::string& name) const {
        for (const auto& [entry, id] : nodes_[dir].entries)
            if (entry == name)
                return id;
        return -1;
    }
    // Every directory made here is recorded in made_here_, which is what holds_unknown tests.
    int add_directory(int parent) {
        node n;
        n.type = kind::directory;
        n.parent = parent;
        nodes_.push_back(n);
        made_here_.insert(static_cast<int>(nodes_.size()) - 1);
        return static_cast<int>(nodes_.size()) - 1;
    }
    // Reuses an existing entry of that name whatever its type, so a placed path through a name
    // already present goes through that node.
    int directory_at(int dir, const std::string& name) {
        const int existing = entry_of_nodes(dir, name);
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
    // Climbs parents to the root, prefixing at each step the first directory entry in the parent
    // that names the current node: ramdisk, then mnt, then root gives "/mnt/ramdisk". A step whose
    // parent holds no such entry adds nothing.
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
    // A directory the model made to hold the known ones ("/", "/mnt", "/dev"): on a device it
    // holds the device's own files too.
    bool holds_unknown(int dir) const { return open_ && made_here_.count(dir) != 0; }

    // budget is shared by reference across the recursion, so every link followed, those inside
    // link texts too, counts against one limit of 40.
    found lookup_from(int start, const std::string& path, bool follow_last, int& budget) const {
        const std::vector<std::string> parts = path_components(path);
        // A trailing slash makes a final link be followed and the end be required to be a
        // directory, as the kernel does.
        const bool must_be_directory = !path.empty() && path.back() == '/';
        int dir = !path.empty() && path[0] == '/' ? root_ : start;
        // The result for a path with no components: the start directory itself, named ".".
        found result{dir, nodes_[dir].parent, ".", "", false};
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool last = i + 1 == parts.size();
            // Checked at each step's start, so a non-directory in the middle of the path gives
            // ENOTDIR at the next component.
            if (at(dir).type != kind::directory)
                return failed("20:Not a directory");
            const std::string& part = parts[i];
            if (part == "." || part == "..") {
                if (part == "..")
                    dir = nodes_[dir].parent;
                result = {dir, nodes_[dir].parent, part, "", false};
                continue;
            }
            const int id = child(dir, part);
            // A miss in a directory the model made, on a device, means the device may hold the
            // name: the lookup stops with unknown, no error and node -1.
            if (id < 0 && holds_unknown(dir))
                return {-1, -1, "", "", true};
            if (id < 0)
                return failed("2:No such file or directory");
            result = {id, dir, part, "", false};
            // A last component that is a link stays unfollowed unless follow_last or a trailing
            // slash asks, so lookup(path, false) can return the link node itself.
            if (at(id).type == kind::symlink && (!last || follow_last || must_be_directory)) {
                if (--budget < 0)
                    return failed("40:Too many levels of symbolic links");
                // The link text resolves from the directory holding the link (or from the root
                // when absolute), always following its own last link, and its result replaces this
                // step's.
                result = lookup_from(dir, at(id).link_text, true, budget);
                if (!result.error.empty() || result.unknown)
                    return result;
            }
            dir = result.node;
        }
        // Only a trailing slash reaches this check.
        if (must_be_directory && at(result.node).type != kind::directory)
            return failed("20:Not a directory");
        return result;
    }

    std::vector<node> nodes_;
    std::set<int> made_here_;
    int root_ = -1;
    bool open_ = false;
};

// One run: the walk of the setup tree, then the flash image, each path to the decryptor.
class run_model {
  public:
    // Keeps references to the tree, the decryptor and out, which must outlive the model; world_ is
    // built from the tree here.
    run_model(const tree& t, const decryptor& d, predicted_run& out)
        : t_(t), world_(t), decrypt_(d), out_(out) {}

    int run() {
        // The setup tree is looked up without following a last link: a link there is refused and
        // never walked; a setup tree that is missing or not a directory prints nothing, and the
        // run goes on to the flash image.
        const found setup = world_.lookup(setup_path, false);
        if (setup.error.empty() && !setup.unknown && world_.at(setup.node).type == kind::symlink) {
            refuse("Link not followed", setup_path, setup.node);
        } else if (setup.error.empty() && !setup.unknown &&
                   world_.at(setup.node).type == kind::directory) {
            // The four clear files' identities, taken before the walk, hold for the whole run.
            for (const char* path : staging::excluded_files) {
                // Only entries directly in the setup tree with an excluded file's name count, and
                // only when regular or a directory; their node ids later catch links and other
                // names that reach them.
                const int id = world_.child(setup.node, last_component(path));
                if (id >= 0 &&
                    (world_.at(id).type == kind::regular || world_.at(id).type == kind::directory))
                    clear_files_.insert(id);
            }
            // Marking the setup tree walked first makes a link back to it report Already walked
            // instead of walking it again.
            walked_.insert(setup.node);
            walk(setup_path, setup.node);
        }
        // A failure means there is no prediction, so the flash image is not tried.
        if (failed_)
            return -1;
        decrypt(flash_path);
        return failed_ ? -1 : 0;
    }

  private:
    // A line of the run, and the file or directory it is about (-1: none the model knows).
    void say(const std::string& line, int about) {
        // insert keeps an existing key, so line_about holds each node's first line.
        if (about >= 0)
            out_.line_about.insert({about, out_.lines.size()});
        out_.lines.push_back(line);
    }
    void refuse(const std::string& what, const std::string& path, int about) {
        say(what + " " + printable(path), about);
    }
    // A line, or instead one of others, as the device's own files decide.
    void either(const std::string& line, const std::vector<std::string>& others) {
        // The alternatives are keyed by the index the line is about to take.
        out_.or_else[out_.lines.size()] = others;
        out_.lines.push_back(line);
    }
    void fail(const std::string& problem) {
        // Only the first problem is kept; later ones just set failed_ again.
        if (!failed_)
            out_.problem = problem;
        failed_ = true;
    }
    static bool inside_setup(const std::string& resolved) {
        // The "/" suffix keeps a sibling such as /mnt/ramdisk/setup2 outside.
        return resolved == setup_path || resolved.rfind(setup_path + "/", 0) == 0;
    }

    // Entries are taken in the directory's stored order, the walk order; recursion passes the
    // joined path, so a directory reached through a link is walked under the link's name.
    void walk(const std::string& dir_path, int dir) {
        for (const auto& [name, id] : world_.at(dir).entries) {
            if (failed_)
                return;
            const std::string path = dir_path + "/" + name;
            // 1024 characters or more do not fit the walk's buffer: the entry is refused and, for
            // a directory, nothing below it is reached.
            if (path.size() >= staging::joined_path_size) {
                refuse("Path too long", path, id);
                continue;
            }
            const bool is_link = world_.at(id).type == kind::symlink;
            // A non-link entry is its own target; only links are resolved, following every link on
            // the way.
            found target{id, dir, name, "", false};
            if (is_link) {
                target = world_.lookup(path, true);
                if (!target.error.empty()) {
                    refuse("Unable to stat file:", path, id);
                    continue;
                }
            }
            // The clear names are looked up like every entry, then skipped whatever they are.
            if (staging::is_excluded(path.c_str())) {
                if (target.unknown)
                    either("", {"Unable to stat file: " + printable(path)});
                continue;
            }
            if (target.unknown) {
                either("Outside the setup tree " + printable(path),
                       {"Unable to stat file: " + printable(path)});
                continue;
            }
            // Containment is judged on the canonical path, so a link that reaches the setup tree
            // by a route outside it still counts as inside.
            if (is_link && !inside_setup(world_.canonical(target))) {
                refuse("Outside the setup tree", path, id);
                continue;
            }
            // Compared by node, so a link reaching a clear file by any of its names is refused.
            if (is_link && clear_files_.count(target.node) != 0) {
                refuse("Link to a clear file", path, id);
                continue;
            }
            const kind type = world_.at(target.node).type;
            if (type == kind::directory) {
                // walked_ is keyed by node, so a directory's second name met is refused and its
                // contents stay walked under the first.
                if (!walked_.insert(target.node).second)
                    refuse("Already walked", path, id);
                else
                    walk(path, target.node);
            } else if (type == kind::regular) {
                // The file is decrypted by its walk path, which decrypt looks up again.
                decrypt(path);
            } else {
                // Devices, fifos, sockets and the like are refused, about the target node rather
                // than the link.
                refuse("Not a regular file", path, target.node);
            }
        }
    }

    // The order of the checks decides which line a file gets: a clear directory reports Link to a
    // clear file, not Is a directory; a second name of a decrypted file reports Already decrypted;
    // an empty file never enters decrypted, so each of its names prints Mmap file fail.
    void decrypt(const std::string& path) {
        // Only the flash image has a link refused as itself; a walked link is followed here.
        const bool is_flash = path == flash_path;
        const found entry = world_.lookup(path, false);
        if (is_flash && entry.error.empty() && !entry.unknown &&
            world_.at(entry.node).type == kind::symlink) {
            refuse("Link not followed", path, entry.node);
            return;
        }
        const found file = world_.lookup(path, true);
        // A path that leads among the device's own files cannot be predicted at all.
        if (file.unknown)
            return fail("what " + printable(path) + " leads to is the device's own");
        if (!file.error.empty()) {
            // entry.node is the link for a broken link and -1 when even the unfollowed lookup
            // failed, in which case say records no line_about.
            say("Open file fail " + printable(path) + " (" + file.error + ")", entry.node);
            return;
        }
        const node& n = world_.at(file.node);
        if (n.type != kind::regular && n.type != kind::directory) {
            refuse("Not a regular file", path, file.node);
            return;
        }
        if (clear_files_.count(file.node) != 0) {
            refuse("Link to a clear file", path, file.node);
            return;
        }
        if (n.type == kind::directory) {
            say("Open file fail " + printable(path) + " (21:Is a directory)", file.node);
            return;
        }
        if (n.size > sealed_file::largest_file) {
            refuse("File too large", path, file.node);
            return;
        }
        if (out_.decrypted.count(file.node) != 0) {
            // Passes -1, so this line is tied to no node in line_about.
            refuse("Already decrypted", path, -1);
            return;
        }
        if (n.size == 0) {
            say("Mmap file fail " + printable(path) + " (22:Invalid argument)", file.node);
            return;
        }
        // Without the verifier the image's last 8 bytes are trailer, not ciphertext: a 40-byte
        // image hands 32 bytes to the decryptor.
        const bool trailer_rule = is_flash && !t_.verifier;
        if (trailer_rule && n.size <= sealed_file::flash_trailer)
            return fail("a flash image of a trailer or less has no documented outcome");
        const decryption result =
            decrypt_(file.node, trailer_rule ? n.size - sealed_file::flash_trailer : n.size);
        if (!result.problem.empty())
            return fail(result.problem);
        if (!result.ok) {
            // A failed decryption prints no line to standard output; the reason goes to standard
            // error, and the file is not recorded as decrypted.
            out_.library_reasons.push_back(result.reason);
            return;
        }
        // Keyed by node, so a later name of the same file is refused as Already decrypted;
        // decrypted_as keeps the path it was decrypted by.
        out_.decrypted[file.node] = result.plaintext;
        out_.decrypted_as.push_back({path, file.node});
    }

    const tree& t_;
    world world_;
    const decryptor& decrypt_;
    predicted_run& out_;
    std::set<int> clear_files_;
    std::set<int> walked_;
    bool failed_ = false;
};

} // namespace

// Judges each link without running the walk, so the result holds for any directory order: a link
// to a directory or regular file is reported as the second name met, and other_name gives the name
// that may be met second instead.
std::vector<link_report> link_reports(const tree& t) {
    const world w(t);
    std::vector<link_report> out;
    // Read from the tree, not the world: a setup tree that is not a directory there, a link
    // included, yields no reports.
    const int setup = entry_of(t, t.ramdisk, last_component(setup_path));
    if (setup < 0 || t.nodes[setup].type != kind::directory)
        return out;
    std::set<int> clear_files;
    for (const char* path : staging::excluded_files) {
        const int id = entry_of(t, setup, last_component(path));
        if (id >= 0 && (t.nodes[id].type == kind::regular || t.nodes[id].type == kind::directory))
            clear_files.insert(id);
    }
    const std::string prefix = std::string(staging::ramdisk) + "/";
    // names_below descends only into each directory's own entries, so links are listed but never
    // walked through.
    for (const auto& [relative, id] : names_below(t, setup)) {
        if (t.nodes[id].type != kind::symlink)
            continue;
        const std::string path = setup_path + "/" + relative;
        link_report r{"setup/" + relative, t.nodes[id].link_text, "", "", ""};
        const found target = w.lookup(path, true);
        // The tests follow walk's order: length, clear name, stat failure, unknown, outside, clear
        // file, then type. A clear name whose target is known is left out, as unseal prints
        // nothing for it; one leading among the device's files keeps report "" (no line) with
        // Unable to stat file: as its alternative.
        if (path.size() >= staging::joined_path_size) {
            r.report = "Path too long";
        } else if (staging::is_excluded(path.c_str())) {
            // A clear name that is a link: its target is walked like any entry's.
            if (!target.error.empty())
                r.report = "Unable to stat file:";
            else if (!target.unknown)
                continue;
            else
                r.or_else = "Unable to stat file:";
        } else if (!target.error.empty()) {
            r.report = "Unable to stat file:";
        } else if (target.unknown) {
            // As in walk's either call, the device's files decide between these two.
            r.report = "Outside the setup tree";
            r.or_else = "Unable to stat file:";
        } else {
            const std::string resolved = w.canonical(target);
            // The directory holding the link: /mnt/ramdisk/setup/a for setup/a/l.
            const std::string containing = parent_directory(path);
            if (resolved != setup_path && resolved.rfind(setup_path + "/", 0) != 0)
                r.report = "Outside the setup tree";
            else if (clear_files.count(target.node) != 0)
                r.report = "Link to a clear file";
            else if (t.nodes[target.node].type == kind::directory)
                r.report = "Already walked";
            else if (t.nodes[target.node].type == kind::regular)
                r.report = "Already decrypted";
            else
                r.report = "Not a regular file";
            // A directory above the link is walked before the link is met.
            const bool above = containing == resolved || containing.rfind(resolved + "/", 0) == 0;
            // A directory target that is the link's own directory or one above it was entered
            // before the link was met, so the link is surely the second name and other_name stays
            // ""; otherwise other_name is the target below /mnt/ramdisk, such as "setup/d". For a
            // file either name may be met first.
            if ((r.report == "Already walked" && !above) || r.report == "Already decrypted")
                r.other_name = resolved.substr(prefix.size());
        }
        out.push_back(r);
    }
    return out;
}

namespace {
// The node at a path below /mnt/ramdisk, through real directories only, or -1.
int node_at(const tree& t, const std::string& path) {
    // Names are taken by entry_of without following links, so a link anywhere but last gives -1;
    // an empty path gives the ramdisk itself.
    int id = t.ramdisk;
    for (const std::string& part : path_components(path)) {
        if (id < 0 || t.nodes[id].type != kind::directory)
            return -1;
        id = entry_of(t, id, part);
    }
    return id;
}

// The tree with each name on the way to path (below /mnt/ramdisk) first in its directory, so
// that the walk meets that path before anything else.
tree meeting_first(const tree& t, const std::string& path) {
    // Works on a copy; std::rotate moves the named entry to the front and keeps the others' order,
    // so [a, b, l] with l becomes [l, a, b]. A missing component ends the reordering there.
    tree reordered = t;
    int dir = reordered.ramdisk;
    for (const std::string& part : path_components(path)) {
        auto& entries = reordered.nodes[dir].entries;
        const auto at = std::find_if(entries.begin(), entries.end(),
                                     [&](const auto& entry) { return entry.first == part; });
        if (at == entries.end())
            break;
        std::rotate(entries.begin(), at, at + 1);
        // Descends into the entry just moved; a non-directory has no entries, so a further
        // component stops at the find.
        dir = entries.front().second;
    }
    return reordered;
}

// Whether the run refused path, or a directory above it below the link, as too long.
bool refused_as_too_long(const std::set<std::string>& refused, const std::string& link_path,
                         const std::string& path) {
    // The first '/' at or after link_path's length is the one just after the link, so the prefixes
    // tried are the link path, each directory below it, and finally (npos) the whole path: for
    // L/a/f, L then L/a then L/a/f.
    for (size_t end = path.find('/', link_path.size());; end = path.find('/', end + 1)) {
        // Matches the exact text refuse writes for Path too long.
        if (refused.count("Path too long " + printable(path.substr(0, end))) != 0)
            return true;
        if (end == std::string::npos)
            return false;
    }
}

// The files below dir that the run through link (the link met first) leaves encrypted.
void left_by_run(const tree& t, const link_report& link, int dir, const predicted_run& run,
                 std::set<int>* reported, std::vector<left_through_link>* out) {
    const std::set<std::string> lines(run.lines.begin(), run.lines.end());
    const std::string link_path = std::string(staging::ramdisk) + "/" + link.path;
    // A file is reported when the run left it undecrypted and a Path too long refusal on its way
    // through the link explains it; reported keeps each file to its first link.
    for (const auto& [relative, id] : names_below(t, dir))
        if (t.nodes[id].type == kind::regular && run.decrypted.count(id) == 0 &&
            refused_as_too_long(lines, link_path, link_path + "/" + relative) &&
            reported->insert(id).second)
            out->push_back({link.other_name + "/" + relative, link.path});
}
} // namespace

std::vector<left_through_link> files_left_through_links(const tree& t) {
    std::vector<left_through_link> out;
    std::set<int> reported;
    // Only an Already walked report with a known other name can hide files: a link
    // "setup/longer_name" to "setup/d" adds 10 characters to every path below d.
    for (const link_report& link : link_reports(t)) {
        // Only a longer name than the directory's own makes longer paths below it.
        if (link.report != "Already walked" || link.other_name.empty() ||
            link.path.size() <= link.other_name.size())
            continue;
        // The directory by its own name; the model is rerun on a copy where the walk meets the
        // link first, with every file decrypting, so only the walk's refusals decide what stays
        // encrypted. A run that fails is skipped.
        const int dir = node_at(t, link.other_name);
        predicted_run run;
        if (dir < 0 || predict_run(meeting_first(t, link.path), every_file_decrypts, &run) != 0)
            continue;
        left_by_run(t, link, dir, run, &reported, &out);
    }
    return out;
}

// Resets out first, so nothing from an earlier use of it survives; the model lives only for this
// call.
int predict_run(const tree& t, const decryptor& decrypt, predicted_run* out) {
    *out = predicted_run();
    return run_model(t, decrypt, *out).run();
}

} // namespace walk
