/*
 * Reads a device's root file system into a rootfs_tree, and later reads a regular file's first
 * bytes from it, choosing the reader by the form find_rootfs_source finds. A host directory is
 * walked with lstat and readlink, recursing into subdirectories, and then settled into path order.
 * Squashfs and ext images go to the image readers. Every other form is read as a tar or cpio
 * archive, either straight from the file or from a decompressor's output. Head reads follow the
 * same split: a directory opens the file, an image asks its tool, and an archive answers from the
 * heads collected while it was read.
 */
#include "rootfs_read.hpp"

#include "rootfs_archive.hpp"
#include "rootfs_form.hpp"
#include "rootfs_image.hpp"
#include "rootfs_tool.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Returns false for any file type not listed here, so the caller can report that entry instead of
// guessing a kind.
bool kind_of_stat(mode_t mode, walk::kind* type) {
    switch (mode & S_IFMT) {
    case S_IFREG:
        *type = walk::kind::regular;
        return true;
    case S_IFDIR:
        *type = walk::kind::directory;
        return true;
    case S_IFLNK:
        *type = walk::kind::symlink;
        return true;
    case S_IFCHR:
        *type = walk::kind::character_device;
        return true;
    case S_IFBLK:
        *type = walk::kind::block_device;
        return true;
    case S_IFIFO:
        *type = walk::kind::fifo;
        return true;
    case S_IFSOCK:
        *type = walk::kind::socket;
        return true;
    }
    return false;
}

// The entries below root/dir, links not followed.
int read_directory_entries(const std::string& root, const std::string& dir, rootfs_tree* tree) {
    std::vector<std::string> names;
    // An empty dir stands for the root itself, so top-level paths come out as "bin" and not
    // "/bin".
    if (list_directory_names(dir.empty() ? root : root + "/" + dir, &names) != 0)
        return -1;
    for (const std::string& name : names) {
        rootfs_entry e;
        e.path = dir.empty() ? name : dir + "/" + name;
        const std::string on_host = root + "/" + e.path;
        struct stat status;
        // lstat and not stat: a symbolic link is recorded as itself and is never followed out of
        // the root.
        if (lstat(on_host.c_str(), &status) != 0)
            return report_errno(on_host, "cannot read its status", errno);
        if (!kind_of_stat(status.st_mode, &e.type))
            return report_failure(on_host, "of a file type the preflight does not know");
        // The file-type bits are dropped here because the type is already held in e.type.
        e.mode = status.st_mode & 07777;
        e.uid = status.st_uid;
        e.gid = status.st_gid;
        if (e.type == walk::kind::regular)
            e.size = static_cast<uint64_t>(status.st_size);
        if (e.type == walk::kind::symlink) {
            // The buffer is one byte longer than lstat's size and is then cut to the count
            // readlink returned, since readlink writes no terminating NUL.
            std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
            const ssize_t n = readlink(on_host.c_str(), text.data(), text.size());
            if (n < 0)
                return report_errno(on_host, "cannot read the link", errno);
            text.resize(static_cast<size_t>(n));
            e.link_text = text;
            e.size = text.size();
        }
        if (e.type == walk::kind::character_device || e.type == walk::kind::block_device) {
            e.major = major(status.st_rdev);
            e.minor = minor(status.st_rdev);
        }
        tree->entries.push_back(e);
        // The recursion happens right after the directory's own entry is pushed, so it comes
        // before its contents; a -1 from any depth has already been reported and is only passed
        // up.
        if (e.type == walk::kind::directory && read_directory_entries(root, e.path, tree) != 0)
            return -1;
    }
    return 0;
}

// A tar or cpio archive, plain from the file or through its decompressor.
int read_archive(const std::string& path, rootfs_tree* tree) {
    // Any source whose disk form is not "tar" is read as cpio.
    const bool tar = std::string(rootfs_disk_form(tree->source)) == "tar";
    const auto read_stream = tar ? read_tar_stream : read_cpio_stream;
    const char* decompressor = rootfs_decompressor(tree->source);
    std::string damage;
    int read = 0;
    if (decompressor == nullptr) {
        owned_fd fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
        if (!fd)
            return report_errno(path, "cannot open", errno);
        read = read_stream(fd.get(), path, tree, &damage);
    } else {
        running_tool tool;
        // operand_path turns a path such as "-x" into "./-x", so the decompressor does not take it
        // for an option.
        if (start_tool({decompressor, "-dc", operand_path(path)}, &tool) != 0)
            return -1;
        read = read_stream(tool.output.get(), path, tree, &damage);
        // A stream the decompressor cut short reads as a damaged archive: its own message says
        // why.
        if (finish_tool(&tool, path) != 0)
            return -1;
    }
    // The damage text is reported only when the reader failed; a success, or a failure with no
    // damage text, is returned as it stands.
    return read == 0 || damage.empty() ? read : report_failure(path, damage);
}

int read_file_head(const std::string& path, size_t length, std::string* head) {
    // O_NOFOLLOW refuses a link as the last component, O_NONBLOCK keeps a FIFO from blocking the
    // open, and O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    owned_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    return read_up_to(fd.get(), path, length, head);
}
} // namespace

// Only the directory walk is settled here: it yields entries in walk order, and rootfs_find's
// binary search needs path order.
int read_rootfs(const std::string& path, rootfs_tree* tree) {
    if (find_rootfs_source(path, &tree->source) != 0)
        return -1;
    int status = 0;
    switch (tree->source) {
    case rootfs_source::directory:
        status = read_directory_entries(path, "", tree);
        rootfs_settle(tree);
        break;
    case rootfs_source::squashfs:
        status = read_squashfs_tree(path, tree);
        break;
    case rootfs_source::ext:
        status = read_ext_tree(path, tree);
        break;
    default:
        status = read_archive(path, tree);
    }
    return status;
}

int read_rootfs_head(const std::string& path, const rootfs_tree& tree, const std::string& entry,
                     size_t length, std::string* head) {
    switch (tree.source) {
    case rootfs_source::directory:
        return read_file_head(path + "/" + entry, length, head);
    case rootfs_source::squashfs:
        return read_squashfs_head(path, entry, length, head);
    case rootfs_source::ext:
        return read_ext_head(path, tree, entry, length, head);
    // An archive's entry with no stored head gives an empty string and still returns 0; a stored
    // head is cut to length.
    default: {
        const auto at = tree.heads.find(entry);
        *head = at == tree.heads.end() ? "" : at->second.substr(0, length);
        return 0;
    }
    }
}
