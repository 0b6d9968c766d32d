// Writes a scanned staging area, sealed, into its destination: all of it or nothing.
#include "write.hpp"
#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"
#include "host/common/path_text.hpp"
#include "interrupt_signals.hpp"
#include "progress.hpp"
#include "seal_file.hpp"
#include "seal_types.hpp"
#include "source_tree.hpp"
#include "stale_work_areas.hpp"
#include "work_area.hpp"

#include "host/common/report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// False also when DEST cannot be opened, so an unreadable DEST is refused as not empty. The result
// of read_directory_names is ignored because any name already read settles the answer.
bool is_empty_directory(const std::string& path) {
    owned_dir_stream stream(opendir(path.c_str()));
    if (!stream)
        return false;
    // One name is enough to refuse, even one read before a failure.
    std::vector<std::string> names;
    (void)read_directory_names(stream.get(), &names);
    return names.empty();
}

// The added "/" keeps a sibling with a longer name out: "/a/bc" does not lie within "/a/b". Both
// paths come from realpath, so links and ".." cannot hide that one is inside the other.
bool lies_within(const std::string& path, const std::string& directory) {
    return path == directory || path.rfind(directory + "/", 0) == 0;
}

// Where destination is or would be, through the real path of its parent when it is missing.
int resolve_destination(const std::string& destination, bool exists, std::string* resolved) {
    char buffer[PATH_MAX];
    if (exists) {
        if (realpath(destination.c_str(), buffer) == nullptr)
            return report_errno(destination, "cannot resolve", errno);
        *resolved = buffer;
        return 0;
    }
    // A missing DEST has no real path of its own, so its parent is resolved and the last component
    // is added back: "out/new", with out resolving to "/home/u/out", gives "/home/u/out/new".
    const std::string parent = parent_directory(destination);
    if (realpath(parent.c_str(), buffer) == nullptr)
        return report_errno(parent, "cannot resolve the parent directory", errno);
    *resolved = std::string(buffer) + "/" + last_component(destination);
    return 0;
}

// A missing DEST is made by renaming the work area to its name: that name must be free, in a
// directory. A link there, even to nothing, would take the rename, and only once all is written.
int check_missing_destination(const std::string& destination) {
    // lstat finds a dangling link that stat in check_destination took for a missing name. A parent
    // that cannot be stat'ed is let through here, and the realpath in resolve_destination then
    // reports it.
    struct stat st;
    if (lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return report_failure(destination, "a symbolic link to nothing: seal makes a missing "
                                           "DEST itself, and not through a link");
    const std::string parent = parent_directory(destination);
    if (stat(parent.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return report_failure(parent,
                              "not a directory, so " + destination + " cannot be made in it");
    return 0;
}

int set_link_time(const sealed_name& name, const timespec& time) {
    const timespec times[2] = {time, time};
    // AT_SYMLINK_NOFOLLOW sets the link's own access and modification times, not those of its
    // target, which may not exist.
    if (utimensat(AT_FDCWD, name.written.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return report_errno(name.shown, "cannot set its time", errno);
    return 0;
}

int write_entry(source_tree* source, const work_area& area, const tree_entry& entry,
                const key_and_iv& material, const seal_options& options, progress* p) {
    source_entry taken;
    if (take_source_entry(source, entry, &taken) != 0)
        return -1;
    const std::string from = source->top + "/" + entry.relative;
    const sealed_name to = name_of(area, entry);
    const timespec& mtime = time_of(entry, options);
    const int in = taken.file.get();
    // The key material goes only to the encrypted and flash_image cases, and the trailer only to
    // flash_image and only when options.trailer is set. in is used only by the three seal_file
    // cases.
    switch (entry.kind) {
    case entry_kind::directory:
        // Owner-writable until the end, when the directories get their modes.
        return mkdir(to.written.c_str(), 0700) == 0
                   ? 0
                   : report_errno(to.shown, "cannot create", errno);
    case entry_kind::link:
        if (symlink(taken.link_text.c_str(), to.written.c_str()) != 0)
            return report_errno(to.shown, "cannot create", errno);
        return set_link_time(to, mtime);
    case entry_kind::clear:
        return seal_file(in, from, to, entry.mode, mtime, entry.size, nullptr, nullptr, p);
    case entry_kind::encrypted:
        return seal_file(in, from, to, entry.mode, mtime, entry.size, &material, nullptr, p);
    case entry_kind::flash_image:
        return seal_file(in, from, to, entry.mode, mtime, entry.size, &material,
                         options.trailer ? options.trailer_bytes : nullptr, p);
    }
    // Reached only for a kind value outside the enumerators handled above.
    return -1;
}

timespec source_time(const std::string& source) {
    struct stat st;
    // A source that cannot be stat'ed gives the epoch, {0, 0}, and does not stop the run.
    return stat(source.c_str(), &st) == 0 ? st.st_mtim : timespec{0, 0};
}

void report_interrupted(const std::string& destination, bool destination_exists) {
    (void)report_failure(destination,
                         std::string("interrupted by ") + signal_name(interrupt_signal()) +
                             "; removed what was written, " +
                             (destination_exists ? "it is empty as it was" : "it does not exist"));
}
} // namespace

int check_destination(const std::string& source, const std::string& destination, bool* exists) {
    struct stat st;
    *exists = stat(destination.c_str(), &st) == 0;
    // errno is read only when stat failed. ENOTDIR counts as missing like ENOENT, so
    // check_missing_destination can report a parent that is not a directory.
    if (!*exists && errno != ENOENT && errno != ENOTDIR)
        return report_errno(destination, "cannot stat", errno);
    if (*exists && !S_ISDIR(st.st_mode))
        return report_failure(destination, "exists and is not a directory");
    if (!*exists && check_missing_destination(destination) != 0)
        return -1;
    std::string resolved;
    if (resolve_destination(destination, *exists, &resolved) != 0)
        return -1;
    char resolved_source[PATH_MAX];
    if (realpath(source.c_str(), resolved_source) == nullptr)
        return report_errno(source, "cannot resolve", errno);
    // This refuses a DEST inside SRC, for example SRC /s with DEST /s/out, which would otherwise
    // be written into the tree being read.
    if (lies_within(resolved, resolved_source))
        return report_failure(destination, "lies inside the source staging area");
    // What an earlier run left is no part of DEST: an empty DEST holding only that is empty.
    remove_stale_work_areas(destination, *exists);
    // The emptiness test comes after the stale work areas are removed, because a leftover hidden
    // work area would make an empty DEST look full.
    if (*exists && !is_empty_directory(destination))
        return report_failure(destination, "exists and is not empty");
    return 0;
}

int write_sealed_tree(const std::string& source, const std::string& destination,
                      bool destination_exists, const std::vector<tree_entry>& entries,
                      const key_and_iv& material, const seal_options& options) {
    source_tree tree;
    work_area area;
    if (open_source_tree(source, &tree) != 0 ||
        make_work_area(destination, destination_exists, &area) != 0)
        return -1;
    progress p;
    progress_begin(&p, entries);
    size_t written = 0;
    for (; written < entries.size() && interrupt_signal() == 0; ++written) {
        // A file that failed may be half written: it is removed with the rest.
        if (write_entry(&tree, area, entries[written], material, options, &p) != 0) {
            // A directory whose mkdir failed left nothing behind, so only files and links are
            // unlinked here.
            if (entries[written].kind != entry_kind::directory)
                (void)unlink(name_of(area, entries[written]).written.c_str());
            break;
        }
        progress_entry_done(&p, entries[written]);
    }
    progress_end(&p);
    if (written == entries.size() && interrupt_signal() == 0) {
        const timespec top_time = options.fixed_time ? options.time : source_time(source);
        // Evaluation stops at the first failure, so nothing is moved unless every directory was
        // finished and no signal came. Once the move has succeeded, the result of
        // set_times_after_move is returned as it is, and the tree stays in place.
        if (finish_directories(area, entries, options) == 0 && interrupt_signal() == 0 &&
            move_into_place(area, entries, top_time) == 0)
            return set_times_after_move(area, entries, options, top_time);
        // This runs whichever of the three steps failed, because finish_directories may already
        // have taken away owner write permission that removal needs.
        reopen_directories(area, entries);
    }
    remove_written(area, entries, written);
    // The interrupt is reported only after removal, so the message that DEST is as it was is true
    // when it is printed.
    if (interrupt_signal() != 0)
        report_interrupted(destination, destination_exists);
    return -1;
}
