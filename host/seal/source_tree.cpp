#include "source_tree.hpp"

#include "file_type.hpp"
#include "host/common/path_text.hpp"
#include "host/common/report.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
int changed(const std::string& path, const std::string& how) {
    return report_failure(path, "changed since it was scanned: " + how);
}

// The open descriptor of the entry's directory; the directories below it are done with.
int parent_descriptor(source_tree* tree, const std::string& relative, const std::string& path) {
    const size_t slash = relative.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    while (tree->open.size() > 1 && tree->open.back().relative != parent)
        tree->open.pop_back();
    if (tree->open.back().relative != parent)
        return report_failure(path, "taken before its directory");
    return tree->open.back().fd.get();
}

int check_identity(const std::string& path, const tree_entry& entry, const struct stat& st) {
    const file_identity now = identity_of(st);
    if (now.type != entry.identity.type)
        return changed(path, std::string("now ") + type_name(now.type) + ", not " +
                                 type_name(entry.identity.type));
    if (now.device != entry.identity.device || now.inode != entry.identity.inode)
        return changed(path, "another file in its place");
    return 0;
}

// The text is what matters of a link: the scan checked where it leads.
int take_link(int parent, const std::string& name, const std::string& path, const tree_entry& entry,
              std::string* text) {
    char buffer[PATH_MAX];
    const ssize_t length = readlinkat(parent, name.c_str(), buffer, sizeof buffer);
    if (length < 0)
        return report_errno(path, "cannot read the link", errno);
    text->assign(buffer, static_cast<size_t>(length));
    if (static_cast<size_t>(length) >= sizeof buffer || *text != entry.link_target)
        return changed(path, "its text is now " + *text);
    return 0;
}
} // namespace

int open_source_tree(const std::string& top, source_tree* tree) {
    owned_fd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return report_errno(top, "cannot open", errno);
    tree->top = top;
    tree->open.clear();
    tree->open.push_back({"", std::move(fd)});
    return 0;
}

int take_source_entry(source_tree* tree, const tree_entry& entry, source_entry* taken) {
    const std::string path = tree->top + "/" + entry.relative;
    const int parent = parent_descriptor(tree, entry.relative, path);
    if (parent < 0)
        return -1;
    const std::string name = last_component(entry.relative);
    // Looked at before it is opened, so that only what was scanned is opened (opening a device
    // can act on it); and again on the descriptor, for what was put there in between.
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return report_errno(path, "cannot stat", errno);
    if (check_identity(path, entry, st) != 0)
        return -1;
    if (entry.kind == entry_kind::link)
        return take_link(parent, name, path, entry, &taken->link_text);
    // Without O_NONBLOCK the open of a FIFO would wait for a writer.
    const bool directory = entry.kind == entry_kind::directory;
    owned_fd fd(
        openat(parent, name.c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    if (fstat(fd.get(), &st) != 0)
        return report_errno(path, "cannot stat", errno);
    if (check_identity(path, entry, st) != 0)
        return -1;
    if (directory) {
        tree->open.push_back({entry.relative, std::move(fd)});
        return 0;
    }
    if (st.st_size != entry.size)
        return changed(path, std::to_string(st.st_size) + " bytes now, " +
                                 std::to_string(entry.size) + " then");
    taken->file = std::move(fd);
    return 0;
}
