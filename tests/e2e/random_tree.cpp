/*
 * Generates a random file tree from a seed, writes it to disk, and describes it as text and as
 * counts. The tree has a staging root and an outside root. Nodes live in one vector, each
 * directory holds (name, id) entries, and an id entered under several names stands for hard links.
 * The builder draws its random choices from one prng seeded from the seed. build fills the tree in
 * a fixed order, because later steps draw on paths and nodes that earlier steps recorded.
 * write_tree or write_staging_area then creates the entries with POSIX calls, while tree_listing
 * and figures_of report on the same node vector.
 */
#include "random_tree.hpp"

#include "common/hex.hpp"
#include "host/common/path_text.hpp"
#include "tests/support/raw_cipher.hpp"
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace property {

// Adds a fixed odd increment to the state, then mixes the sum with two xor-shift-multiply rounds
// and a final xor-shift, so consecutive states give well-spread 64-bit outputs.
uint64_t prng::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// bound must be nonzero, since the remainder by zero is undefined.
uint64_t prng::below(uint64_t bound) {
    return next() % bound;
}

// Each next() call fills up to 8 bytes, lowest byte first. For example, size 10 takes two calls:
// the first gives bytes 0 to 7, and the second gives bytes 8 and 9 from its low 16 bits.
std::string prng::bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = next();
        for (size_t j = i; j < size && j < i + 8; ++j, word >>= 8)
            out[j] = static_cast<char>(word & 0xff);
    }
    return out;
}

// Makes a name readable on one listing line. Newline, tab and carriage return become two-character
// escapes, other control bytes and 0x7f become a backslash and three octal digits (0x01 gives
// "\001"), and every other byte, including backslash and bytes above 0x7f, is copied unchanged.
std::string printable(const std::string& name) {
    std::string text;
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n')
            text += "\\n";
        else if (c == '\t')
            text += "\\t";
        else if (c == '\r')
            text += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            text += escape;
        } else
            text += ch;
    }
    return text;
}

namespace {

// The four names that the top of the setup tree may hold in clear; fresh_name keeps them out of
// the top so that make_clear_files and make_links decide what each one is.
const char* const clear_names[] = {"install", "release-list", "sign.sf", "manifest.mf"};
// Full path length that make_long_chain aims its entries at and just past.
constexpr size_t longest_path = 1023;
// One MiB, used for plaintext and image lengths that straddle this boundary.
constexpr int chunk = 1 << 20;

std::string hex_of(const std::string& bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Target text from the directory from_dir to the path to, both absolute and without "." or "..".
std::string relative_text(const std::string& from_dir, const std::string& to) {
    // For example, from "/a/b" to "/a/c/d" one component is shared, so the text is "../c/d". From
    // "/a/b" to "/a" the trailing slash of "../" is dropped, giving "..", and equal paths give
    // ".".
    const auto from = path_components(from_dir);
    const auto target = path_components(to);
    size_t common = 0;
    while (common < from.size() && common < target.size() && from[common] == target[common])
        ++common;
    std::string text;
    for (size_t i = common; i < from.size(); ++i)
        text += "../";
    for (size_t i = common; i < target.size(); ++i)
        text += target[i] + (i + 1 < target.size() ? "/" : "");
    if (text.empty())
        return ".";
    if (text.back() == '/')
        text.pop_back();
    return text;
}

// Collects a tree while keeping the bookkeeping that later steps draw on: the directories that may
// receive entries, the absolute path of each directory, and the paths and links made under the
// setup tree.
struct builder {
    tree t;
    prng r;
    // Stays -1 when the setup name is made a symbolic link; then no directory receives generated
    // entries.
    int setup = -1;                         // the setup directory, if it is one
    std::vector<int> dirs;                  // directories of the setup tree to put entries in
    std::map<int, std::string> dir_path;    // a directory's absolute path
    std::vector<std::string> inside;        // every entry made in the setup tree, absolute
    std::vector<std::string> links;         // the symbolic links among them
    std::vector<std::string> clear_regular; // absolute paths of clear files made regular
    std::vector<int> clear_regular_nodes;

    // The seed is xored with a constant that differs from the one in has_verifier, so the
    // builder's stream is not the stream that decides the verifier flag.
    builder(uint64_t seed, const std::string& outside_dir) : r(seed ^ 0x756e7365616cULL) {
        t.seed = seed;
        t.outside_dir = outside_dir;
    }

    int add(node n) {
        t.nodes.push_back(std::move(n));
        return static_cast<int>(t.nodes.size()) - 1;
    }
    bool has_name(int dir, const std::string& name) const {
        for (const auto& entry : t.nodes[dir].entries)
            if (entry.first == name)
                return true;
        return false;
    }
    // Adds an entry and returns its absolute path. Only directories get a parent and a path, since
    // only they receive entries. Entries under the setup tree (a prefix test on the directory's
    // path) are recorded in inside, and links among them also in links, as material for link
    // texts.
    std::string enter(int dir, const std::string& name, int id) {
        t.nodes[dir].entries.push_back({name, id});
        const std::string path = dir_path[dir] + "/" + name;
        if (t.nodes[id].type == kind::directory) {
            t.nodes[id].parent = dir;
            dir_path[id] = path;
        }
        if (dir_path[dir].rfind("/mnt/ramdisk/setup", 0) == 0) {
            inside.push_back(path);
            if (t.nodes[id].type == kind::symlink)
                links.push_back(path);
        }
        return path;
    }
    // Counts parent steps from dir up to the setup directory, so setup has depth 0 and its
    // children depth 1. The walk also stops at a negative parent.
    int depth(int dir) const {
        int d = 0;
        for (int at = dir; at != setup && at >= 0; at = t.nodes[at].parent)
            ++d;
        return d;
    }

    std::string simple_name(size_t length) {
        // Forty characters, because sizeof counts the terminating NUL. None is a slash, so every
        // name stays a single path component.
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789._-~";
        std::string name;
        for (size_t i = 0; i < length; ++i)
            name += letters[r.below(sizeof letters - 1)];
        return name;
    }
    // Mostly plain names; some with spaces, format characters, control characters, bytes
    // above 0x7f, quotes and backslashes, as a package from anywhere may hold.
    std::string random_name() {
        // No fragment holds a slash or a NUL byte, so an odd name is still one component that the
        // file system can store.
        static const char* const odd[] = {" ",    "%s",   "%n",   "%x %d", "\n", "\t",
                                          "\r",   "\x01", "\x1b", "\x7f",  "\b", "\xc3\xa9",
                                          "\xff", "\x80", "\\",   "'",     "\"", "\\n"};
        // Below 45 of 100 the name is plain. Otherwise one to three fragments are inserted at
        // random positions, possibly inside an earlier fragment.
        const uint64_t p = r.below(100);
        std::string name = simple_name(1 + r.below(10));
        if (p < 45)
            return name;
        const int extra = 1 + static_cast<int>(r.below(3));
        for (int i = 0; i < extra; ++i)
            name.insert(r.below(name.size() + 1), odd[r.below(sizeof odd / sizeof odd[0])]);
        return name;
    }
    std::string fresh_name(int dir) {
        for (;;) {
            // A clear name is sometimes drawn anywhere, so clear names also turn up in deeper
            // directories. The loop redraws until the name is not "." or "..", is not already in
            // dir, and is not a clear name at the top.
            std::string name = r.chance(4) ? clear_names[r.below(4)] : random_name();
            if (name == "." || name == ".." || has_name(dir, name))
                continue;
            if (dir == setup && is_clear_name(name))
                continue; // the clear names of the top are made on purpose only
            return name;
        }
    }
    static bool is_clear_name(const std::string& name) {
        for (const char* clear : clear_names)
            if (name == clear)
                return true;
        return false;
    }
    // Redraws until the directory is less than six levels below setup. This ends because setup, at
    // depth 0, is always in dirs whenever this is called. dirs must not be empty.
    int pick_dir() {
        for (;;) {
            const int dir = dirs[r.below(dirs.size())];
            if (depth(dir) < 6)
                return dir;
        }
    }

    node directory(mode_t mode = 0755) {
        node n;
        n.type = kind::directory;
        n.mode = mode;
        n.made_as = "directory";
        return n;
    }
    // The tail is appended after sealing, so it is not part of the plaintext. Most files get mode
    // 0644, a few 0755 or 0600.
    node sealed(const std::string& plaintext, const std::string& tail = "") {
        node n;
        n.bytes = test_support::raw_seal(plaintext) + tail;
        n.plaintext = plaintext;
        n.made_as = "sealed, " + std::to_string(plaintext.size()) + " bytes of plaintext" +
                    (tail.empty() ? "" : " and a trailer");
        n.mode = r.chance(20) ? 0755 : (r.chance(10) ? 0600 : 0644);
        return n;
    }
    // Lengths fall in bands of 100 draws: 8 empty, 17 of 1 to 15, 8 of exactly 16, 5 of 31 to 33,
    // 59 of 17 to 6016, and 3 within 20 bytes of a whole chunk.
    size_t plaintext_length() {
        const uint64_t p = r.below(100);
        if (p < 8)
            return 0;
        if (p < 25)
            return 1 + r.below(15);
        if (p < 33)
            return 16;
        if (p < 38)
            return 32 + r.below(3) - 1;
        if (p < 97)
            return 17 + r.below(6000);
        // Around the 1 MiB of ciphertext of one update call.
        return static_cast<size_t>(chunk) - 20 + r.below(40);
    }
    // Contents the final-block check refuses, or that are not whole blocks at all.
    node broken_file() {
        node n;
        // Draws 4 and 5 both fall to the last case, so raw whole blocks are twice as likely as
        // each other kind.
        const uint64_t p = r.below(6);
        if (p == 0) {
            n.made_as = "empty";
        } else if (p == 1) {
            n.bytes = r.bytes(1 + r.below(15));
            n.made_as = "raw, shorter than a block";
        } else if (p == 2) {
            n.bytes = test_support::raw_seal(r.bytes(r.below(3000)));
            // Removes 1 to 15 bytes from the end of the sealed bytes.
            n.bytes.resize(n.bytes.size() - 1 - r.below(15));
            n.made_as = "sealed, then cut";
        } else if (p == 3) {
            std::string sealed_bytes = test_support::raw_seal(r.bytes(r.below(3000)));
            // The second-to-last block serves as the chaining value, so only the last block's
            // decryption changes.
            const std::string chaining =
                sealed_bytes.size() > 16 ? sealed_bytes.substr(sealed_bytes.size() - 32, 16) : "";
            std::string last = r.bytes(15) + std::string(1, '\0'); // padding byte 0: invalid
            sealed_bytes.replace(sealed_bytes.size() - 16, 16,
                                 test_support::raw_encrypt_blocks(last, hex_of(chaining)));
            n.bytes = sealed_bytes;
            n.made_as = "sealed, last block's padding made invalid";
        } else {
            n.bytes = r.bytes(16 * (1 + r.below(40)));
            n.made_as = "raw whole blocks";
        }
        return n;
    }
    // Two blocks whose last decrypts, chained on the first, to a valid padding.
    std::string padding_valid_tail() {
        // Thirty-two bytes in all: a random block, then an encryption of 15 random bytes and a
        // final byte 1 chained on that block. Decrypted, it ends in a one-byte padding.
        const std::string chaining = r.bytes(16);
        return chaining + test_support::raw_encrypt_blocks(r.bytes(15) + "\x01", hex_of(chaining));
    }
    node clear_file(const std::string& name) {
        node n;
        std::string text = name + " of this package, shipped in clear\n" + r.bytes(r.below(200));
        const bool tail = r.chance(60);
        if (tail) {
            // Pads with newlines to a multiple of 16 before the tail, so the tail falls on block
            // boundaries. For example, 45 bytes of text become 48, and the tail makes 80.
            text.resize((text.size() + 15) / 16 * 16, '\n');
            text += padding_valid_tail();
        }
        n.bytes = text;
        n.made_as = tail ? "clear, ending in blocks the final check passes" : "clear";
        return n;
    }

    void make_outside() {
        node victim = sealed(r.bytes(100 + r.below(3000)));
        victim.made_as = "outside the package, sealed";
        // Must be set before the first enter, which builds paths from the directory's recorded
        // path.
        dir_path[outside_root] = t.outside_dir;
        enter(outside_root, "victim.bin", add(victim));
        const int victim_dir = add(directory());
        enter(outside_root, "victim_dir", victim_dir);
        node inner = sealed("inner\n");
        inner.made_as = "outside the package, sealed";
        enter(victim_dir, "inner.bin", add(inner));
    }

    void make_directories() {
        const int count = 2 + static_cast<int>(r.below(10));
        for (int i = 0; i < count; ++i) {
            const int parent = pick_dir();
            // The new directory joins dirs, so later directories and files can be placed inside
            // it.
            const int dir = add(directory(r.chance(10) ? 0700 : 0755));
            enter(parent, fresh_name(parent), dir);
            dirs.push_back(dir);
        }
        if (r.chance(35))
            make_long_chain();
    }
    // Directories of long names down to the path limit, and entries at it and just past it.
    void make_long_chain() {
        int dir = pick_dir();
        for (;;) {
            const size_t length = 150 + r.below(106);
            // Stops 40 bytes short of the limit, leaving room for the entries made below at
            // exactly the limit.
            if (dir_path[dir].size() + 1 + length > longest_path - 40)
                break;
            std::string name = simple_name(length);
            if (r.chance(30))
                name[r.below(name.size())] = '\n';
            const int next = add(directory());
            enter(dir, name, next);
            dir = next;
        }
        dirs.push_back(dir);
        for (int over = -1; over <= 2; ++over) {
            // Picks the name length that makes the full path longest_path + over. With a directory
            // path of 900 bytes and over 0, for example, the length is 1023 - 900 - 1 = 122,
            // giving paths of 1022 to 1025 bytes. Lengths outside 1 to 255 are skipped.
            const long length = static_cast<long>(longest_path) + over -
                                static_cast<long>(dir_path[dir].size()) - 1;
            if (length < 1 || length > 255 || !r.chance(70))
                continue;
            const std::string name = simple_name(static_cast<size_t>(length));
            if (r.chance(70)) {
                enter(dir, name, add(sealed(r.bytes(r.below(100)))));
            } else {
                const int inner = add(directory());
                enter(dir, name, inner);
                // The path to "x" runs two bytes beyond its long-named directory.
                enter(inner, "x", add(sealed("below a long name\n")));
            }
        }
    }

    void make_files() {
        const int count = 3 + static_cast<int>(r.below(15));
        bool big = false;
        if (r.chance(4)) {
            // Over the 2 GiB the device's sizes can count, written as a hole.
            node huge;
            // The file has no bytes; write_entries sets its size with truncate. The sizes are 2^31
            // plus 0, 16, 32 or 48, or 2^32 + 32.
            huge.holes = r.chance(50) ? (1LL << 31) + 16 * static_cast<long long>(r.below(4))
                                      : (1LL << 32) + 32;
            huge.made_as = "a hole of " + std::to_string(huge.holes) + " bytes";
            const int dir = pick_dir();
            enter(dir, fresh_name(dir), add(huge));
        }
        for (int i = 0; i < count; ++i) {
            const int dir = pick_dir();
            if (r.chance(18)) {
                enter(dir, fresh_name(dir), add(broken_file()));
                continue;
            }
            size_t length = plaintext_length();
            // Only the first draw over 100000 bytes keeps its length; any later one shrinks to
            // 100, so a tree has at most one such file.
            if (length > 100000) {
                if (big)
                    length = 100;
                big = true;
            }
            enter(dir, fresh_name(dir), add(sealed(r.bytes(length))));
        }
    }

    void make_clear_files() {
        for (const char* name : clear_names) {
            const uint64_t p = r.below(100);
            const std::string path = dir_path[setup] + "/" + name;
            // Bands of 100 draws: 68 give a regular clear file, 8 a directory holding sealed
            // files, 4 a FIFO, and 20 leave the name to make_links.
            if (p < 68) {
                const int id = add(clear_file(name));
                enter(setup, name, id);
                clear_regular.push_back(path);
                clear_regular_nodes.push_back(id);
            } else if (p < 76) {
                const int dir = add(directory());
                t.nodes[dir].made_as = "directory under a clear name";
                enter(setup, name, dir);
                enter(dir, "inner.bin", add(sealed("below a clear name\n")));
                if (r.chance(50)) {
                    const int deeper = add(directory());
                    enter(dir, "deeper", deeper);
                    enter(deeper, "file", add(sealed("deeper below a clear name\n")));
                }
            } else if (p < 80) {
                node fifo;
                fifo.type = kind::fifo;
                fifo.made_as = "FIFO under a clear name";
                enter(setup, name, add(fifo));
            }
            // the rest: absent, or a link made once the others exist
        }
    }

    void make_hard_links() {
        std::vector<int> files;
        // Takes the regular nodes made so far other than the outside and clear files. The flash
        // image is not made yet, so it never appears here.
        for (int id = 0; id < static_cast<int>(t.nodes.size()); ++id)
            if (t.nodes[id].type == kind::regular && !t.nodes[id].made_as.empty() &&
                t.nodes[id].made_as.rfind("outside", 0) != 0 &&
                t.nodes[id].made_as.rfind("clear", 0) != 0)
                files.push_back(id);
        const int groups = files.empty() ? 0 : static_cast<int>(r.below(4));
        for (int g = 0; g < groups; ++g) {
            // The same file may be drawn for several groups, so a group can gain more names.
            const int id = files[r.below(files.size())];
            const int names = 1 + static_cast<int>(r.below(3));
            for (int i = 0; i < names; ++i) {
                const int dir = pick_dir();
                enter(dir, fresh_name(dir), id);
            }
        }
        // Second names for the clear files, in the top and deeper, before and after them.
        for (int id : clear_regular_nodes) {
            if (!r.chance(40))
                continue;
            const int names = 1 + static_cast<int>(r.below(3));
            for (int i = 0; i < names; ++i) {
                const int dir = r.chance(50) ? setup : pick_dir();
                enter(dir, fresh_name(dir), id);
            }
        }
    }

    void make_specials() {
        const int count = static_cast<int>(r.below(4));
        for (int i = 0; i < count; ++i) {
            const int dir = pick_dir();
            node n;
            // Bands of 10 draws: 4 FIFOs, 3 character devices, 1 block device and 2 sockets.
            // Device numbers come from the fixed table.
            const uint64_t p = r.below(10);
            if (p < 4) {
                n.type = kind::fifo;
            } else if (p < 8) {
                n.type = p < 7 ? kind::character_device : kind::block_device;
                static const unsigned numbers[][2] = {{1, 3}, {1, 5}, {60, 0}, {5, 0}};
                const auto* number = numbers[r.below(4)];
                n.major = number[0];
                n.minor = number[1];
            } else {
                n.type = kind::socket;
                n.made_as = "socket";
            }
            enter(dir, fresh_name(dir), add(n));
        }
    }

    // among must not be empty; each caller checks this first.
    std::string pick(const std::vector<std::string>& among) { return among[r.below(among.size())]; }
    // Returns one "../" per slash, so from a directory path such as "/mnt/ramdisk/setup" the text
    // climbs to "/".
    std::string to_root(const std::string& from_dir) {
        std::string up;
        for (char ch : from_dir)
            if (ch == '/')
                up += "../";
        return up;
    }
    // The text of a new link in from_dir: inside, out, back in, into loops and nowhere.
    std::string link_text(const std::string& from_dir) {
        const std::string victim = t.outside_dir + "/victim.bin";
        const std::string victim_dir = t.outside_dir + "/victim_dir";
        // Bands of 100 draws: relative to an inside entry (30), absolute inside (8), a clear name
        // in three forms (7), the flash image (5), toward the root or the victims (7), out to "/"
        // and back in (5), absolute outside targets (7), dot names (7), dangling or through a file
        // (9), and other links (15). When inside is empty, its bands fall through to the next
        // test.
        const uint64_t p = r.below(100);
        if (p < 30 && !inside.empty()) {
            std::string text = relative_text(from_dir, pick(inside));
            if (r.chance(10))
                text = "./" + text;
            return text;
        }
        if (p < 38 && !inside.empty())
            return pick(inside);
        if (p < 45) {
            const std::string clear = dir_path[setup] + "/" + clear_names[r.below(4)];
            const uint64_t form = r.below(3);
            if (form == 0)
                return clear;
            if (form == 1)
                return relative_text(from_dir, clear);
            // Climbs to "/" and comes back in through a "." component.
            return to_root(from_dir) + "mnt/ramdisk/setup/./" + clear.substr(clear.rfind('/') + 1);
        }
        if (p < 50)
            return r.chance(50) ? "/mnt/ramdisk/flash.bin"
                                : relative_text(from_dir, "/mnt/ramdisk/flash.bin");
        if (p < 57) {
            static const char* const out[] = {"", "mnt", "mnt/ramdisk", "mnt/ramdisk/other.bin"};
            const uint64_t which = r.below(6);
            if (which < 4)
                return to_root(from_dir) + out[which];
            return relative_text(from_dir, which == 4 ? victim : victim_dir);
        }
        if (p < 62 && !inside.empty())
            return to_root(from_dir) + pick(inside).substr(1); // out to "/" and back in
        if (p < 69) {
            const std::string out[] = {victim,      victim_dir,     victim_dir + "/inner.bin", "/",
                                       "/dev/null", "/mnt/ramdisk", "/mnt/ramdisk/other.bin"};
            return out[r.below(7)];
        }
        if (p < 76) {
            static const char* const near[] = {".", "..", "../..", "/mnt/ramdisk/setup", "./"};
            return near[r.below(5)];
        }
        if (p < 85) {
            const uint64_t which = r.below(4);
            if (which == 0)
                return "nowhere";
            if (which == 1)
                return "/nonexistent-unseal-target/file";
            if (!inside.empty())
                return pick(inside) + (which == 2 ? "/x" : "/");
            return "missing/x";
        }
        if (!links.empty())
            return r.chance(50) ? pick(links) : relative_text(from_dir, pick(links));
        return "nowhere";
    }
    node symlink(const std::string& text, const std::string& made_as) {
        node n;
        n.type = kind::symlink;
        n.bytes = text;
        n.made_as = made_as;
        // write_entries never applies this mode, because chmod on a link would follow it to its
        // target.
        n.mode = 0777;
        return n;
    }
    void make_links() {
        const int count = 2 + static_cast<int>(r.below(12));
        for (int i = 0; i < count; ++i) {
            const int dir = pick_dir();
            if (r.chance(8)) {
                // A loop of two, or a link to itself.
                const std::string a = fresh_name(dir);
                if (r.chance(50)) {
                    // A relative link whose text is its own name resolves to itself.
                    enter(dir, a, add(symlink(a, "link to itself")));
                    continue;
                }
                // Both names are drawn before either is entered, so they can match; that draw is
                // dropped rather than making one name twice.
                std::string b = fresh_name(dir);
                if (b == a)
                    continue;
                enter(dir, a, add(symlink(b, "loop")));
                enter(dir, b, add(symlink(a, "loop")));
                continue;
            }
            const std::string text = link_text(dir_path[dir]);
            enter(dir, fresh_name(dir), add(symlink(text, "link")));
        }
        // Clear names left free: some become links.
        for (const char* name : clear_names)
            if (!has_name(setup, name) && r.chance(30))
                enter(setup, name,
                      add(symlink(link_text(dir_path[setup]), "link under a clear name")));
    }

    void make_flash_image() {
        const uint64_t p = r.below(100);
        // The eight-byte trailer is added only when has_verifier says no verifier is present.
        const std::string trailer = t.verifier ? "" : r.bytes(8);
        auto regular_image = [&] {
            const size_t length = r.chance(3) ? chunk - 20 + r.below(40) : r.below(8000);
            node n = sealed(r.bytes(length), trailer);
            n.made_as = "flash image, " + n.made_as;
            return add(n);
        };
        // Bands of 100 draws: 58 a sealed image, 10 a sealed image with more names in setup, 6 a
        // shared clear file, 4 absent, 4 a link, 4 a special file, 3 a directory, 6 raw bytes, and
        // 5 the other trailer rule. When a guarded band's condition fails, the draw falls to the
        // next test; p = 60 with neither setup nor clear files, for example, leaves the image
        // absent.
        if (p < 58) {
            enter(staging_root, "flash.bin", regular_image());
        } else if (p < 68 && setup >= 0) {
            const int id = regular_image();
            enter(staging_root, "flash.bin", id);
            const int names = 1 + static_cast<int>(r.below(2));
            for (int i = 0; i < names; ++i) {
                const int dir = pick_dir();
                enter(dir, fresh_name(dir), id);
            }
        } else if (p < 74 && !clear_regular_nodes.empty()) {
            enter(staging_root, "flash.bin",
                  clear_regular_nodes[r.below(clear_regular_nodes.size())]);
        } else if (p < 78) {
            // absent
        } else if (p < 82) {
            static const char* const texts[] = {"setup/app.bin", "/nonexistent-unseal-target"};
            enter(staging_root, "flash.bin",
                  add(symlink(r.chance(50) ? t.outside_dir + "/victim.bin" : texts[r.below(2)],
                              "flash image as a link")));
        } else if (p < 86) {
            node n;
            n.type = r.chance(50) ? kind::fifo : kind::character_device;
            n.major = 60;
            n.made_as = "flash image as a special file";
            enter(staging_root, "flash.bin", add(n));
        } else if (p < 89) {
            const int dir = add(directory());
            enter(staging_root, "flash.bin", dir);
            enter(dir, "inner.bin", add(sealed("inside a flash image\n")));
        } else if (p < 95) {
            node n;
            n.bytes = r.chance(30) ? "" : r.bytes(24 + r.below(200));
            n.made_as = "flash image, raw";
            enter(staging_root, "flash.bin", add(n));
        } else {
            // The other rule's image: a trailer where none is taken off, or none where one is.
            node n = sealed(r.bytes(r.below(3000)), t.verifier ? r.bytes(8) : "");
            n.made_as = "flash image for the other trailer rule";
            enter(staging_root, "flash.bin", add(n));
        }
    }

    void build() {
        t.verifier = has_verifier(t.seed);
        // The two roots are pushed before any add, so they take the first two indices in the order
        // the comments name.
        t.nodes.push_back(directory()); // staging_root
        t.nodes.push_back(directory()); // outside_root
        dir_path[staging_root] = "/mnt/ramdisk";
        make_outside();
        if (r.chance(50))
            enter(staging_root, "other.bin", add(sealed(r.bytes(r.below(2000)))));
        // In this case setup stays -1 and dirs stays empty. Only the flash image follows, and its
        // setup-dependent band is guarded.
        if (r.chance(3)) {
            enter(staging_root, "setup",
                  add(symlink(r.chance(50) ? t.outside_dir + "/victim_dir" : "flash.bin",
                              "setup tree as a link")));
            make_flash_image();
            return;
        }
        setup = add(directory());
        enter(staging_root, "setup", setup);
        dirs.push_back(setup);
        // Directories come first so the later steps can place entries in them. Clear files precede
        // the hard links and the flash image, which may reuse clear nodes. Links come last so that
        // inside and links are complete.
        make_directories();
        make_clear_files();
        make_files();
        make_specials();
        make_hard_links();
        make_flash_image();
        make_links();
    }
};

// Must be called straight after the system call, so that errno still describes its failure.
void check(int result, const std::string& what, const std::string& path) {
    if (result != 0)
        throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void write_file_bytes(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error("cannot create " + path);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed even after a short write, and a failure of either step is reported.
    if (std::fclose(file) != 0 || !written)
        throw std::runtime_error("cannot write " + path);
}

// first_name maps each node id to the first path written for it. Any later entry with that id
// becomes a hard link to that path, which makes hard-link groups and shared flash images on disk.
void write_entries(const tree& t, int dir, const std::string& path,
                   std::map<int, std::string>& first_name) {
    for (const auto& [name, id] : t.nodes[dir].entries) {
        const std::string at = path + "/" + name;
        const node& n = t.nodes[id];
        if (first_name.count(id) != 0) {
            check(link(first_name[id].c_str(), at.c_str()), "link", at);
            continue;
        }
        first_name[id] = at;
        switch (n.type) {
        case kind::directory:
            // Created owner-only, then given its own mode by the chmod after its contents are
            // written.
            check(mkdir(at.c_str(), 0700), "mkdir", at);
            write_entries(t, id, at, first_name);
            break;
        case kind::regular:
            write_file_bytes(at, n.bytes);
            if (n.holes > 0)
                check(truncate(at.c_str(), n.holes), "truncate", at);
            break;
        case kind::symlink:
            check(::symlink(n.bytes.c_str(), at.c_str()), "symlink", at);
            // Skips the chmod below, which would follow the link.
            continue;
        case kind::fifo:
            check(mkfifo(at.c_str(), 0644), "mkfifo", at);
            break;
        case kind::character_device:
        case kind::block_device:
            check(mknod(at.c_str(), (n.type == kind::block_device ? S_IFBLK : S_IFCHR) | 0644,
                        makedev(n.major, n.minor)),
                  "mknod", at);
            break;
        case kind::socket:
            test_support::bind_socket(at);
            break;
        }
        check(chmod(at.c_str(), n.mode), "chmod", at);
    }
}

const char* type_name(kind type) {
    switch (type) {
    case kind::directory:
        return "directory";
    case kind::regular:
        return "file";
    case kind::symlink:
        return "link";
    case kind::fifo:
        return "FIFO";
    case kind::character_device:
        return "character device";
    case kind::block_device:
        return "block device";
    case kind::socket:
        return "socket";
    }
    return "?";
}

} // namespace

// Reads one draw from its own prng, so the flag depends only on the seed and can be known without
// building the tree.
bool has_verifier(uint64_t seed) {
    return prng(seed ^ 0x7665726966ULL).chance(35);
}

tree generate_tree(uint64_t seed, const std::string& outside_dir) {
    builder b(seed, outside_dir);
    b.build();
    // The tree is moved out of the builder, which ends here.
    return std::move(b.t);
}

void write_tree(const tree& t, const std::string& staging_dir) {
    std::map<int, std::string> first_name;
    // Both directories must not exist yet, because mkdir failing throws. One first_name map spans
    // both roots.
    check(mkdir(staging_dir.c_str(), 0755), "mkdir", staging_dir);
    check(mkdir(t.outside_dir.c_str(), 0755), "mkdir", t.outside_dir);
    write_entries(t, staging_root, staging_dir, first_name);
    write_entries(t, outside_root, t.outside_dir, first_name);
}

void write_staging_area(const tree& t, const std::string& staging_dir) {
    std::map<int, std::string> first_name;
    check(mkdir(staging_dir.c_str(), 0755), "mkdir", staging_dir);
    // Writes only the staging root, so links into the outside directory dangle unless it is made
    // elsewhere.
    write_entries(t, staging_root, staging_dir, first_name);
}

std::vector<std::pair<std::string, int>> names_below(const tree& t, int root) {
    std::vector<std::pair<std::string, int>> out;
    walk::collect_names(t.nodes, root, "", out);
    return out;
}

std::string tree_listing(const tree& t) {
    std::string listing = "tree of seed " + std::to_string(t.seed) + ", /usr/bin/verify_pkg " +
                          (t.verifier ? "present (no trailer rule)" : "absent (trailer rule)") +
                          "\n";
    // First counts the names of every node across both roots, so each line can tell whether its
    // node has hard links.
    std::map<int, int> name_count;
    for (int root : {staging_root, outside_root})
        for (const auto& entry : names_below(t, root))
            ++name_count[entry.second];
    std::map<int, int> group;
    for (int root : {staging_root, outside_root}) {
        listing += root == staging_root ? "/mnt/ramdisk:\n" : printable(t.outside_dir) + ":\n";
        for (const auto& [path, id] : names_below(t, root)) {
            const node& n = t.nodes[id];
            listing += "  " + printable(path) + "  " + type_name(n.type);
            if (n.type == kind::symlink)
                listing += " -> " + printable(n.bytes);
            else if (n.type == kind::regular)
                listing +=
                    ", " +
                    std::to_string(n.holes > 0 ? n.holes : static_cast<long long>(n.bytes.size())) +
                    " bytes";
            else if (n.type == kind::character_device || n.type == kind::block_device)
                listing += " " + std::to_string(n.major) + "," + std::to_string(n.minor);
            // Plain "directory" and "link" add nothing to the type shown, so they are left out.
            if (!n.made_as.empty() && n.made_as != "directory" && n.made_as != "link")
                listing += " (" + n.made_as + ")";
            if (name_count[id] > 1) {
                if (group.count(id) == 0)
                    group[id] = static_cast<int>(group.size()) + 1;
                listing += ", hard-link group " + std::to_string(group[id]) + " of " +
                           std::to_string(name_count[id]) + " names";
            }
            listing += "\n";
        }
    }
    return listing;
}

// Counts only under the staging root. Every name adds to entries, and each name after a node's
// first adds to hard_links; files counts distinct regular nodes. For example, a file with three
// names gives entries 3, files 1 and hard_links 2.
tree_figures figures_of(const tree& t) {
    tree_figures f;
    std::set<int> seen;
    for (const auto& [path, id] : names_below(t, staging_root)) {
        ++f.entries;
        const node& n = t.nodes[id];
        if (!seen.insert(id).second)
            ++f.hard_links;
        else if (n.type == kind::regular)
            ++f.files;
        // Counted per name, so it is independent of the hard-link test above.
        if (n.type == kind::symlink)
            ++f.symbolic_links;
    }
    return f;
}

} // namespace property
