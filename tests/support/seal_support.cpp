#include "seal_support.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace test_support {

void write_tree_file(const std::string& top, const std::string& relative,
                     const std::string& contents, mode_t mode) {
    (void)mkdir(top.c_str(), 0755);
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1))
        (void)mkdir((top + "/" + relative.substr(0, slash)).c_str(), 0755);
    const std::string path = top + "/" + relative;
    write_file(path, contents);
    if (chmod(path.c_str(), mode) != 0)
        throw std::runtime_error("chmod failed on " + path);
}

namespace {
void snapshot_entry(const std::string& top, const std::string& relative, bool with_times,
                    std::map<std::string, std::string>* out) {
    const std::string path = relative.empty() ? top : top + "/" + relative;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("lstat failed on " + path);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        (*out)[relative] = "link " + std::string(target, static_cast<size_t>(length));
    } else if (S_ISREG(st.st_mode)) {
        // Sparse files of gigabytes are told apart by their size alone.
        (*out)[relative] =
            "file " + mode + " " +
            (st.st_size > (1 << 24) ? "of " + std::to_string(st.st_size) : read_file(path));
    } else if (S_ISDIR(st.st_mode)) {
        (*out)[relative] = "dir " + mode;
        std::vector<std::string> names;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            throw std::runtime_error("opendir failed on " + path);
        while (const dirent* entry = readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
        for (const std::string& name : names)
            snapshot_entry(top, relative.empty() ? name : relative + "/" + name, with_times, out);
    } else {
        (*out)[relative] = "other " + std::to_string(st.st_mode);
    }
    if (with_times)
        (*out)[relative] += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
}
} // namespace

std::map<std::string, std::string> snapshot_tree(const std::string& top, bool with_times) {
    std::map<std::string, std::string> out;
    snapshot_entry(top, "", with_times, &out);
    return out;
}

std::string seal_tool() {
    return UNSEAL_TEST_SEAL_TOOL;
}

namespace {
std::string summary(const std::map<std::string, std::string>& tree, const std::string& path) {
    const auto found = tree.find(path);
    if (found == tree.end())
        return "missing";
    const std::string& description = found->second;
    return description.size() > 80 ? description.substr(0, 40) + "... (" +
                                         std::to_string(description.size()) + " characters)"
                                   : description;
}
} // namespace

::testing::AssertionResult same_tree(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected) {
    std::map<std::string, std::string> all = actual;
    all.insert(expected.begin(), expected.end());
    std::string differences;
    for (const auto& entry : all) {
        const std::string& path = entry.first;
        if (actual.count(path) == 0 || expected.count(path) == 0 ||
            actual.at(path) != expected.at(path))
            differences += "\n  " + path + ": " + summary(actual, path) + ", expected " +
                           summary(expected, path);
    }
    if (differences.empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the trees differ:" << differences;
}

run_result run_captured(const std::string& command_line) {
    temp_dir dir;
    run_result result;
    result.status = run_command(command_line + " > " + shell_quote(dir / "out") + " 2> " +
                                shell_quote(dir / "err"));
    result.out = read_file(dir / "out");
    result.err = read_file(dir / "err");
    return result;
}

run_result run_seal(const std::string& arguments) {
    return run_captured(shell_quote(seal_tool()) + " " + arguments);
}

std::string keytables_tool() {
    return UNSEAL_TEST_KEYTABLES_TOOL;
}

run_result run_keytables(const std::string& arguments) {
    return run_captured(shell_quote(keytables_tool()) + " " + arguments);
}

std::string write_tables_for(const hex_key& key, const std::string& dir) {
    const std::string path = dir + "/other.tables";
    if (run_command(std::string(UNSEAL_TEST_KEYTABLES_TOOL) + " --key " + key.key + " --iv " +
                    key.iv + " -o " + shell_quote(path)) != 0)
        throw std::runtime_error("unseal-keytables --key failed");
    return path;
}

std::string tables_fingerprint(const std::string& tables) {
    const std::string out = run_keytables("--check " + shell_quote(tables)).out;
    const std::string label = "SHA-256 of key and IV: ";
    const size_t at = out.find(label);
    return at == std::string::npos ? "none" : out.substr(at + label.size(), 64);
}

std::string build_tables() {
    return UNSEAL_TEST_TABLES;
}

} // namespace test_support
