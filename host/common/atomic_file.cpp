// Temporary file, fsync and rename: a reader sees the old file or the whole new one, and a
// failure (a full disk) leaves no empty or partial file under the target's name.
#include "atomic_file.hpp"

#include "path_text.hpp"
#include "report.hpp"
#include "standard_output.hpp"

#include "common/owned_resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// The rename is on the disk only once the directory is.
int sync_parent_directory(const std::string& path) {
    // A failed open and a failed fsync both give -1; commit then reports the errno that either one
    // left.
    owned_fd fd(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0 ? 0 : -1;
}
} // namespace

atomic_file::~atomic_file() {
    discard();
}

// Each member is cleared after it is released, so a second call, such as the destructor's after a
// commit, does nothing.
void atomic_file::discard() {
    if (stream_ != nullptr)
        (void)fclose(stream_);
    stream_ = nullptr;
    if (!temporary_.empty())
        (void)unlink(temporary_.c_str());
    temporary_.clear();
}

int atomic_file::open(const std::string& path, mode_t mode, bool replace) {
    discard();
    path_ = path;
    replace_ = replace;
    struct stat st;
    // lstat, so a symbolic link at path counts as existing even when its target is missing.
    if (!replace && lstat(path.c_str(), &st) == 0)
        return report_errno(path, "not overwritten", EEXIST);
    std::string pattern = parent_directory(path) + "/." + last_component(path) + ".XXXXXX";
    // mkstemp replaces the six X's in pattern and creates the file, readable and writable by its
    // owner only until fchmod.
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return report_errno(path, "cannot create a temporary file beside it", errno);
    // Recorded at once, so every later failure, through discard or the destructor, unlinks the
    // temporary file.
    temporary_ = pattern;
    if (fchmod(fd, mode) != 0) {
        const int cause = errno;
        (void)close(fd);
        return report_errno(path, "cannot set the mode", cause);
    }
    // On success the stream owns fd, and discard's fclose closes both.
    stream_ = fdopen(fd, "w");
    if (stream_ == nullptr) {
        const int cause = errno;
        (void)close(fd);
        return report_errno(path, "cannot write", cause);
    }
    return 0;
}

int atomic_file::commit() {
    // Cleared first, so a failed flush that sets no errno is reported as EIO rather than with an
    // older value.
    errno = 0;
    const bool written = fflush(stream_) == 0 && ferror(stream_) == 0;
    const int write_cause = errno != 0 ? errno : EIO;
    if (!written || fsync(fileno(stream_)) != 0) {
        const int cause = written ? errno : write_cause;
        discard();
        return report_errno(path_, "cannot write", cause);
    }
    // stream_ is nulled before the check, so the discard below does not close it a second time.
    const int closed = fclose(stream_);
    stream_ = nullptr;
    if (closed != 0) {
        const int cause = errno;
        discard();
        return report_errno(path_, "cannot write", cause);
    }
    // Without replace, link refuses a path that appeared meanwhile, where rename would not.
    const int moved = replace_ ? rename(temporary_.c_str(), path_.c_str())
                               : link(temporary_.c_str(), path_.c_str());
    if (moved != 0) {
        const int cause = errno;
        discard();
        return report_errno(path_, cause == EEXIST ? "not overwritten" : "cannot move into place",
                            cause);
    }
    // link left the temporary name as a second name of the same file; removing it leaves only the
    // target.
    if (!replace_)
        (void)unlink(temporary_.c_str());
    // From here the file is in place: a failed directory sync is reported, but nothing is removed.
    temporary_.clear();
    if (sync_parent_directory(path_) != 0)
        return report_errno(path_, "cannot sync its directory", errno);
    return 0;
}

int open_text_output(const char* path, mode_t mode, bool replace, text_output* out) {
    // Null or "-" writes to standard output: no temporary file is made and replace plays no part.
    if (path == nullptr || std::strcmp(path, "-") == 0) {
        out->stream = stdout;
        out->name = "standard output";
        return 0;
    }
    out->name = path;
    if (out->file.open(path, mode, replace) != 0)
        return -1;
    out->stream = out->file.stream();
    return 0;
}

int close_text_output(text_output* out) {
    if (out->stream != stdout)
        return out->file.commit();
    return flush_standard_output();
}
