// Writes a scanned staging area, sealed, into its destination: all of it or nothing.
#include "decrypt/owned_resources.hpp"
#include "seal.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// A directory that cannot be opened counts as not empty.
bool is_empty_directory(const std::string& path) {
    owned_dir_stream stream(opendir(path.c_str()));
    if (!stream)
        return false;
    while (const dirent* entry = readdir(stream.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return false;
    return true;
}

bool lies_within(const std::string& path, const std::string& directory) {
    // The appended slash keeps "/a/bc" from counting as inside "/a/b"; the directory itself does
    // count.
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
    // For a bare name the parent is "."; npos + 1 wraps to 0, so the whole name is appended: "out"
    // resolves to the working directory's real path plus "/out".
    const size_t slash = destination.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : destination.substr(0, slash + 1);
    if (realpath(parent.c_str(), buffer) == nullptr)
        return report_errno(parent, "cannot resolve the parent directory", errno);
    *resolved = std::string(buffer) + "/" + destination.substr(slash + 1);
    return 0;
}

// Undoes what was written: entries [0, written) in reverse, files before their directories.
void remove_written(const std::string& destination, bool destination_exists,
                    const std::vector<tree_entry>& entries, size_t written) {
    while (written > 0) {
        const tree_entry& entry = entries[--written];
        const std::string path = destination + "/" + entry.relative;
        (void)(entry.kind == entry_kind::directory ? rmdir(path.c_str()) : unlink(path.c_str()));
    }
    // The destination itself goes only if this run created it.
    if (!destination_exists)
        (void)rmdir(destination.c_str());
}

int write_entry(const std::string& source, const std::string& destination, const tree_entry& entry,
                const key_and_iv& material, const seal_options& options, progress* p) {
    const std::string from = source + "/" + entry.relative;
    const std::string to = destination + "/" + entry.relative;
    switch (entry.kind) {
    case entry_kind::directory:
        // Owner-writable until the end, when the directories get their modes.
        return mkdir(to.c_str(), 0700) == 0 ? 0 : report_errno(to, "cannot create", errno);
    case entry_kind::link:
        // The link is recreated with its recorded target, which is neither resolved nor checked.
        return symlink(entry.link_target.c_str(), to.c_str()) == 0
                   ? 0
                   : report_errno(to, "cannot create", errno);
    case entry_kind::clear:
        // Clear files are copied with no key; encrypted files and flash images get the material,
        // and flash images also get the trailer bytes when the options ask for them.
        return seal_file(from, to, entry.mode, entry.size, nullptr, nullptr, p);
    case entry_kind::encrypted:
        return seal_file(from, to, entry.mode, entry.size, &material, nullptr, p);
    case entry_kind::flash_image:
        return seal_file(from, to, entry.mode, entry.size, &material,
                         options.trailer ? options.trailer_bytes : nullptr, p);
    }
    // Reached only for a kind outside the switch.
    return -1;
}

// Deepest first: a parent's mode without search permission would hide its children's paths.
// With kept false, every directory is made owner-writable again, for removal.
int set_directory_modes(const std::string& destination, const std::vector<tree_entry>& entries,
                        bool kept) {
    for (size_t i = entries.size(); i > 0; --i) {
        const tree_entry& entry = entries[i - 1];
        const std::string path = destination + "/" + entry.relative;
        // When kept is false, chmod failures are ignored: resetting before removal is best effort.
        if (entry.kind == entry_kind::directory &&
            chmod(path.c_str(), kept ? entry.mode : 0700) != 0 && kept)
            return report_errno(path, "cannot set its mode", errno);
    }
    return 0;
}
} // namespace

int check_destination(const std::string& source, const std::string& destination, bool* exists) {
    struct stat st;
    *exists = stat(destination.c_str(), &st) == 0;
    if (!*exists && errno != ENOENT)
        return report_errno(destination, "cannot stat", errno);
    if (*exists && !S_ISDIR(st.st_mode))
        return report_failure(destination, "exists and is not a directory");
    if (*exists && !is_empty_directory(destination))
        return report_failure(destination, "exists and is not empty");
    std::string resolved;
    if (resolve_destination(destination, *exists, &resolved) != 0)
        return -1;
    char resolved_source[PATH_MAX];
    if (realpath(source.c_str(), resolved_source) == nullptr)
        return report_errno(source, "cannot resolve", errno);
    // Both paths are resolved first, so links or ".." components cannot hide that the destination
    // equals or lies in the source.
    if (lies_within(resolved, resolved_source))
        return report_failure(destination, "lies inside the source staging area");
    return 0;
}

int write_sealed_tree(const std::string& source, const std::string& destination,
                      bool destination_exists, const std::vector<tree_entry>& entries,
                      const key_and_iv& material, const seal_options& options) {
    // A missing destination is created here and removed again on failure; an existing one is left
    // in place.
    if (!destination_exists && mkdir(destination.c_str(), 0755) != 0)
        return report_errno(destination, "cannot create", errno);
    progress p;
    progress_begin(&p, entries);
    size_t written = 0;
    for (; written < entries.size(); ++written) {
        // A file that failed may be half written: it is removed with the rest.
        if (write_entry(source, destination, entries[written], material, options, &p) != 0) {
            // written stops before the failed entry, so remove_written never reaches it and only
            // this unlink removes a partial file; a failed mkdir leaves no directory to remove.
            if (entries[written].kind != entry_kind::directory)
                (void)unlink((destination + "/" + entries[written].relative).c_str());
            break;
        }
        progress_entry_done(&p, entries[written]);
    }
    progress_end(&p);
    // Directory modes are applied only after every entry is written, since a restrictive mode
    // could block writing inside; if setting them fails, all directories are made owner-writable
    // again so remove_written can delete their contents.
    if (written == entries.size()) {
        if (set_directory_modes(destination, entries, true) == 0)
            return 0;
        (void)set_directory_modes(destination, entries, false);
    }
    // On any failure the whole tree is removed, written covering every entry when only the modes
    // failed.
    remove_written(destination, destination_exists, entries, written);
    return -1;
}
