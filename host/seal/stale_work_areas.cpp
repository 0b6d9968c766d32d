#include "stale_work_areas.hpp"

#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "work_area.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {
// A name mkdtemp gave after prefix.
bool has_work_area_name(const std::string& name, const std::string& prefix) {
    if (name.size() != prefix.size() + work_area_suffix || name.compare(0, prefix.size(), prefix))
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// The names in an open directory, "." and ".." left out; the stream is left open, its
// descriptor the parent of what is named.
int read_names(int fd, const std::string& path, owned_dir_stream* stream,
               std::vector<std::string>* names) {
    stream->reset(fdopendir(fd));
    if (!*stream) {
        const int cause = errno;
        (void)close(fd);
        return report_errno(path, "cannot open the directory", cause);
    }
    return read_directory_names(stream->get(), names) == 0
               ? 0
               : report_errno(path, "cannot read the directory", errno);
}

// Removes name below parent and all it holds, links as links. A directory the run finished
// with its own mode may refuse its owner: it is made the owner's again first.
int remove_tree(int parent, const std::string& name, const std::string& path) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return report_errno(path, "cannot remove", errno);
    if (!S_ISDIR(st.st_mode))
        return unlinkat(parent, name.c_str(), 0) == 0 ? 0
                                                      : report_errno(path, "cannot remove", errno);
    if ((st.st_mode & 0700) != 0700 && fchmodat(parent, name.c_str(), 0700, 0) != 0)
        return report_errno(path, "cannot remove", errno);
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return report_errno(path, "cannot remove", errno);
    owned_dir_stream stream;
    std::vector<std::string> names;
    if (read_names(fd, path, &stream, &names) != 0)
        return -1;
    for (const std::string& inner : names)
        if (remove_tree(dirfd(stream.get()), inner, path + "/" + inner) != 0)
            return -1;
    stream.reset();
    return unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0
               ? 0
               : report_errno(path, "cannot remove", errno);
}

// A directory of ours with seal's marker in it, which no running seal holds: the lock is taken,
// and kept in owner while the area is removed.
bool is_stale(int parent, const std::string& name, owned_fd* owner) {
    struct stat st;
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid())
        return false;
    const owned_fd area(
        openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!area)
        return false;
    owner->reset(
        openat(area.get(), work_area_marker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!*owner || fstat(owner->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        flock(owner->get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    char text[sizeof work_area_marker_text] = {};
    const ssize_t length = read(owner->get(), text, sizeof text);
    return length == static_cast<ssize_t>(sizeof work_area_marker_text - 1) &&
           std::memcmp(text, work_area_marker_text, sizeof work_area_marker_text - 1) == 0;
}
} // namespace

void remove_stale_work_areas(const std::string& destination, bool destination_exists) {
    const work_area_place place = work_area_place_of(destination, destination_exists);
    const int fd = open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // the check of DEST says what is wrong with it
    owned_dir_stream stream;
    std::vector<std::string> names;
    if (read_names(fd, place.directory, &stream, &names) != 0)
        return;
    for (const std::string& name : names) {
        owned_fd owner;
        const std::string path = place.directory + "/" + name;
        if (has_work_area_name(name, place.prefix) && is_stale(dirfd(stream.get()), name, &owner) &&
            remove_tree(dirfd(stream.get()), name, path) == 0)
            (void)report_failure(path, "removed: the work area of an earlier run of seal, which "
                                       "did not finish");
    }
}
