// The work area: seal writes into it, finishes its directories, and renames it, or its top
// entries, into place at the end.
#include "work_area.hpp"

#include "host/common/report.hpp"

#include "common/owned_resources.hpp"
#include "host/common/path_text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// fsync of a directory, and the time of a path; 0, or -1 once reported under shown.
int fsync_directory(const std::string& path, const std::string& shown) {
    owned_fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) != 0)
        return report_errno(shown, "cannot write", errno);
    return 0;
}

int set_time(const std::string& path, const std::string& shown, const timespec& time) {
    const timespec times[2] = {time, time};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        return report_errno(shown, "cannot set its time", errno);
    return 0;
}

bool at_top(const tree_entry& entry) {
    return entry.relative.find('/') == std::string::npos;
}

// Moves entries back down into the work area, after a failed move into place.
void move_back(const work_area& area, const std::vector<tree_entry>& moved) {
    for (const tree_entry& entry : moved)
        (void)rename((area.destination + "/" + entry.relative).c_str(),
                     name_of(area, entry).written.c_str());
}
} // namespace

work_area_place work_area_place_of(const std::string& destination, bool destination_exists) {
    if (destination_exists)
        return {destination, ".seal-"};
    return {parent_directory(destination), "." + last_component(destination) + ".seal-"};
}

namespace {
std::string marker_path(const work_area& area) {
    return area.path + "/" + work_area_marker;
}

// The marker is locked before its text is written: a run that finds it unlocked with the text
// in it knows that its maker has ended.
int mark_work_area(work_area* area) {
    area->owner.reset(
        open(marker_path(*area).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!area->owner || flock(area->owner.get(), LOCK_EX) != 0)
        return -1;
    const size_t length = sizeof work_area_marker_text - 1;
    return write(area->owner.get(), work_area_marker_text, length) == static_cast<ssize_t>(length)
               ? 0
               : -1;
}
} // namespace

int make_work_area(const std::string& destination, bool destination_exists, work_area* area) {
    const work_area_place place = work_area_place_of(destination, destination_exists);
    std::string pattern = place.directory + "/" + place.prefix + std::string(work_area_suffix, 'X');
    if (mkdtemp(pattern.data()) == nullptr)
        return report_errno(destination, "cannot create a temporary directory for it", errno);
    area->destination = destination;
    area->path = pattern;
    area->inside = destination_exists;
    if (mark_work_area(area) != 0) {
        const int cause = errno;
        (void)unlink(marker_path(*area).c_str());
        (void)rmdir(area->path.c_str());
        return report_errno(destination, "cannot create a temporary directory for it", cause);
    }
    return 0;
}

sealed_name name_of(const work_area& area, const tree_entry& entry) {
    return {area.path + "/" + entry.relative, area.destination + "/" + entry.relative};
}

void remove_written(const work_area& area, const std::vector<tree_entry>& entries, size_t written) {
    while (written > 0) {
        const tree_entry& entry = entries[--written];
        const std::string path = name_of(area, entry).written;
        (void)(entry.kind == entry_kind::directory ? rmdir(path.c_str()) : unlink(path.c_str()));
    }
    (void)unlink(marker_path(area).c_str());
    (void)rmdir(area.path.c_str());
}

// Deepest first: a parent's mode without search permission would hide its children's paths,
// and a directory's time is set once nothing more is written into it.
int finish_directories(const work_area& area, const std::vector<tree_entry>& entries,
                       const seal_options& options) {
    for (size_t i = entries.size(); i > 0; --i) {
        const tree_entry& entry = entries[i - 1];
        if (entry.kind != entry_kind::directory)
            continue;
        const sealed_name name = name_of(area, entry);
        if (fsync_directory(name.written, name.shown) != 0)
            return -1;
        if (chmod(name.written.c_str(), entry.mode) != 0)
            return report_errno(name.shown, "cannot set its mode", errno);
        if (set_time(name.written, name.shown, time_of(entry, options)) != 0)
            return -1;
    }
    return 0;
}

// Every directory owner-writable again, for removal.
void reopen_directories(const work_area& area, const std::vector<tree_entry>& entries) {
    for (const tree_entry& entry : entries)
        if (entry.kind == entry_kind::directory)
            (void)chmod(name_of(area, entry).written.c_str(), 0700);
}

int move_into_place(const work_area& area, const std::vector<tree_entry>& entries,
                    const timespec& top_time) {
    // The marker goes first: it is no part of the tree. Were the run to end between this and the
    // last rename, the work area would be left without it, not taken for stale by a later run.
    if (unlink(marker_path(area).c_str()) != 0)
        return report_errno(marker_path(area), "cannot remove", errno);
    if (!area.inside) {
        const mode_t mask = umask(0);
        umask(mask);
        if (chmod(area.path.c_str(), 0755 & ~mask) != 0)
            return report_errno(area.destination, "cannot set its mode", errno);
        if (set_time(area.path, area.destination, top_time) != 0)
            return -1;
        if (rename(area.path.c_str(), area.destination.c_str()) != 0)
            return report_errno(area.destination, "cannot rename the sealed tree into place",
                                errno);
        return fsync_directory(parent_directory(area.destination), area.destination);
    }
    std::vector<tree_entry> moved;
    for (const tree_entry& entry : entries) {
        if (!at_top(entry))
            continue;
        const sealed_name name = name_of(area, entry);
        if (rename(name.written.c_str(), name.shown.c_str()) != 0) {
            const int cause = errno;
            move_back(area, moved);
            return report_errno(name.shown, "cannot rename into place", cause);
        }
        moved.push_back(entry);
    }
    (void)rmdir(area.path.c_str());
    return fsync_directory(area.destination, area.destination);
}

// Moving the top entries up into an existing DEST changes DEST, and setup's link to its
// parent: their times are set again, as the last thing.
int set_times_after_move(const work_area& area, const std::vector<tree_entry>& entries,
                         const seal_options& options, const timespec& top_time) {
    if (!area.inside)
        return 0;
    for (const tree_entry& entry : entries)
        if (at_top(entry) && entry.kind == entry_kind::directory &&
            set_time(name_of(area, entry).shown, name_of(area, entry).shown,
                     time_of(entry, options)) != 0)
            return -1;
    return set_time(area.destination, area.destination, top_time);
}
