// The real unseal on packages built to make it misbehave. For each: the run ends, every
// legitimate file is decrypted, every other entry of the staging area and everything outside it
// stays as it was, and each refusal is reported on exactly one line of its own.
#include "common/hex.hpp"
#include "host/common/path_text.hpp"
#include "tests/support/device_path.hpp"
#include "tests/support/sandbox_case.hpp"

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

namespace e2e {
namespace {

// A package being built, with what its run must do.
struct hostile_package {
    sandbox_case& c;
    std::map<std::string, std::string> legitimate; // staged path: plaintext after the run
    std::vector<std::string> refusals;             // lines of standard output, each once
    std::vector<std::string> all_but_one;          // lines of which any one is not printed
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
    // Links (staged path, target) that the run reports with message and leaves as they are.
    void refused_links(const std::string& message,
                       const std::vector<std::pair<std::string, std::string>>& links) {
        for (const auto& [staged, target] : links) {
            c.symlink(staged, target);
            refused(message, staged);
        }
    }
    // The staged setup tree taken away again, its files with it.
    void without_setup_tree() {
        if (run_command("rm -r " + shell_quote(c.outside("ramdisk/setup"))) != 0)
            throw std::runtime_error("cannot remove the staged setup tree");
        for (auto file = legitimate.begin(); file != legitimate.end();)
            file = file->first.rfind("setup/", 0) == 0 ? legitimate.erase(file) : std::next(file);
    }
};

// What the run may print: the refusals, and every line of all_but_one but one, whichever.
std::vector<std::vector<std::string>> outputs_allowed(const hostile_package& p) {
    std::vector<std::vector<std::string>> allowed;
    for (size_t left_out = 0; left_out < std::max<size_t>(p.all_but_one.size(), 1); ++left_out) {
        std::vector<std::string> output = p.refusals;
        for (size_t i = 0; i < p.all_but_one.size(); ++i)
            if (i != left_out)
                output.push_back(p.all_but_one[i]);
        std::sort(output.begin(), output.end());
        allowed.push_back(output);
    }
    return allowed;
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
    hostile_package p{c, {}, {}, {}, {}};
    // Outside the setup tree, and mostly outside the package: real ciphertext, so that a
    // decryption would show.
    test_support::write_file(c.outside("victim.bin"), openssl_seal(random_bytes(3000)));
    ASSERT_EQ(mkdir(c.outside("victim_dir").c_str(), 0755), 0);
    test_support::write_file(c.outside("victim_dir/inner.bin"), openssl_seal("inner\n"));
    c.put("other.bin", openssl_seal("staged beside the setup tree, not in it\n"));
    p.seal("setup/app.conf", "mode=upgrade\n");
    p.seal("setup/lib/data.bin", random_bytes(chunk + 100));
    GetParam().stage(p);

    test_support::tree_snapshot before = test_support::snapshot_tree(c.staging_area());
    before.erase(""); // the RAM disk's own mode is the sandbox's
    const std::string victim = test_support::read_file(c.outside("victim.bin"));
    const std::string inner = test_support::read_file(c.outside("victim_dir/inner.bin"));

    const sandbox_run r = c.run({"-d"});

    EXPECT_EQ(r.status, 0) << "124 is a run that hung";
    std::vector<std::string> printed = stream_lines(r.out);
    std::sort(printed.begin(), printed.end());
    const auto allowed = outputs_allowed(p);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), printed), allowed.end())
        << r.out << "expected:\n"
        << ::testing::PrintToString(allowed.front());
    const std::vector<std::string> errors = stream_lines(r.err);
    ASSERT_EQ(errors.size(), p.library_reasons.size()) << r.err;
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_NE(errors[i].find(":error:"), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find(":" + p.library_reasons[i] + ":"), std::string::npos) << errors[i];
    }

    test_support::tree_snapshot after_expected = before;
    for (const auto& [staged, plaintext] : p.legitimate) {
        struct stat st;
        ASSERT_EQ(lstat(c.outside("ramdisk/" + staged).c_str(), &st), 0) << staged;
        after_expected[staged] = test_support::file_description(st.st_mode, plaintext);
    }
    test_support::tree_snapshot after = test_support::snapshot_tree(r.out_dir + "/ramdisk");
    after.erase("");
    EXPECT_TRUE(test_support::same_tree(after, after_expected));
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

// A clear bookkeeping file, whole blocks ending in the two above: a decryption through another
// name would rewrite it, not refuse it.
std::string clear_file_that_would_decrypt() {
    std::string text = "bookkeeping file shipped in clear";
    text.resize(3 * sealed_file::cipher_block, ' ');
    return text + blocks_that_pass_the_final_check();
}

void clear_file_that_would_decrypt(hostile_package& p, const std::string& staged) {
    p.c.put(staged, clear_file_that_would_decrypt());
}

INSTANTIATE_TEST_SUITE_P(
    e2e, hostile_package_test,
    ::testing::Values(
        hostile_case{"relative_links_out_of_the_package",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links(
                             "Outside the setup tree",
                             {{"setup/lib/up.bin",
                               p.relative_from("setup/lib/up.bin", p.c.outside("victim.bin"))},
                              {"setup/conf",
                               p.relative_from("setup/conf", p.c.outside("victim_dir"))}});
                     }},
        hostile_case{"absolute_links_out_of_the_package",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links("Outside the setup tree",
                                         {{"setup/shadow", p.c.outside("victim.bin")},
                                          {"setup/conf/etc", p.c.outside("victim_dir")}});
                     }},
        hostile_case{"links_to_the_package_beside_the_setup_tree",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links("Outside the setup tree",
                                         {{"setup/other.bin", "../other.bin"},
                                          {"setup/lib/ramdisk", "../.."},
                                          {"setup/up", ".."},
                                          {"setup/lib/root", "/"}});
                     }},
        // Refused, so that the flash image is decrypted once, as the flash image.
        hostile_case{"links_to_the_flash_image",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links("Outside the setup tree",
                                         {{"setup/flash.lnk", "/mnt/ramdisk/flash.bin"},
                                          {"setup/sub/flash.lnk", "../../flash.bin"}});
                     }},
        hostile_case{"link_loops",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links("Unable to stat file:",
                                         {{"setup/loop_a", "loop_b"},
                                          {"setup/loop_b", "loop_a"},
                                          {"setup/lib/self", "self"},
                                          {"setup/lib/dangling", "nowhere"}});
                     }},
        hostile_case{"directory_links_back_into_the_walk",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.seal("setup/sub/file.bin", random_bytes(2000));
                         p.seal("setup/top.conf", "top\n");
                         p.refused_links("Already walked",
                                         {{"setup/sub/up", ".."},
                                          {"setup/sub/self", "."},
                                          {"setup/sub/root", "/mnt/ramdisk/setup"}});
                     }},
        // A root file system as seal keeps it: merged-/usr (sbin -> bin -> usr/bin, walked once
        // by whichever name the walk meets first), absolute links to the device's own files, a
        // "posix -> ." loop.
        hostile_case{
            "a_real_looking_root_file_system",
            [](hostile_package& p) {
                p.flash_image();
                p.seal("setup/usr/bin/busybox", random_bytes(5000));
                p.seal("setup/usr/share/zoneinfo/Etc/UTC", random_bytes(114));
                p.c.symlink("setup/bin", "usr/bin");
                p.c.symlink("setup/sbin", "bin");
                for (const char* path : {"setup/bin", "setup/sbin", "setup/usr/bin"})
                    p.all_but_one.push_back(std::string("Already walked /mnt/ramdisk/") + path);
                // The sandbox shows the host's own files, as a device shows its own.
                const char zone[] = "/usr/share/zoneinfo/Etc/UTC";
                p.c.symlink("setup/etc/localtime", zone);
                p.refused(access(zone, F_OK) == 0 ? "Outside the setup tree"
                                                  : "Unable to stat file:",
                          "setup/etc/localtime");
                p.refused_links("Outside the setup tree", {{"setup/var/run", "/run"}});
                p.refused_links("Already walked", {{"setup/usr/share/zoneinfo/posix", "."}});
            }},
        // Directory order decides which of the four paths decrypts the file; the other three
        // are the repeats.
        hostile_case{"a_file_reached_four_ways",
                     [](hostile_package& p) {
                         p.flash_image();
                         const std::string plaintext = random_bytes(3000);
                         p.seal("setup/data/original.bin", plaintext);
                         p.c.symlink("setup/alias.bin", "data/original.bin");
                         p.c.symlink("setup/other/alias.bin", "../data/../data/original.bin");
                         p.c.hard_link("setup/other/hard.bin", "setup/data/original.bin");
                         p.legitimate["setup/other/hard.bin"] = plaintext;
                         for (const char* path : {"setup/data/original.bin", "setup/alias.bin",
                                                  "setup/other/alias.bin", "setup/other/hard.bin"})
                             p.all_but_one.push_back(
                                 std::string("Already decrypted /mnt/ramdisk/") + path);
                     }},
        // /dev/zero opens and reads: only the type of the entry keeps it out.
        hostile_case{"special_files_and_links_to_them",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.c.fifo("setup/pipe");
                         p.c.symlink("setup/lib/pipe.lnk", "../pipe");
                         bind_socket(p.c.outside("ramdisk/setup/socket"));
                         p.c.device("setup/dev/tty", 5, 0);
                         p.c.device("setup/dev/zero", 1, 5);
                         p.c.symlink("setup/dev/null.lnk", "/dev/null");
                         for (const char* entry :
                              {"setup/pipe", "setup/lib/pipe.lnk", "setup/socket", "setup/dev/tty",
                               "setup/dev/zero"})
                             p.refused("Not a regular file", entry);
                         p.refused("Outside the setup tree", "setup/dev/null.lnk");
                     }},
        // The two top entries of the package are its own: as links they could point anywhere.
        hostile_case{"the_setup_tree_and_flash_image_as_links",
                     [](hostile_package& p) {
                         p.without_setup_tree();
                         p.refused_links("Link not followed",
                                         {{"setup", p.c.outside("victim_dir")},
                                          {"flash.bin", p.c.outside("victim.bin")}});
                     }},
        hostile_case{"flash_image_as_a_link_into_the_setup_tree",
                     [](hostile_package& p) {
                         p.seal("setup/image.bin", random_bytes(5000));
                         p.refused_links("Link not followed", {{"flash.bin", "setup/image.bin"}});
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
                         p.refused_links(
                             "Link not followed",
                             {{"flash.bin",
                               p.relative_from("flash.bin", p.c.outside("victim.bin"))}});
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
                         p.refused_links("Link to a clear file",
                                         {{"setup/lib/release-list.lnk", "../release-list"}});
                         p.c.symlink("setup/sign.sf", p.c.outside("victim.bin"));
                         p.c.fifo("setup/install");
                         p.seal("setup/lib/install", "an excluded name deeper is decrypted\n");
                     }},
        // Found by the property test: a clear name whose link leads nowhere was reported.
        // Looked up before they are excluded, as every entry is: what cannot be looked up is
        // reported, and nothing is decrypted through them.
        hostile_case{"excluded_names_as_links_to_nothing_and_loops",
                     [](hostile_package& p) {
                         p.flash_image();
                         p.refused_links("Unable to stat file:",
                                         {{"setup/install", "nowhere"},
                                          {"setup/sign.sf", "sign.sf"},
                                          {"setup/manifest.mf", "release-list"},
                                          {"setup/release-list", "manifest.mf"}});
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
                         // Directories of one character, 501 deep, then a name of two.
                         const std::string last =
                             test_support::device_path(test_support::longest_joined_path, 1);
                         const std::string deepest = parent_directory(last);
                         ASSERT_EQ(("/mnt/ramdisk/" + deepest + "/pa1").size(), 1024u);
                         p.seal(last, "at the limit\n");
                         p.seal(parent_directory(deepest) + "/up", "above it\n");
                         (void)p.c.seal(deepest + "/pa1", "one character past it\n");
                         (void)p.c.seal(deepest + "/pa2/inner", "in a directory past it\n");
                         p.refused("Path too long", deepest + "/pa1");
                         p.refused("Path too long", deepest + "/pa2");
                     }},
        // Names of 200 characters: four directories, then a file name that ends at the limit.
        hostile_case{"long_names_to_the_path_limit_and_past_it",
                     [](hostile_package& p) {
                         p.flash_image();
                         const std::string fits =
                             test_support::device_path(test_support::longest_joined_path);
                         const std::string deep = parent_directory(fits);
                         const size_t one_more = fits.size() - deep.size();
                         const std::string too_long = deep + "/" + std::string(one_more, 'g');
                         const std::string too_long_dir = deep + "/" + std::string(one_more, 'h');
                         ASSERT_EQ(("/mnt/ramdisk/" + too_long).size(), 1024u);
                         p.seal(fits, "fits\n");
                         p.seal("setup/top.conf", "top\n");
                         (void)p.c.seal(too_long, "too long\n");
                         (void)p.c.seal(too_long_dir + "/x", "inside\n");
                         p.refused("Path too long", too_long);
                         p.refused("Path too long", too_long_dir);
                     }},
        hostile_case{
            "links_to_each_clear_file",
            [](hostile_package& p) {
                p.flash_image();
                for (const char* name : {"install", "release-list", "sign.sf", "manifest.mf"})
                    clear_file_that_would_decrypt(p, std::string("setup/") + name);
                p.refused_links("Link to a clear file",
                                {{"setup/x", "install"},
                                 {"setup/sub/m", "../manifest.mf"},
                                 {"setup/sub/deeper/r", "../../release-list"},
                                 {"setup/lib/s", "/mnt/ramdisk/setup/sign.sf"}});
            }},
        // Every other name of a clear file, met before it or after it in whichever directory
        // order: a first name created before the clear name, in a folder sorting first, and
        // further names after it, beside it and in folders sorting last.
        hostile_case{
            "hard_links_to_each_clear_file",
            [](hostile_package& p) {
                p.flash_image();
                for (const std::string name :
                     {"install", "release-list", "sign.sf", "manifest.mf"}) {
                    clear_file_that_would_decrypt(p, "setup/00/" + name);
                    p.c.hard_link("setup/" + name, "setup/00/" + name);
                    p.c.hard_link("setup/~" + name, "setup/" + name);
                    p.c.hard_link("setup/zz/deeper/" + name, "setup/" + name);
                    for (const std::string other : {"setup/00/", "setup/~", "setup/zz/deeper/"})
                        p.refused("Link to a clear file", other + name);
                }
                // A symbolic link to a second name leads to the clear file all the same.
                p.refused_links("Link to a clear file",
                                {{"setup/lib/via_hard_link", "../00/install"},
                                 {"setup/zz/via_hard_link", "../~sign.sf"}});
            }},
        // The flash image is the last entry taken on, so every name in the tree came first.
        hostile_case{"flash_image_hard_linked_to_a_clear_file",
                     [](hostile_package& p) {
                         for (const char* name : {"install", "release-list", "manifest.mf"})
                             clear_file_that_would_decrypt(p, std::string("setup/") + name);
                         p.c.put("setup/sign.sf", clear_file_that_would_decrypt() + "TRAILER!");
                         p.c.hard_link("flash.bin", "setup/sign.sf");
                         p.refused("Link to a clear file", "flash.bin");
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
