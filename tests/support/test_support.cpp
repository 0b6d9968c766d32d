#include "test_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

temp_dir::temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/unseal-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    (void)run_command("rm -rf " + shell_quote(path_));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void bind_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    (void)close(fd);
    if (bound != 0)
        throw std::runtime_error("cannot bind " + path);
}

int run_command(const std::string& command_line) {
    const int status = system(command_line.c_str());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

const hex_key& build_key() {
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
        return hex_key{text.substr(4, iv_at - 4),
                       text.substr(iv_at + 4, text.find('\n') - iv_at - 4)};
    }();
    return key;
}

namespace {
std::string openssl_enc(const std::string& input, const hex_key& key, const char* direction) {
    temp_dir dir;
    write_file(dir / "in", input);
    const std::string command = std::string("openssl enc ") + direction + " -aes-256-cbc -K " +
                                key.key + " -iv " + key.iv + " -in " + shell_quote(dir / "in") +
                                " -out " + shell_quote(dir / "out") + " 2>/dev/null";
    if (run_command(command) != 0)
        throw std::runtime_error("openssl enc failed");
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
