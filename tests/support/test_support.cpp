/*
 * Shared test mechanics: temporary directories removed in-process, file and hex helpers, socket
 * creation, and commands run through the shell or spawned directly. build_key asks
 * unseal-keytables once for the build's key and IV and caches them; openssl_seal and
 * openssl_unseal run the openssl command line with a key, staging data in a temp_dir. Failures
 * throw std::runtime_error, except in run_command and run_program, which return -1.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

temp_dir::temp_dir() {
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the six X's in the buffer itself; with TMPDIR unset the base is /tmp.
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unseal-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

namespace {
// nftw is called with FTW_DEPTH, so remove() reaches a directory after its contents and can rmdir
// it; FTW_PHYS makes it remove links, never their targets.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    (void)remove(path);
    return 0; // what cannot be removed is left, as rm -rf would leave it
}
} // namespace

// In the process itself: a test that runs under an emulator pays dearly for every child.
temp_dir::~temp_dir() {
    (void)nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_directories(const std::string& path) {
    // The search starts at 1 so a leading slash gives no empty prefix; the final pass, with slash
    // at npos, takes the whole path. For "/a/b": "/a", then "/a/b".
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // A plain file at the path also gives EEXIST, hence the stat check after the loop.
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make the directory " + prefix + ": " +
                                     std::strerror(errno));
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is not a directory");
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    // A file that cannot be opened throws nothing and reads as empty.
    contents << in.rdbuf();
    return contents.str();
}

std::string bytes_of_hex(const std::string& hex) {
    std::string bytes;
    // Two digits at a time in base 16; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// A socket's path must fit in sockaddr_un, which a case folder deep in TMPDIR may not: it is
// bound through its directory's descriptor instead.
void bind_socket(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    // O_PATH opens the directory just so it can be named through /proc/self/fd, which makes the
    // socket path /proc/self/fd/N/name at any depth.
    const int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY);
    if (dir_fd < 0)
        throw std::runtime_error("cannot open " + dir);
    const std::string short_path =
        "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(path.rfind('/'));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating null copied below.
    const int fd =
        short_path.size() < sizeof address.sun_path ? socket(AF_UNIX, SOCK_STREAM, 0) : -1;
    int bound = -1;
    if (fd >= 0) {
        std::memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
        bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        (void)close(fd);
    }
    // Saved before close(dir_fd) can change it.
    const int cause = errno;
    (void)close(dir_fd);
    if (bound != 0)
        throw std::runtime_error("cannot bind " + path + ": " + std::strerror(cause));
}

int run_command(const std::string& command_line) {
    const int status = system(command_line.c_str());
    // A failed start and a child ended by a signal both give -1.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

namespace {
// The texts as a null-ended array of C strings, which the texts keep alive.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> strings;
    for (const std::string& text : texts)
        strings.push_back(const_cast<char*>(text.c_str()));
    strings.push_back(nullptr);
    return strings;
}
} // namespace

int run_program(const std::vector<std::string>& argv, const std::string& log_path,
                const std::vector<std::string>* environment) {
    std::vector<char*> args = c_strings(argv);
    std::vector<char*> envp =
        environment != nullptr ? c_strings(*environment) : std::vector<char*>{};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, output goes to the log, created or truncated, and error
    // duplicates output into the same file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence the copy below.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                     environment != nullptr ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens: it's becomes
    // 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

const hex_key& build_key() {
    // Computed on the first call and kept for the process, so unseal-keytables runs only once.
    static const hex_key key = [] {
        temp_dir dir;
        const std::string shown = dir / "shown";
        if (run_command(std::string(UNSEAL_TEST_KEYTABLES_TOOL) + " --show " +
                        shell_quote(UNSEAL_TEST_TABLES) + " --format shell > " +
                        shell_quote(shown)) != 0)
            throw std::runtime_error("unseal-keytables --show failed");
        // "KEY=HEX IV=HEX"
        const std::string text = read_file(shown);
        const size_t iv_at = text.find(" IV=");
        if (text.rfind("KEY=", 0) != 0 || iv_at == std::string::npos)
            throw std::runtime_error("unseal-keytables --show --format shell: " + text);
        // For "KEY=ab IV=cd\n", iv_at is 6: the key is the 2 characters from 4, the IV the 2 from
        // 10 up to the newline; with no newline, find gives npos and the IV runs to the end.
        return hex_key{text.substr(4, iv_at - 4),
                       text.substr(iv_at + 4, text.find('\n') - iv_at - 4)};
    }();
    return key;
}

namespace {
std::string openssl_enc(const std::string& input, const hex_key& key, const char* direction) {
    temp_dir dir;
    write_file(dir / "in", input);
    // openssl's messages land in the log, which is quoted in the exception.
    if (run_program({"openssl", "enc", direction, "-aes-256-cbc", "-K", key.key, "-iv", key.iv,
                     "-in", dir / "in", "-out", dir / "out"},
                    dir / "log") != 0)
        throw std::runtime_error("openssl enc failed: " + read_file(dir / "log"));
    return read_file(dir / "out");
}
} // namespace

std::string openssl_seal(const std::string& plaintext, const hex_key& key) {
    return openssl_enc(plaintext, key, "-e");
}

std::string openssl_unseal(const std::string& ciphertext, const hex_key& key) {
    return openssl_enc(ciphertext, key, "-d");
}

} // namespace test_support
