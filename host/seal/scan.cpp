// The pre-scan of a staging area: everything seal refuses is found before anything is written.
#include "scan.hpp"
#include "common/owned_resources.hpp"
#include "device_tree.hpp"
#include "file_type.hpp"
#include "host/common/file_io.hpp"
#include "host/walk/tmpfs_pages.hpp"
#include "package/package.hpp"
#include "problem_list.hpp"
#include "seal_program.hpp"

#include "host/common/report.hpp"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char flash_name[] = "flash.bin";
constexpr const char setup_name[] = "setup";

struct scan {
    std::string top;          // as given
    std::string resolved_top; // its real path, for the links' check
    scan_options options;
    std::vector<tree_entry>* entries;
    problem_list problems;
};

// The scan goes on past a problem, so that one run lists them all.
void problem(scan& s, const std::string& path, const std::string& reason) {
    add_problem(&s.problems, path, reason);
}

void problem_errno(scan& s, const std::string& path, const char* what, int error) {
    problem(s, path, std::string(what) + ": " + strerror(error));
}

std::string on_device(const std::string& relative) {
    return std::string(staging::ramdisk) + "/" + relative;
}

// unseal refuses files over largest_file, so the limit applies to what lands on the device.
void add_file(scan& s, const std::string& relative, const struct stat& st, entry_kind kind) {
    long long size = st.st_size;
    if (!s.options.sealed && kind != entry_kind::clear)
        size = sealed_file::sealed_size(size, kind == entry_kind::flash_image && s.options.trailer);
    if (size > sealed_file::largest_file)
        return problem(s, s.top + "/" + relative,
                       "2 GiB or more on the device, which unseal refuses");
    s.entries->push_back({relative, kind, st.st_mode & 07777, st.st_size, "", st.st_mtim});
    s.entries->back().device_size = size;
}

// The target of a relative link, by its text alone, as a path below the top; -1 when it climbs
// above the top, where the device's tree and this one differ.
int resolve_by_text(const std::string& link_relative, const std::string& text,
                    std::string* target) {
    std::vector<std::string> parts;
    std::string path = link_relative.substr(0, link_relative.rfind('/')) + "/" + text;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (parts.empty())
                return -1;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    target->clear();
    for (const std::string& part : parts)
        *target += (target->empty() ? "" : "/") + part;
    return 0;
}

int read_link_text(scan& s, const std::string& host, std::string* text) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(host.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<size_t>(length) >= sizeof buffer) {
        problem_errno(s, host, "cannot read the link", length < 0 ? errno : ENAMETOOLONG);
        return -1;
    }
    text->assign(buffer, static_cast<size_t>(length));
    return 0;
}

// A link is kept as a link, its text unchanged: unseal walks a directory once, decrypts a file
// once and leaves alone what lies outside the setup tree, whatever names lead there. Strictly,
// the target must be an encrypted file of the setup tree, reached the same way on the device as
// here.
void scan_link(scan& s, const std::string& relative, const struct stat& link_st) {
    const std::string host = s.top + "/" + relative;
    std::string text;
    if (read_link_text(s, host, &text) != 0)
        return;
    if (!s.options.strict_links) {
        s.entries->push_back({relative, entry_kind::link, 0, 0, text, link_st.st_mtim});
        return;
    }
    std::string target;
    if (text.empty() || text[0] == '/')
        return problem(s, host,
                       "symbolic link with an absolute target, outside the tree on the "
                       "device: " +
                           text);
    if (resolve_by_text(relative, text, &target) != 0 ||
        target.rfind(std::string(setup_name) + "/", 0) != 0)
        return problem(s, host, "symbolic link leaving the setup tree: " + text);
    struct stat st;
    if (lstat((s.top + "/" + target).c_str(), &st) != 0)
        return problem(s, host, "symbolic link to nothing: " + text);
    if (!S_ISREG(st.st_mode))
        return problem(s, host,
                       std::string("symbolic link to ") + type_name(st.st_mode) +
                           ", not to a regular file: " + text);
    char resolved[PATH_MAX];
    if (realpath(host.c_str(), resolved) == nullptr || s.resolved_top + "/" + target != resolved)
        return problem(s, host, "symbolic link that does not lead where its text says: " + text);
    if (staging::is_excluded(on_device(target).c_str()))
        return problem(s, host,
                       "symbolic link to a file shipped in clear, which unseal would "
                       "decrypt through it: " +
                           text);
    s.entries->push_back({relative, entry_kind::link, 0, 0, text, link_st.st_mtim});
}

void scan_directory(scan& s, const std::string& relative);

// The entry added for a path, if one was (from index at on), is what lstat saw there: the write
// finds it there again, or refuses it.
void record_identity(scan& s, size_t at, const struct stat& st) {
    if (s.entries->size() > at)
        (*s.entries)[at].identity = identity_of(st);
}

// One entry of the tree, once looked up.
void scan_looked_up(scan& s, const std::string& relative, const std::string& host,
                    const struct stat& st) {
    const bool excluded = staging::is_excluded(on_device(relative).c_str());
    if (excluded && !S_ISREG(st.st_mode))
        return problem(s, host,
                       std::string(type_name(st.st_mode)) +
                           ": a file shipped in clear must be a regular file");
    if (S_ISDIR(st.st_mode)) {
        s.entries->push_back(
            {relative, entry_kind::directory, st.st_mode & 07777, 0, "", st.st_mtim});
        return scan_directory(s, relative);
    }
    if (S_ISLNK(st.st_mode))
        return scan_link(s, relative, st);
    if (!S_ISREG(st.st_mode))
        return problem(s, host, std::string(type_name(st.st_mode)) + ", not a regular file");
    return add_file(s, relative, st, excluded ? entry_kind::clear : entry_kind::encrypted);
}

void scan_entry(scan& s, const std::string& relative) {
    const std::string host = s.top + "/" + relative;
    if (on_device(relative).size() >= staging::joined_path_size)
        return problem(s, host, "path longer than 1023 characters on the device");
    struct stat st;
    if (lstat(host.c_str(), &st) != 0)
        return problem_errno(s, host, "cannot stat", errno);
    const size_t at = s.entries->size();
    scan_looked_up(s, relative, host, st);
    record_identity(s, at, st);
}

// The names of a directory, sorted, so that the output and the first refusal do not depend on
// the order the file system keeps.
int read_names(scan& s, const std::string& host, std::vector<std::string>* names) {
    owned_dir_stream stream(opendir(host.c_str()));
    if (!stream) {
        problem_errno(s, host, "cannot open the directory", errno);
        return -1;
    }
    if (read_directory_names(stream.get(), names) != 0) {
        problem_errno(s, host, "cannot read the directory", errno);
        return -1;
    }
    std::sort(names->begin(), names->end());
    return 0;
}

void scan_directory(scan& s, const std::string& relative) {
    std::vector<std::string> names;
    if (read_names(s, s.top + "/" + relative, &names) != 0)
        return;
    for (const std::string& name : names)
        scan_entry(s, relative + "/" + name);
}

// The top holds flash.bin and setup/, both real: unseal opens them by their fixed paths.
void scan_top(scan& s) {
    std::vector<std::string> names;
    if (read_names(s, s.top, &names) != 0)
        return;
    for (const std::string& name : names)
        if (name != flash_name && name != setup_name)
            problem(s, s.top + "/" + name,
                    "not part of a staging area, which holds only " + std::string(flash_name) +
                        " and " + setup_name + "/");
    struct stat st;
    const std::string setup = s.top + "/" + setup_name;
    if (lstat(setup.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem(s, setup, "missing or not a directory");
    } else {
        s.entries->push_back(
            {setup_name, entry_kind::directory, st.st_mode & 07777, 0, "", st.st_mtim});
        record_identity(s, s.entries->size() - 1, st);
        scan_directory(s, setup_name);
    }
    const std::string flash = s.top + "/" + flash_name;
    if (lstat(flash.c_str(), &st) != 0)
        return problem_errno(s, flash, "cannot stat", errno);
    if (!S_ISREG(st.st_mode))
        return problem(s, flash, std::string(type_name(st.st_mode)) + ", not a regular file");
    const size_t at = s.entries->size();
    add_file(s, flash_name, st, entry_kind::flash_image);
    record_identity(s, at, st);
}

// The device unpacks the whole package onto its RAM disk, whose tmpfs counts whole pages.
void check_ramdisk_room(scan& s) {
    uint64_t file_bytes = 0;
    for (const tree_entry& entry : *s.entries)
        if (is_file(entry))
            file_bytes += static_cast<uint64_t>(entry.device_size);
    const walk::tree staged = walk_tree_of_entries(*s.entries);
    const uint64_t page_bytes = walk::tmpfs_page_bytes(staged, staged.ramdisk);
    if (page_bytes > staging::ramdisk_bytes)
        problem(s, s.top,
                (s.options.sealed ? "" : "once sealed, ") +
                    walk::ramdisk_overflow(file_bytes, page_bytes));
}
} // namespace

int scan_staging_area(const std::string& top, const scan_options& options,
                      std::vector<tree_entry>* entries) {
    char resolved[PATH_MAX];
    if (realpath(top.c_str(), resolved) == nullptr)
        return report_errno(top, "cannot resolve", errno);
    const std::string prefix = std::string(seal_program) + ": ";
    scan s{top, resolved, options, entries, make_problem_list(stderr, prefix.c_str())};
    entries->clear();
    scan_top(s);
    check_ramdisk_room(s);
    close_problem_list(s.problems, top);
    return s.problems.count == 0 ? 0 : -1;
}
