// Walks a directory tree depth first, in directory order, decrypting every file in place.
#include "common/owned_resources.hpp"
#include "decrypt.hpp"
#include "decrypt_file.hpp"
#include "package/package.hpp"
#include "reports.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace {
using identity = std::pair<dev_t, ino_t>;

// A package is outside input: its links may lead anywhere, and its directories into loops.
struct walk_state {
    std::string root; // the resolved top of the walk, with a trailing "/"
    std::set<identity> walked_directories;
};

// The top itself counts as inside: a link back to it is a loop, caught as one.
bool resolves_inside(const char* resolved, const walk_state& state) {
    const size_t top_length = state.root.size() - 1;
    return !state.root.empty() && std::strncmp(resolved, state.root.c_str(), top_length) == 0 &&
           (resolved[top_length] == '\0' || resolved[top_length] == '/');
}

// 0 when the link is one the walk may follow; otherwise it is reported.
int check_link(const char* path, const walk_state& state) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr || !resolves_inside(resolved, state)) {
        report_path(report::outside_the_setup_tree, path);
        return -1;
    }
    return 0;
}

// Like stat, which follows links, and also tells whether the entry itself is a link.
int entry_status(const char* path, struct stat* st, bool* is_link) {
    if (lstat(path, st) != 0)
        return -1;
    *is_link = S_ISLNK(st->st_mode);
    return *is_link ? stat(path, st) : 0;
}

int walk_directory(const char* dir, walk_state& state);

// The excluded files are skipped by name, but a hard link, a symbolic link or the flash image
// may be another name for one: the run refuses them all by identity. An excluded name that is a
// link is not the clear file itself, and its target may be a file to decrypt.
void record_clear_files() {
    for (const char* excluded : staging::excluded_files) {
        struct stat st;
        if (lstat(excluded, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            record_clear_file(st);
    }
}

// Steps 4-7 of the walk for one entry, with the guards a hostile package needs.
void visit_entry(const char* dir, const char* name, walk_state& state) {
    char path[staging::joined_path_size];
    int length = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        report_joined_path(report::path_too_long, dir, name);
        return;
    }
    // Skipped without a word whatever they are, a link to nothing too: nothing is looked up.
    if (staging::is_excluded(path))
        return;
    struct stat st;
    bool is_link = false;
    if (entry_status(path, &st, &is_link) != 0) {
        report_path(report::unable_to_stat, path);
        return;
    }
    if (is_link && check_link(path, state) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // A link to an excluded directory; a file of that identity the decryptor refuses.
        if (is_clear_file(st)) {
            report_path(report::link_to_a_clear_file, path);
            return;
        }
        if (!state.walked_directories.insert({st.st_dev, st.st_ino}).second) {
            report_path(report::already_walked, path);
            return;
        }
        (void)walk_directory(path, state);
    } else if (S_ISREG(st.st_mode)) {
        (void)decrypt_file_in_place(path);
    } else {
        report_path(report::not_a_regular_file, path);
    }
}

int walk_directory(const char* dir, walk_state& state) {
    owned_dir_stream stream(opendir(dir));
    if (!stream) {
        report_path_on_stderr(report::cannot_open_directory, dir);
        return -1;
    }
    while (const dirent* entry = readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        visit_entry(dir, entry->d_name, state);
    }
    return 0;
}
} // namespace

int decrypt_tree(const char* dir) {
    // Links inside the tree are followed, but the top itself must be the package's own.
    struct stat top;
    if (lstat(dir, &top) == 0 && S_ISLNK(top.st_mode)) {
        report_path(report::link_not_followed, dir);
        return -1;
    }
    walk_state state;
    char resolved[PATH_MAX];
    struct stat st;
    if (realpath(dir, resolved) != nullptr && stat(resolved, &st) == 0) {
        state.root = resolved;
        if (state.root.back() != '/')
            state.root += '/';
        state.walked_directories.insert({st.st_dev, st.st_ino});
    }
    if (std::strcmp(dir, staging::setup_tree) == 0)
        record_clear_files();
    return walk_directory(dir, state);
}
