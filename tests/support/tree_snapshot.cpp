/*
 * Describes directory trees as maps from relative path to a line of text, so tests compare whole
 * trees with one equality. walk_entry does a preorder walk using lstat, describe turns each
 * entry's stat into text, and snapshot_tree and regular_files collect the results. same_tree
 * reports the paths that differ, with long descriptions shortened by summary. write_tree_file
 * builds input trees in the other direction.
 */
#include "tree_snapshot.hpp"

#include "test_support.hpp"

#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {

void write_tree_file(const std::string& top, const std::string& relative,
                     const std::string& contents, mode_t mode) {
    (void)mkdir(top.c_str(), 0755);
    // Makes each intermediate directory and ignores failures such as EEXIST: for "a/b/c", top/a
    // then top/a/b; a real failure surfaces when write_file throws.
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1))
        (void)mkdir((top + "/" + relative.substr(0, slash)).c_str(), 0755);
    const std::string path = top + "/" + relative;
    write_file(path, contents);
    // The mode is set after writing, so it is exact rather than whatever stream creation and the
    // umask left.
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod failed on " + path);
}

namespace {
// 16 MiB: regular files larger than this are described by size and blocks, not by contents.
constexpr off_t read_whole_limit = 1 << 24;

void walk_entry(const std::string& top, const std::string& relative,
                const std::function<void(const std::string&, const struct stat&)>& visit) {
    const std::string path = relative.empty() ? top : top + "/" + relative;
    struct stat st;
    // lstat, so a link is described as itself and never followed into another tree.
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat failed on " + path);
    // visit runs before the recursion, so a directory precedes its contents.
    visit(relative, st);
    if (S_ISDIR(st.st_mode))
        for (const std::string& name : directory_names(path))
            walk_entry(top, relative.empty() ? name : relative + "/" + name, visit);
}

std::string describe(const std::string& path, const struct stat& st) {
    // Permission bits as decimal text: 0644 becomes "420".
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        // readlink does not null-terminate, so only length bytes are taken; on failure the target
        // is empty.
        return "link " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    if (S_ISREG(st.st_mode)) {
        // Sparse files of gigabytes are told apart by their size, and stay unwritten while
        // nothing is allocated.
        if (st.st_size > read_whole_limit)
            return "file " + mode + " of " + std::to_string(st.st_size) + " bytes, " +
                   std::to_string(st.st_blocks) + " blocks";
        return "file " + mode + " " + read_file(path);
    }
    if (S_ISDIR(st.st_mode))
        return "dir " + mode;
    if (S_ISFIFO(st.st_mode))
        return "fifo " + mode;
    if (S_ISSOCK(st.st_mode))
        return "socket " + mode;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string(S_ISCHR(st.st_mode) ? "character" : "block") + " device " + mode + " " +
               std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    // The full mode, type bits included, for anything else.
    return "other " + std::to_string(st.st_mode);
}

std::string summary(const tree_snapshot& tree, const std::string& path) {
    const auto found = tree.find(path);
    if (found == tree.end())
        return "missing";
    const std::string& description = found->second;
    // Descriptions over 80 characters keep their first 40: a 100-character one becomes those 40
    // followed by "... (100 characters)".
    return description.size() > 80 ? description.substr(0, 40) + "... (" +
                                         std::to_string(description.size()) + " characters)"
                                   : description;
}
} // namespace

std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    owned_dir_stream dir(opendir(path.c_str()));
    if (!dir)
        throw std::runtime_error("opendir failed on " + path);
    if (read_directory_names(dir.get(), &names) != 0)
        throw std::runtime_error("readdir failed on " + path);
    return names;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    // A failed lstat is recorded as a non-fatal test failure, and the function goes on.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void walk_tree(const std::string& top,
               const std::function<void(const std::string& relative, const struct stat&)>& visit) {
    walk_entry(top, "", visit);
}

tree_snapshot snapshot_tree(const std::string& top, bool with_times) {
    tree_snapshot out;
    walk_tree(top, [&](const std::string& relative, const struct stat& st) {
        std::string& description = out[relative];
        // top itself is described under the key "".
        description = describe(relative.empty() ? top : top + "/" + relative, st);
        if (with_times)
            description += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec);
    });
    return out;
}

std::string file_description(mode_t mode, const std::string& contents) {
    return "file " + std::to_string(mode & 07777) + " " + contents;
}

std::map<std::string, std::string> regular_files(const std::string& top) {
    std::map<std::string, std::string> files;
    walk_tree(top, [&](const std::string& relative, const struct stat& st) {
        if (S_ISREG(st.st_mode))
            files[relative] = read_file(top + "/" + relative);
    });
    return files;
}

::testing::AssertionResult same_tree(const tree_snapshot& actual, const tree_snapshot& expected) {
    tree_snapshot all = actual;
    // insert keeps actual's entries, so all holds every path in either snapshot; only its keys are
    // used.
    all.insert(expected.begin(), expected.end());
    std::string differences;
    for (const auto& entry : all) {
        const std::string& path = entry.first;
        // A path differs when one snapshot lacks it or the two texts are unequal.
        if (actual.count(path) == 0 || expected.count(path) == 0 ||
            actual.at(path) != expected.at(path))
            differences += "\n  " + path + ": " + summary(actual, path) + ", expected " +
                           summary(expected, path);
    }
    if (differences.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the trees differ:" << differences;
}

} // namespace test_support
