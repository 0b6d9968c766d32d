// The real unseal on packages built to make it misbehave. For each: the run ends, every
// legitimate file is decrypted, every other entry of the staging area and everything outside it
// stays as it was, and each refusal is reported on exactly one line of its own.
#include "host/keytables/key_tables_file.hpp"
#include "sandbox_case.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

using test_support::build_key;
using test_support::openssl_seal;
using test_support::random_bytes;

namespace e2e {
namespace {

constexpr int chunk = 1 << 20;
constexpr off_t read_whole_limit = 16 << 20;

// What an entry is, as text: its type and what identifies its contents.
std::string describe_entry(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return "directory";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t length = readlink(path.c_str(), target, sizeof target);
        return "link to " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
    }
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    if (S_ISSOCK(st.st_mode))
        return "socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string(S_ISCHR(st.st_mode) ? "character" : "block") + " device " +
               std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    if (st.st_size > read_whole_limit) // sparse: unwritten while nothing is allocated
        return "file of " + std::to_string(st.st_size) + " bytes, " + std::to_string(st.st_blocks) +
               " blocks";
    return "file: " + test_support::read_file(path);
}

// Every entry below root, by path relative to it.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    std::vector<std::string> pending = {""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        DIR* stream = opendir((relative.empty() ? root : root + "/" + relative).c_str());
        if (stream == nullptr)
            throw std::runtime_error("cannot list " + root + "/" + relative);
        while (const dirent* entry = readdir(stream)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = relative.empty() ? name : relative + "/" + name;
            struct stat st;
            if (lstat((root + "/" + path).c_str(), &st) != 0)
                throw std::runtime_error("cannot stat " + path);
            entries[path] = describe_entry(root + "/" + path, st);
            if (S_ISDIR(st.st_mode))
                pending.push_back(path);
        }
        closedir(stream);
    }
    return entries;
}

// A package being built, with what its run must do.
struct hostile_package {
    sandbox_case& c;
    std::map<std::string, std::string> legitimate; // staged path: plaintext after the run
    std::vector<std::string> refusals;             // lines of standard output, each once
    std::vector<std::string> library_reasons;      // lines of standard error, one for each

    void seal(const std::string& staged, const std::string& plaintext) {
        (void)c.seal(staged, plaintext);
        legitimate[staged] = plaintext;
    }
    void flash_image() {
        const std::string plaintext = random_bytes(4000);
        c.put("flash.bin", openssl_seal(plaintext) + "TRAILER!");
        legitimate["flash.bin"] = plaintext;
    }
    // target as seen from the staged directory of link: "../" up to "/", then target.
    std::string relative_from(const std::string& link, const std::string& target) const {
        std::string up;
        for (char ch : "mnt/ramdisk/" + link)
            if (ch == '/')
                up += "../";
        return up + target.substr(1);
    }
    void refused(const std::string& message, const std::string& staged) {
        refusals.push_back(message + " /mnt/ramdisk/" + staged);
    }
};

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

struct hostile_case {
    const char* name;
    friend std::ostream& operator<<(std::ostream& os, const hostile_case& c) {
        return os << c.name;
    }
    void (*stage)(hostile_package& p);
};

using hostile_package_test = sandbox_table_test<hostile_case>;

TEST_P(hostile_package_test, ends_decrypts_the_legitimate_files_and_changes_nothing_else) {
    sandbox_case c;
    hostile_package p{c, {}, {}, {}};
    // Outside the setup tree, and mostly outside the package: real ciphertext, so that a
    // decryption would show.
    test_support::write_file(c.outside("victim.bin"), openssl_seal(random_bytes(3000)));
    ASSERT_EQ(mkdir(c.outside("victim_dir").c_str(), 0755), 0);
    test_support::write_file(c.outside("victim_dir/inner.bin"), openssl_seal("inner\n"));
    c.put("other.bin", openssl_seal("staged beside the setup tree, not in it\n"));
    p.seal("setup/app.conf", "mode=upgrade\n");
    p.seal("setup/lib/data.bin", random_bytes(chunk + 100));
    GetParam().stage(p);

    const std::string staged_root = c.outside("ramdisk");
    const std::map<std::string, std::string> before = snapshot(staged_root);
    const std::string victim = test_support::read_file(c.outside("victim.bin"));
    const std::string inner = test_support::read_file(c.outside("victim_dir/inner.bin"));

    const run_result r = c.run({"-d"});

    EXPECT_EQ(r.status, 0) << "124 is a run that hung";
    std::vector<std::string> printed = lines(r.stdout_text);
    std::vector<std::string> expected = p.refusals;
    std::sort(printed.begin(), printed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(printed, expected) << r.stdout_text;
    const std::vector<std::string> errors = lines(r.stderr_text);
    ASSERT_EQ(errors.size(), p.library_reasons.size()) << r.stderr_text;
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find(":error:"), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find(":" + p.library_reasons[i] + ":"), std::string::npos) << errors[i];
    }

    std::map<std::string, std::string> after_expected = before;
    for (const auto& [staged, plaintext] : p.legitimate)
        after_expected[staged] = "file: " + plaintext;
    const std::map<std::string, std::string> after = snapshot(r.out_dir + "/ramdisk");
    for (const auto& [staged, description] : after_expected) {
        ASSERT_EQ(after.count(staged), 1u) << staged << " is gone";
        if (description.compare(0, 6, "file: ") == 0)
            EXPECT_TRUE(same_bytes(after.at(staged), description)) << staged;
        else
            EXPECT_EQ(after.at(staged), description) << staged;
    }
    EXPECT_EQ(after.size(), after_expected.size());
    EXPECT_TRUE(same_bytes(test_support::read_file(c.outside("victim.bin")), victim));
    EXPECT_TRUE(same_bytes(test_support::read_file(c.outside("victim_dir/inner.bin")), inner));
}

// Two blocks whose last decrypts, chained on the first, to a valid padding under the build's
// key: a file ending in them passes every check made before its write-back.
std::string blocks_that_pass_the_final_check() {
    const std::string chaining = random_bytes(16);
    const std::string chaining_hex =
        to_hex(reinterpret_cast<const unsigned char*>(chaining.data()), chaining.size());
    const std::string last = openssl_seal(random_bytes(15), {build_key().key, chaining_hex});
    return chaining + last;
}

// A clear bookkeeping file that a decryption through a link would rewrite, not refuse.
void clear_file_that_would_decrypt(hostile_package& p, const std::string& staged) {
    p.c.put(staged, "bookkeeping file shipped in clear" + blocks_that_pass_the_final_check());
}

// A chain of directories "d" below the setup tree, 500 deep: its joined path has 1018
// characters, so a name of 4 characters below it makes 1023.
std::string deepest_directory() {
    std::string dir = "setup";
    for (int level = 0; level < 500; ++level)
        dir += "/d";
    return dir;
}

INSTANTIATE_TEST_SUITE_P(
    e2e, hostile_package_test,
    ::testing::Values(
        hostile_case{
            "relative_links_out_of_the_package",
            [](hostile_package& p) {
                p.flash_image();
                p.c.symlink("setup/lib/up.bin",
                            p.relative_from("setup/lib/up.bin", p.c.outside("victim.bin")));
                p.c.symlink("setup/conf", p.relative_from("setup/conf", p.c.outside("victim_dir")));
                p.refused("Outside the setup tree", "setup/lib/up.bin");
                p.refused("Outside the setup tree", "setup/conf");
            }},
        hostile_case{"links_to_the_package_beside_the_setup_tree",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.symlink("setup/other.bin", "../other.bin");
                         p.c.symlink("setup/lib/ramdisk", "../..");
                         p.c.symlink("setup/up", "..");
                         p.c.symlink("setup/lib/root", "/");
                         p.refused("Outside the setup tree", "setup/other.bin");
                         p.refused("Outside the setup tree", "setup/lib/ramdisk");
                         p.refused("Outside the setup tree", "setup/up");
                         p.refused("Outside the setup tree", "setup/lib/root");
                     }},
        hostile_case{"link_loops",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.symlink("setup/loop_a", "loop_b");
                         p.c.symlink("setup/loop_b", "loop_a");
                         p.c.symlink("setup/lib/self", "self");
                         p.c.symlink("setup/lib/dangling", "nowhere");
                         p.refused("Unable to stat file:", "setup/loop_a");
                         p.refused("Unable to stat file:", "setup/loop_b");
                         p.refused("Unable to stat file:", "setup/lib/self");
                         p.refused("Unable to stat file:", "setup/lib/dangling");
                     }},
        hostile_case{"special_files_and_links_to_them",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.fifo("setup/pipe");
                         p.c.symlink("setup/lib/pipe.lnk", "../pipe");
                         bind_socket(p.c.outside("ramdisk/setup/socket"));
                         p.c.device("setup/dev/tty", 5, 0);
                         p.c.symlink("setup/dev/null.lnk", "/dev/null");
                         p.refused("Not a regular file", "setup/pipe");
                         p.refused("Not a regular file", "setup/lib/pipe.lnk");
                         p.refused("Not a regular file", "setup/socket");
                         p.refused("Not a regular file", "setup/dev/tty");
                         p.refused("Outside the setup tree", "setup/dev/null.lnk");
                     }},
        hostile_case{"flash_image_as_a_fifo",
                     [](hostile_package& p) {
                         p.c.fifo("flash.bin");
                         p.refused("Not a regular file", "flash.bin");
                     }},
        // Major 60 is for local use and has no driver here: opening the node fails, so the
        // line shows whether it was opened at all.
        hostile_case{"flash_image_as_a_device_node",
                     [](hostile_package& p) {
                         p.c.device("flash.bin", 60, 0);
                         p.refused("Not a regular file", "flash.bin");
                     }},
        hostile_case{"flash_image_as_a_directory",
                     [](hostile_package& p) {
                         (void)p.c.seal("flash.bin/inner.bin", "inside a flash image\n");
                         p.refusals.push_back(
                             "Open file fail /mnt/ramdisk/flash.bin (21:Is a directory)");
                     }},
        hostile_case{"flash_image_as_a_relative_link_out_of_the_package",
                     [](hostile_package& p) {
                         p.c.symlink("flash.bin",
                                     p.relative_from("flash.bin", p.c.outside("victim.bin")));
                         p.refused("Link not followed", "flash.bin");
                     }},
        hostile_case{"flash_image_hard_linked_into_the_setup_tree",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.hard_link("setup/lib/flash.copy", "flash.bin");
                         // The same file, met first without the trailer rule: refused there
                         // unchanged, then decrypted as the flash image; both names show it.
                         p.legitimate["setup/lib/flash.copy"] = p.legitimate["flash.bin"];
                         p.library_reasons = {"wrong final block length"};
                     }},
        hostile_case{"excluded_names_as_directories_links_and_fifos",
                     [](hostile_package& p) {
                         p.flash_image();
                         (void)p.c.seal("setup/release-list/inner.bin", "not walked\n");
                         (void)p.c.seal("setup/manifest.mf/deeper/inner.bin", "not walked\n");
                         p.c.symlink("setup/sign.sf", p.c.outside("victim.bin"));
                         p.c.fifo("setup/install");
                         p.seal("setup/lib/install", "an excluded name deeper is decrypted\n");
                     }},
        hostile_case{"names_with_spaces_newlines_and_format_characters",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.seal("setup/with space.conf", "spaces\n");
                         p.seal("setup/100% %s%n%x %d.conf", "percent\n");
                         p.seal("setup/new\nline.conf", "newline\n");
                         p.seal("setup/dir\nwith %s newline/inner.conf", "inner\n");
                         p.c.fifo("setup/fifo %s%n");
                         p.c.symlink("setup/dangling\nlink %n", "nowhere");
                         p.c.symlink("setup/out\nside", p.c.outside("victim.bin"));
                         p.c.put("setup/empty\nfile", "");
                         p.refused("Not a regular file", "setup/fifo %s%n");
                         p.refused("Unable to stat file:", "setup/dangling\\nlink %n");
                         p.refused("Outside the setup tree", "setup/out\\nside");
                         p.refusals.push_back("Mmap file fail /mnt/ramdisk/setup/empty\\nfile "
                                              "(22:Invalid argument)");
                     }},
        hostile_case{"a_tree_nested_to_the_path_limit_and_past_it",
                     [](hostile_package& p) {
                         p.flash_image();
                         const std::string deepest = deepest_directory();
                         ASSERT_EQ(("/mnt/ramdisk/" + deepest + "/last").size(), 1023u);
                         p.seal(deepest + "/last", "at the limit\n");
                         p.seal(deepest.substr(0, deepest.size() - 2) + "/up.cf", "above it\n");
                         (void)p.c.seal(deepest + "/past1", "one character past it\n");
                         (void)p.c.seal(deepest + "/past2/inner", "in a directory past it\n");
                         p.refused("Path too long", deepest + "/past1");
                         p.refused("Path too long", deepest + "/past2");
                     }},
        hostile_case{
            "links_to_each_clear_file",
            [](hostile_package& p) {
                p.flash_image();
                for (const char* name : {"install", "release-list", "sign.sf", "manifest.mf"})
                    clear_file_that_would_decrypt(p, std::string("setup/") + name);
                p.c.symlink("setup/x", "install");
                p.c.symlink("setup/sub/m", "../manifest.mf");
                p.c.symlink("setup/sub/deeper/r", "../../release-list");
                p.c.symlink("setup/lib/s", "/mnt/ramdisk/setup/sign.sf");
                p.refused("Link to a clear file", "setup/x");
                p.refused("Link to a clear file", "setup/sub/m");
                p.refused("Link to a clear file", "setup/sub/deeper/r");
                p.refused("Link to a clear file", "setup/lib/s");
            }},
        // Writing 2047 MiB into the holes would need more than the 2 GiB RAM disk holds beside
        // the rest of the package: refused before the first byte, the rest decrypted.
        hostile_case{"a_sparse_file_the_ramdisk_cannot_hold_once_written",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.seal("setup/lib/firmware.bin", random_bytes(4 << 20));
                         const std::string tail = blocks_that_pass_the_final_check();
                         const long long size = 2047LL << 20;
                         p.c.sparse("setup/holes.img", size - static_cast<long long>(tail.size()));
                         std::ofstream(p.c.outside("ramdisk/setup/holes.img"),
                                       std::ios::binary | std::ios::app)
                             << tail;
                         p.refusals.push_back("Allocate fail /mnt/ramdisk/setup/holes.img "
                                              "(28:No space left on device)");
                     }},
        hostile_case{"a_sparse_file_of_4_GiB_and_32_bytes",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.sparse("setup/huge.img", (4LL << 30) + 32);
                         p.refused("File too large", "setup/huge.img");
                     }}),
    case_name());

} // namespace
} // namespace e2e
