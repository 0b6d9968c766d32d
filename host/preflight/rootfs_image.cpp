/*
 * Reads squashfs and ext images into a rootfs_tree through external tools. unsquashfs's long
 * numeric listing is parsed one line at a time. debugfs is driven by command scripts in a memfd,
 * and its echoed output is split back into each command's section. An ext tree is listed
 * breadth-first from the root inode, one debugfs run per level, keeping each entry's inode by
 * path; a second run stats links and devices for their texts and numbers. The kept inodes let
 * read_ext_head later cat a file's first bytes; squashfs heads are read by escaped path patterns.
 */
#include "rootfs_image.hpp"

#include "rootfs_tool.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "host/common/text_lines.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

namespace {
// False on empty text, trailing characters or overflow. The sign test is needed because strtoull
// accepts "-1" and wraps it to the largest value.
bool whole_number(const std::string& text, uint64_t* out, int base = 10) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && *end == '\0' && text[0] != '-' && text[0] != '+';
}

// ---- squashfs: "PERMS UID/GID SIZE|MAJOR, MINOR DATE TIME /PATH[ -> TEXT]"

walk::kind kind_of_letter(char letter, bool* known) {
    *known = true;
    // An unknown letter clears *known and returns regular only as a placeholder, which the caller
    // rejects.
    switch (letter) {
    case '-':
        return walk::kind::regular;
    case 'd':
        return walk::kind::directory;
    case 'l':
        return walk::kind::symlink;
    case 'c':
        return walk::kind::character_device;
    case 'b':
        return walk::kind::block_device;
    case 'p':
        return walk::kind::fifo;
    case 's':
        return walk::kind::socket;
    }
    *known = false;
    return walk::kind::regular;
}

// "rwsr-xr-t" into 07777's bits.
uint32_t mode_of_letters(const std::string& p) {
    // Three letters per class: owner, group, other. A lowercase s or t means execute plus the
    // class's special bit; an uppercase S or T means the special bit alone. "rwsr-xr-t" gives 0755
    // with 04000 and 01000, that is 05755. p must hold at least nine letters.
    uint32_t mode = 0;
    const uint32_t special[3] = {04000, 02000, 01000};
    for (int who = 0; who < 3; ++who) {
        const char r = p[who * 3], w = p[who * 3 + 1], x = p[who * 3 + 2];
        const int shift = 6 - who * 3;
        mode |= (r == 'r' ? 4u : 0u) << shift;
        mode |= (w == 'w' ? 2u : 0u) << shift;
        const bool executable = x == 'x' || x == 's' || x == 't';
        mode |= (executable ? 1u : 0u) << shift;
        if (x == 's' || x == 'S' || x == 't' || x == 'T')
            mode |= special[who];
    }
    return mode;
}

// The next word of line from *at, the spaces before it passed over.
std::string next_word(const std::string& line, size_t* at) {
    // Leaves *at on the space after the word, or at the end; returns "" when only spaces remain.
    while (*at < line.size() && line[*at] == ' ')
        ++*at;
    const size_t start = *at;
    while (*at < line.size() && line[*at] != ' ')
        ++*at;
    return line.substr(start, *at - start);
}

// False for a line that does not read; the root's line reads but adds no entry.
bool take_squashfs_line(const std::string& line, rootfs_tree* tree) {
    size_t at = 0;
    const std::string perms = next_word(line, &at), owners = next_word(line, &at);
    bool known = false;
    if (perms.size() != 10)
        return false;
    rootfs_entry e;
    e.type = kind_of_letter(perms[0], &known);
    e.mode = mode_of_letters(perms.substr(1));
    const size_t slash = owners.find('/');
    uint64_t uid = 0, gid = 0, size = 0, major = 0, minor = 0;
    if (!known || slash == std::string::npos || !whole_number(owners.substr(0, slash), &uid) ||
        !whole_number(owners.substr(slash + 1), &gid))
        return false;
    e.uid = static_cast<uint32_t>(uid);
    e.gid = static_cast<uint32_t>(gid);
    // A device line has "MAJOR, MINOR" where other lines have the size; the first word must end in
    // a comma.
    if (e.type == walk::kind::character_device || e.type == walk::kind::block_device) {
        std::string first = next_word(line, &at);
        if (first.empty() || first.back() != ',')
            return false;
        first.pop_back();
        if (!whole_number(first, &major) || !whole_number(next_word(line, &at), &minor))
            return false;
        e.major = static_cast<uint32_t>(major);
        e.minor = static_cast<uint32_t>(minor);
    } else if (!whole_number(next_word(line, &at), &size)) {
        return false;
    }
    (void)next_word(line, &at); // the date
    (void)next_word(line, &at); // the time
    // next_word stopped on a space or at the end; ending at the time marks the root.
    if (at >= line.size() || line[at] != ' ')
        return at == line.size(); // the root: no name after the time
    // The name is the rest of the line after one space, so spaces inside it are kept.
    std::string name = line.substr(at + 1);
    if (e.type == walk::kind::symlink) {
        // The text is the link's size in bytes at the end: a name with " -> " in it stays whole.
        const std::string arrow = " -> ";
        // For "/bin/sh -> busybox" with size 7, " -> " must start 11 bytes from the end; the text
        // is "busybox" and the name "/bin/sh".
        if (name.size() < size + arrow.size() ||
            name.compare(name.size() - size - arrow.size(), arrow.size(), arrow) != 0)
            return false;
        e.link_text = name.substr(name.size() - size);
        name.resize(name.size() - size - arrow.size());
    }
    // Only files and links keep a size; a directory's listed size is dropped.
    if (e.type == walk::kind::regular || e.type == walk::kind::symlink)
        e.size = size;
    e.path = name.empty() || name[0] != '/' ? name : name.substr(1);
    if (!e.path.empty())
        tree->entries.push_back(e);
    return true;
}

// unsquashfs takes its paths as patterns: each of its special characters escaped.
std::string squashfs_pattern(const std::string& path) {
    // "etc/a*b" becomes "/etc/a\*b", which matches that one file.
    std::string out = "/";
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// ---- ext: debugfs's "/INODE/MODE/UID/GID/NAME/SIZE/" lines, a command's output after its
// echo "debugfs: COMMAND".

// debugfs says its version on standard error and exits 0 whatever fails: anything else it
// says there is the failure.
int debugfs_status(const running_tool& tool, const std::string& image) {
    // The banner starts "debugfs ", which "debugfs: " does not match, so an error line is taken.
    // Its prefix is stripped so the message shows it once.
    for (std::string line : stream_lines(tool_errors(tool))) {
        if (line.empty() || line.rfind("debugfs ", 0) == 0)
            continue;
        if (line.rfind("debugfs: ", 0) == 0)
            line.erase(0, 9);
        return report_failure(image, "debugfs: " + line);
    }
    return 0;
}

// Runs debugfs on the image with these commands, one a line, its output into *output.
int run_debugfs(const std::string& image, const std::vector<std::string>& commands,
                std::string* output) {
    std::string script;
    for (const std::string& command : commands)
        script += command + "\n";
    // The memfd is debugfs's standard input for "-f -"; without the seek back to 0, debugfs would
    // read from past the script and see no commands.
    owned_fd input(memfd_create("debugfs-commands", MFD_CLOEXEC));
    if (!input ||
        write(input.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
        lseek(input.get(), 0, SEEK_SET) != 0)
        return report_errno(image, "cannot write debugfs's commands", errno);
    running_tool tool;
    if (start_tool({"debugfs", "-f", "-", operand_path(image)}, &tool, input.get()) != 0)
        return -1;
    unsigned char buffer[65536];
    // All output is read before finish_tool waits, so debugfs is not left blocked on a full pipe.
    if (read_to_end(tool.output.get(), "debugfs", buffer, sizeof buffer,
                    [output](const unsigned char* bytes, size_t length) {
                        output->append(reinterpret_cast<const char*>(bytes), length);
                        return 0;
                    }) != 0 ||
        finish_tool(&tool, image) != 0)
        return -1;
    // debugfs exits 0 regardless, so its error output decides.
    return debugfs_status(tool, image);
}

// Each command's output, by the command as debugfs echoed it.
std::map<std::string, std::vector<std::string>> sections(const std::string& output) {
    // Lines before the first echo are dropped; a command given twice gathers both outputs under
    // one key.
    std::map<std::string, std::vector<std::string>> by_command;
    std::vector<std::string>* current = nullptr;
    const std::string echo = "debugfs: ";
    for (const std::string& line : stream_lines(output)) {
        if (line.rfind(echo, 0) == 0)
            current = &by_command[line.substr(echo.size())];
        else if (current != nullptr)
            current->push_back(line);
    }
    return by_command;
}

// debugfs names an inode by number this way, as "<2>".
std::string inode_text(uint64_t inode) {
    return "<" + std::to_string(inode) + ">";
}

struct listed {
    std::string path;
    uint64_t inode;
};

// One "ls -p" line into an entry below dir; false for a line of no entry, *bad for one that
// does not read.
bool take_ext_line(const std::string& line, const std::string& dir, rootfs_entry* e,
                   uint64_t* inode, bool* bad) {
    *bad = false;
    // Only fields ended by a slash are kept, so the leading slash gives an empty f[0].
    // "/12/100644/0/0/init/345/" gives "", 12, 100644, 0, 0, init, 345.
    std::vector<std::string> f;
    size_t at = 0;
    while (at < line.size()) {
        const size_t slash = line.find('/', at);
        if (slash == std::string::npos)
            break;
        f.push_back(line.substr(at, slash - at));
        at = slash + 1;
    }
    if (line.empty())
        return false;
    uint64_t mode = 0, uid = 0, gid = 0, size = 0;
    // The mode is octal; an empty size field is allowed and leaves size 0.
    if (f.size() < 7 || !f[0].empty() || !whole_number(f[1], inode) ||
        !whole_number(f[2], &mode, 8) || !whole_number(f[3], &uid) || !whole_number(f[4], &gid) ||
        (!f[6].empty() && !whole_number(f[6], &size))) {
        *bad = true;
        return false;
    }
    // An unused slot of a directory block lists as inode 0 with no name: no entry.
    if (f[5] == "." || f[5] == ".." || (*inode == 0 && f[5].empty()))
        return false;
    bool known = true;
    // The type comes from the S_IFMT bits and the permissions from 07777: 0100755 is a regular
    // file of mode 0755.
    switch (mode & S_IFMT) {
    case S_IFREG:
        e->type = walk::kind::regular;
        break;
    case S_IFDIR:
        e->type = walk::kind::directory;
        break;
    case S_IFLNK:
        e->type = walk::kind::symlink;
        break;
    case S_IFCHR:
        e->type = walk::kind::character_device;
        break;
    case S_IFBLK:
        e->type = walk::kind::block_device;
        break;
    case S_IFIFO:
        e->type = walk::kind::fifo;
        break;
    case S_IFSOCK:
        e->type = walk::kind::socket;
        break;
    default:
        known = false;
    }
    *bad = !known;
    e->path = dir.empty() ? f[5] : dir + "/" + f[5];
    e->mode = static_cast<uint32_t>(mode & 07777);
    e->uid = static_cast<uint32_t>(uid);
    e->gid = static_cast<uint32_t>(gid);
    e->size = e->type == walk::kind::regular || e->type == walk::kind::symlink ? size : 0;
    return known;
}

// Every directory's entries, a level of the tree a run of debugfs.
int list_ext_directories(const std::string& image, rootfs_tree* tree,
                         std::map<std::string, uint64_t>* inodes) {
    // Ext's root directory is inode 2.
    constexpr uint64_t root_inode = 2;
    std::vector<listed> level = {{"", root_inode}};
    // A directory reached under a second name, or again through a loop, still becomes an entry but
    // is not walked twice.
    std::set<uint64_t> seen = {root_inode};
    while (!level.empty()) {
        // All directories of one depth share one debugfs run: a root with subdirectories two deep
        // takes three runs.
        std::vector<std::string> commands;
        for (const listed& dir : level)
            commands.push_back("ls -p " + inode_text(dir.inode));
        std::string output;
        if (run_debugfs(image, commands, &output) != 0)
            return -1;
        auto by_command = sections(output);
        std::vector<listed> next;
        for (const listed& dir : level) {
            // A missing section reads as empty here and lists nothing.
            for (const std::string& line : by_command["ls -p " + inode_text(dir.inode)]) {
                rootfs_entry e;
                uint64_t inode = 0;
                bool bad = false;
                if (!take_ext_line(line, dir.path, &e, &inode, &bad)) {
                    if (bad)
                        return report_failure(image, "debugfs listed a line that does not "
                                                     "read: " +
                                                         line);
                    continue;
                }
                (*inodes)[e.path] = inode;
                if (e.type == walk::kind::directory && seen.insert(inode).second)
                    next.push_back({e.path, inode});
                tree->entries.push_back(e);
            }
        }
        level = std::move(next);
    }
    return 0;
}

// A device's numbers and a link's text, from debugfs's stat of each; a link too long for its
// inode from its cat.
int complete_ext_entries(const std::string& image, rootfs_tree* tree,
                         const std::map<std::string, uint64_t>& inodes) {
    // One stat per link and device in a single run; with none, debugfs is not started.
    std::vector<std::string> commands;
    for (const rootfs_entry& e : tree->entries)
        if (e.type == walk::kind::symlink || e.type == walk::kind::character_device ||
            e.type == walk::kind::block_device)
            commands.push_back("stat " + inode_text(inodes.at(e.path)));
    if (commands.empty())
        return 0;
    std::string output;
    if (run_debugfs(image, commands, &output) != 0)
        return -1;
    auto by_command = sections(output);
    // A fast link's text sits in the inode, and stat prints it after this quote. Taking exactly
    // e.size bytes leaves out the closing quote and keeps any quotes inside the text.
    const std::string fast = "Fast link dest: \"", device = "Device major/minor number: ";
    for (rootfs_entry& e : tree->entries) {
        const std::string inode = inode_text(inodes.at(e.path));
        if (e.type == walk::kind::symlink) {
            bool found = false;
            for (const std::string& line : by_command["stat " + inode])
                if (line.rfind(fast, 0) == 0 && line.size() >= fast.size() + e.size) {
                    e.link_text = line.substr(fast.size(), e.size);
                    found = true;
                }
            // A text that stat did not show is read with a debugfs cat, one run per link.
            if (!found && run_tool({"debugfs", "-R", "cat " + inode, operand_path(image)}, image,
                                   &e.link_text) != 0)
                return -1;
            // The text must have exactly the listed size.
            if (e.link_text.size() != e.size)
                return report_failure(image, "debugfs gave a link text of " +
                                                 std::to_string(e.link_text.size()) +
                                                 " bytes for " + e.path + ", whose size is " +
                                                 std::to_string(e.size));
        } else if (e.type == walk::kind::character_device || e.type == walk::kind::block_device) {
            bool found = false;
            for (const std::string& line : by_command["stat " + inode]) {
                const size_t at = line.find(device);
                unsigned major = 0, minor = 0;
                // The numbers follow the label as "MAJOR:MINOR"; both must read.
                if (at != std::string::npos &&
                    std::sscanf(line.c_str() + at + device.size(), "%u:%u", &major, &minor) == 2) {
                    e.major = major;
                    e.minor = minor;
                    found = true;
                }
            }
            if (!found)
                return report_failure(image, "debugfs gave no device numbers for " + e.path);
        }
    }
    return 0;
}
} // namespace

// The -lln listing gives numeric owners in the form take_squashfs_line reads; any non-empty line
// that does not read fails the whole read.
int read_squashfs_tree(const std::string& image, rootfs_tree* tree) {
    std::string output;
    if (run_tool({"unsquashfs", "-lln", "-d", "", operand_path(image)}, image, &output) != 0)
        return -1;
    for (const std::string& line : stream_lines(output))
        if (!line.empty() && !take_squashfs_line(line, tree))
            return report_failure(image, "unsquashfs listed a line that does not read: " + line);
    rootfs_settle(tree);
    return 0;
}

int read_squashfs_head(const std::string& image, const std::string& path, size_t length,
                       std::string* head) {
    // -cat writes the file to standard output; tool_head keeps up to length bytes.
    return tool_head({"unsquashfs", "-cat", operand_path(image), squashfs_pattern(path)}, image,
                     length, head);
}

int read_ext_tree(const std::string& image, rootfs_tree* tree) {
    std::map<std::string, uint64_t> inodes;
    if (list_ext_directories(image, tree, &inodes) != 0 ||
        complete_ext_entries(image, tree, inodes) != 0)
        return -1;
    // Inodes reach the tree only after both steps succeed, for read_ext_head.
    for (const auto& [path, inode] : inodes)
        tree->inodes[path] = inode;
    rootfs_settle(tree);
    return 0;
}

// path must be an exact key read_ext_tree stored, without a leading slash.
int read_ext_head(const std::string& image, const rootfs_tree& tree, const std::string& path,
                  size_t length, std::string* head) {
    const auto inode = tree.inodes.find(path);
    if (inode == tree.inodes.end())
        return report_failure(image, "no inode listed for " + path);
    return tool_head({"debugfs", "-R", "cat " + inode_text(inode->second), operand_path(image)},
                     image, length, head);
}
