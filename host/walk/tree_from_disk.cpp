/*
 * Reads a directory on disk into a tree, depth first, with one lstat per name, so links are kept
 * as links and never followed. A file reached by several names becomes one node with several
 * entries; it is found by its device and inode in a seen map that lasts for one
 * read_tree_from_disk call. A directory always gets a node of its own and is read below it. Names
 * come in directory order or sorted, as asked.
 */
#include "tree_from_disk.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

namespace walk {
namespace {

using identity = std::pair<dev_t, ino_t>;

kind kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return kind::directory;
    if (S_ISLNK(mode))
        return kind::symlink;
    if (S_ISFIFO(mode))
        return kind::fifo;
    if (S_ISCHR(mode))
        return kind::character_device;
    if (S_ISBLK(mode))
        return kind::block_device;
    if (S_ISSOCK(mode))
        return kind::socket;
    return kind::regular;
}

int read_link_text(const std::string& path, long long size, std::string* text) {
    // A link's size is its text's length on most file systems, 0 on some: grow until it fits.
    std::string buffer(static_cast<size_t>(std::max<long long>(size, 63)) + 1, '\0');
    for (;;) {
        // readlink writes no terminator and truncates without saying so. A length equal to the
        // buffer may therefore be cut off, so the buffer doubles and the read is repeated. A
        // reported size of 0 starts at 64 bytes.
        const ssize_t length = readlink(path.c_str(), &buffer[0], buffer.size());
        if (length < 0)
            return report_errno(path, "cannot read the link", errno);
        if (static_cast<size_t>(length) < buffer.size()) {
            text->assign(buffer, 0, static_cast<size_t>(length));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int list_names(const std::string& dir, directory_order order, std::vector<std::string>* names) {
    if (list_directory_names(dir, names) != 0)
        return -1;
    if (order == directory_order::by_name)
        std::sort(names->begin(), names->end());
    return 0;
}

int read_below(const std::string& dir, tree& t, int into, directory_order order,
               std::map<identity, int>& seen) {
    std::vector<std::string> names;
    if (list_names(dir, order, &names) != 0)
        return -1;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return report_errno(path, "cannot look it up", errno);
        const auto known = seen.find({st.st_dev, st.st_ino});
        if (known != seen.end() && !S_ISDIR(st.st_mode)) {
            t.nodes[into].entries.push_back({name, known->second});
            continue;
        }
        node n;
        n.type = kind_of(st.st_mode);
        // Only regular files get a size here, since a link's st_size is the length of its text,
        // not data.
        n.size = n.type == kind::regular ? static_cast<long long>(st.st_size) : 0;
        n.source = path;
        if (n.type == kind::symlink && read_link_text(path, st.st_size, &n.link_text) != 0)
            return -1;
        const int id = add_entry(t, into, name, n);
        // Recorded before descending, so a later name of the same file finds this node.
        seen[{st.st_dev, st.st_ino}] = id;
        if (n.type == kind::directory && read_below(path, t, id, order, seen) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int read_tree_from_disk(const std::string& dir, tree& t, int into, directory_order order) {
    std::map<identity, int> seen;
    return read_below(dir, t, into, order, seen);
}

} // namespace walk
