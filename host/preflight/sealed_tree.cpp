#include "sealed_tree.hpp"

#include "common/hex.hpp"
#include "common/owned_resources.hpp"
#include "host/common/report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace {
entry_type type_of(mode_t mode) {
    if (S_ISDIR(mode))
        return entry_type::directory;
    if (S_ISREG(mode))
        return entry_type::regular;
    if (S_ISLNK(mode))
        return entry_type::symlink;
    return entry_type::other;
}

int read_link_text(const std::string& path, uint64_t size, std::string* text) {
    std::string buffer(size + 1, '\0');
    const ssize_t got = readlink(path.c_str(), &buffer[0], buffer.size());
    if (got < 0)
        return report_errno(path, "cannot read the link", errno);
    buffer.resize(static_cast<size_t>(got));
    *text = buffer;
    return 0;
}

// The names of one directory, sorted so that a report lists them the same way every time.
int names_in(const std::string& dir, std::vector<std::string>* names) {
    owned_dir_stream stream(opendir(dir.c_str()));
    if (!stream)
        return report_errno(dir, "cannot open the directory", errno);
    errno = 0;
    while (const dirent* entry = readdir(stream.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
        errno = 0;
    }
    if (errno != 0)
        return report_errno(dir, "cannot read the directory", errno);
    std::sort(names->begin(), names->end());
    return 0;
}

struct tree_reader {
    std::string root;
    bool with_digests;
    sealed_tree* tree;
    std::set<std::pair<dev_t, ino_t>> counted;

    int read_below(const std::string& relative) {
        std::vector<std::string> names;
        if (names_in(relative.empty() ? root : root + "/" + relative, &names) != 0)
            return -1;
        for (const std::string& name : names) {
            const std::string path = relative.empty() ? name : relative + "/" + name;
            if (read_entry(path) != 0)
                return -1;
        }
        return 0;
    }

    int read_entry(const std::string& path) {
        const std::string full = root + "/" + path;
        struct stat status;
        if (lstat(full.c_str(), &status) != 0)
            return report_errno(full, "cannot look it up", errno);
        sealed_entry entry;
        entry.path = path;
        entry.type = type_of(status.st_mode);
        entry.size = static_cast<uint64_t>(status.st_size);
        if (entry.type == entry_type::symlink && read_link_text(full, entry.size, &entry.link_text))
            return -1;
        if (entry.type == entry_type::regular) {
            entry.inode = static_cast<uint64_t>(status.st_ino);
            if (with_digests && file_sha256(full, &entry.sha256) != 0)
                return -1;
            if (counted.insert({status.st_dev, status.st_ino}).second)
                tree->regular_bytes += entry.size;
        }
        tree->entries.push_back(entry);
        return entry.type == entry_type::directory ? read_below(path) : 0;
    }
};
} // namespace

int read_sealed_tree(const std::string& root, bool with_digests, sealed_tree* tree) {
    tree_reader reader{root, with_digests, tree, {}};
    return reader.read_below("");
}

int file_sha256(const std::string& path, std::string* digest) {
    owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    owned_digest_context context(EVP_MD_CTX_create());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return report_failure(path, "cannot set up SHA-256");
    static unsigned char buffer[1 << 20];
    for (;;) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return report_errno(path, "cannot read", errno);
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1)
            return report_failure(path, "cannot take its SHA-256");
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), sum, &length) != 1)
        return report_failure(path, "cannot take its SHA-256");
    *digest = to_hex(sum, length);
    return 0;
}
