// The walk model fed from a real tree on disk: what lstat and readlink give becomes the lines
// unseal will print and the files it decrypts, by name and once each.
#include "host/walk/tree_from_disk.hpp"
#include "host/walk/walk_model.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <vector>

namespace {

using test_support::temp_dir;
using test_support::write_file;

// A small root file system: merged-/usr, an absolute /etc/localtime, a "posix -> ." loop, a
// second name of a file by link and by hard link, and a flash image.
void make_root_file_system(const temp_dir& top) {
    for (const char* dir : {"setup", "setup/etc", "setup/usr", "setup/usr/lib", "setup/zoneinfo"})
        ASSERT_EQ(mkdir((top / dir).c_str(), 0755), 0) << dir;
    write_file(top / "setup/f", "0123456789abcdef");
    write_file(top / "setup/usr/lib/libc.so", std::string(32, 'c'));
    write_file(top / "setup/zoneinfo/UTC", std::string(48, 'u'));
    write_file(top / "flash.bin", std::string(24, 'x'));
    ASSERT_EQ(link((top / "setup/zoneinfo/UTC").c_str(), (top / "setup/zoneinfo/Zulu").c_str()), 0);
    for (const auto& [text, path] :
         std::map<std::string, std::string>{{"f", "setup/g"},
                                            {"usr/lib", "setup/lib"},
                                            {"/usr/share/zoneinfo/UTC", "setup/etc/localtime"},
                                            {".", "setup/zoneinfo/posix"}})
        ASSERT_EQ(symlink(text.c_str(), (top / path).c_str()), 0) << path;
}

struct decrypt_calls {
    std::map<std::string, long long> lengths; // source on disk: length asked for
};

walk::predicted_run predicted(const temp_dir& top, bool device_unknown, decrypt_calls* calls) {
    walk::tree t = walk::empty_staging_area();
    t.device_unknown = device_unknown;
    EXPECT_EQ(walk::read_tree_from_disk(top.path(), t, t.ramdisk, walk::directory_order::by_name),
              0);
    walk::predicted_run run;
    const walk::decryptor record = [&](int id, long long length) {
        calls->lengths[t.nodes[id].source] = length;
        return walk::every_file_decrypts(id, length);
    };
    EXPECT_EQ(walk::predict_run(t, record, &run), 0) << run.problem;
    return run;
}

const std::string setup = "/mnt/ramdisk/setup/";

TEST(walk_model_from_disk, a_root_file_system_walks_each_directory_and_file_once) {
    temp_dir top;
    make_root_file_system(top);
    decrypt_calls calls;
    const walk::predicted_run run = predicted(top, false, &calls);
    // In a sandbox nothing but the package exists: the absolute link leads nowhere.
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             "Unable to stat file: " + setup + "etc/localtime",
                             "Already decrypted " + setup + "g",
                             "Already walked " + setup + "usr/lib",
                             "Already decrypted " + setup + "zoneinfo/Zulu",
                             "Already walked " + setup + "zoneinfo/posix",
                         }));
    EXPECT_TRUE(run.or_else.empty());
    std::vector<std::string> decrypted;
    for (const auto& [path, id] : run.decrypted_as)
        decrypted.push_back(path);
    EXPECT_EQ(decrypted,
              (std::vector<std::string>{setup + "f", setup + "lib/libc.so", setup + "zoneinfo/UTC",
                                        "/mnt/ramdisk/flash.bin"}));
    // The flash image without the verifier: its trailer is no ciphertext.
    EXPECT_EQ(calls.lengths[top / "flash.bin"], 16);
    EXPECT_EQ(calls.lengths[top / "setup/zoneinfo/UTC"], 48);
}

TEST(walk_model_from_disk, a_link_out_of_the_package_depends_on_the_device_files) {
    temp_dir top;
    make_root_file_system(top);
    decrypt_calls calls;
    const walk::predicted_run run = predicted(top, true, &calls);
    ASSERT_EQ(run.lines.size(), 5u);
    EXPECT_EQ(run.lines[0], "Outside the setup tree " + setup + "etc/localtime");
    EXPECT_EQ(run.or_else, (std::map<size_t, std::vector<std::string>>{
                               {0, {"Unable to stat file: " + setup + "etc/localtime"}}}));
    EXPECT_EQ(run.lines[1], "Already decrypted " + setup + "g");
}

// setup/d holds nine nested folders of 100 characters and the file x in the last: within 1023
// characters by its own path, past them through a link with a longer name than d's. Each case
// adds to that tree; the files some directory order leaves encrypted, with the link met first.
struct left_case {
    const char* name;
    std::function<void(const temp_dir& top, const std::string& ninth)> add;
    std::vector<std::string> left; // "FILE by LINK"
};

const std::string long_link(150, 'l');

const left_case left_cases[] = {
    {"a_link_with_a_long_name",
     [](const temp_dir& top, const std::string&) {
         ASSERT_EQ(symlink("d", (top / "setup/" + long_link).c_str()), 0);
     },
     {"x by setup/" + long_link}},
    {"a_link_with_a_name_as_short_as_the_directory_s",
     [](const temp_dir& top, const std::string&) {
         ASSERT_EQ(symlink("d", (top / "setup/e").c_str()), 0);
     },
     {}},
    // Decrypted by its other name whatever the order: the walk leaves no file of it encrypted.
    {"a_file_with_a_second_name_elsewhere",
     [](const temp_dir& top, const std::string& ninth) {
         ASSERT_EQ(symlink("d", (top / "setup/" + long_link).c_str()), 0);
         ASSERT_EQ(link((top / ninth + "/x").c_str(), (top / "setup/x").c_str()), 0);
     },
     {}},
    // A link to a directory above it is met once that directory is walked: never walked through.
    {"a_link_to_a_directory_above_it",
     [](const temp_dir& top, const std::string&) {
         ASSERT_EQ(symlink("..", (top / "setup/d/" + long_link).c_str()), 0);
     },
     {}},
};

void PrintTo(const left_case& c, std::ostream* os) {
    *os << c.name;
}

class walk_model_left_through_links : public testing::TestWithParam<left_case> {};

TEST_P(walk_model_left_through_links, names_each_file_and_the_link) {
    temp_dir top;
    std::string ninth = "setup/d";
    for (int i = 0; i < 9; ++i)
        ninth += "/" + std::string(100, 'a');
    ASSERT_EQ(test_support::run_command("mkdir -p " + test_support::shell_quote(top / ninth)), 0);
    write_file(top / ninth + "/x", std::string(16, 'x'));
    write_file(top / "flash.bin", std::string(24, 'f'));
    GetParam().add(top, ninth);
    if (HasFatalFailure())
        return;
    walk::tree t = walk::empty_staging_area();
    t.device_unknown = true;
    ASSERT_EQ(walk::read_tree_from_disk(top.path(), t, t.ramdisk, walk::directory_order::by_name),
              0);
    std::vector<std::string> left;
    for (const walk::left_through_link& file : walk::files_left_through_links(t))
        left.push_back((file.file == ninth + "/x" ? "x" : file.file) + " by " + file.link);
    EXPECT_EQ(left, GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(cases, walk_model_left_through_links, testing::ValuesIn(left_cases),
                         test_support::case_name());

// One entry of a staging area on disk, below /mnt/ramdisk.
struct disk_entry {
    char type;        // 'd' directory, 'f' file of size bytes, 'p' FIFO, 'l' link, 'h' hard link
    std::string path; // "setup/x"
    std::string text; // a link's text; the path a hard link is another name of
    long long size = 16;
};

disk_entry dir(const std::string& path) {
    return {'d', path, ""};
}
disk_entry file(const std::string& path, long long size = 16) {
    return {'f', path, "", size};
}
disk_entry fifo(const std::string& path) {
    return {'p', path, ""};
}
disk_entry symbolic(const std::string& path, const std::string& text) {
    return {'l', path, text};
}
disk_entry hard(const std::string& path, const std::string& other_name) {
    return {'h', path, other_name};
}

void make_entries(const temp_dir& top, const std::vector<disk_entry>& entries) {
    for (const disk_entry& e : entries) {
        const std::string path = top / e.path;
        if (e.type == 'd') {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << e.path;
        } else if (e.type == 'f') {
            // Sparse: a file of 2 GiB costs no disk.
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0) << e.path;
            EXPECT_EQ(ftruncate(fd, e.size), 0) << e.path;
            ASSERT_EQ(close(fd), 0);
        } else if (e.type == 'p') {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << e.path;
        } else if (e.type == 'l') {
            ASSERT_EQ(symlink(e.text.c_str(), path.c_str()), 0) << e.path;
        } else {
            ASSERT_EQ(link((top / e.text).c_str(), path.c_str()), 0) << e.path;
        }
    }
}

// A chain of links from setup/head through chain/ to setup/f: count links in all.
std::vector<disk_entry> link_chain(int count) {
    std::vector<disk_entry> entries = {dir("chain"), file("setup/f")};
    const auto link_name = [](int i) { return "chain/" + std::to_string(i); };
    entries.push_back(symbolic("setup/head", count == 1 ? "f" : "../" + link_name(2)));
    for (int i = 2; i <= count; ++i)
        entries.push_back(
            symbolic(link_name(i), i == count ? "../setup/f" : std::to_string(i + 1)));
    return entries;
}

// Below setup/, four directories of 200 characters: a name of n characters there makes a path
// of 823 + n characters on the device.
const std::string deep = "setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                         std::string(200, 'c') + "/" + std::string(200, 'd');

std::vector<disk_entry> deep_directories() {
    std::vector<disk_entry> entries;
    for (size_t slash = deep.find('/', 6); slash != std::string::npos;
         slash = deep.find('/', slash + 1))
        entries.push_back(dir(deep.substr(0, slash)));
    entries.push_back(dir(deep));
    return entries;
}

std::vector<disk_entry> joined(std::vector<disk_entry> a, const std::vector<disk_entry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string ramdisk = "/mnt/ramdisk/";

struct walk_case {
    const char* name;
    // Besides setup/, and a flash.bin of 24 bytes unless the case has its own.
    std::vector<disk_entry> entries;
    std::vector<std::string> lines; // what unseal prints, each path below /mnt/ramdisk
    // Each by the name it is decrypted by; then the 24 bytes' flash.bin.
    std::vector<std::string> decrypted;
    std::vector<std::string> link_reports; // "setup/x: REPORT", every link below setup/
};

void PrintTo(const walk_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<walk_case> walk_cases() {
    const std::string name_1023 = "f" + std::string(199, 'x');
    const std::string l1023 = deep + "/l" + std::string(199, 'x');
    const std::string l1024 = deep + "/l" + std::string(200, 'x');
    const std::string f1023 = deep + "/" + name_1023;
    const std::string f1024 = deep + "/f" + std::string(200, 'x');
    return {
        // A sibling of setup/ whose name starts with "setup" is no part of the setup tree.
        {"a_link_into_a_sibling_named_like_the_setup_tree",
         {dir("setup.old"), file("setup.old/x"), symbolic("setup/x", "../setup.old/x")},
         {"Outside the setup tree setup/x"},
         {},
         {"setup/x: Outside the setup tree"}},
        {"a_link_to_the_setup_tree_itself",
         {symbolic("setup/top", "../setup"), symbolic("setup/round", "../setup/f"),
          file("setup/f")},
         {"Already decrypted setup/round", "Already walked setup/top"},
         {"setup/f"},
         {"setup/round: Already decrypted", "setup/top: Already walked"}},
        // The kernel follows 40 links in one lookup, and fails the 41st with ELOOP.
        {"a_chain_of_40_links",
         link_chain(40),
         {"Already decrypted setup/head"},
         {"setup/f"},
         {"setup/head: Already decrypted"}},
        {"a_chain_of_41_links",
         link_chain(41),
         {"Unable to stat file: setup/head"},
         {"setup/f"},
         {"setup/head: Unable to stat file:"}},
        // The clear names are skipped whatever they are; a link there is looked up all the same.
        {"the_clear_names_are_never_decrypted_nor_walked",
         {file("setup/install"), fifo("setup/release-list"), dir("setup/sign.sf"),
          file("setup/sign.sf/inner"), symbolic("setup/manifest.mf", "install")},
         {},
         {},
         {}},
        {"a_clear_name_that_leads_nowhere",
         {symbolic("setup/manifest.mf", "missing")},
         {"Unable to stat file: setup/manifest.mf"},
         {},
         {"setup/manifest.mf: Unable to stat file:"}},
        // A clear file by its identity: a link to it, and a second name of it, are refused.
        {"other_names_of_a_clear_file",
         {file("setup/install"), symbolic("setup/link", "install"),
          hard("setup/second", "setup/install")},
         {"Link to a clear file setup/link", "Link to a clear file setup/second"},
         {},
         {"setup/link: Link to a clear file"}},
        // A clear name's directory is never walked, not even by a link.
        {"a_link_to_a_clear_name_that_is_a_directory",
         {dir("setup/sign.sf"), file("setup/sign.sf/inner"),
          symbolic("setup/signatures", "sign.sf")},
         {"Link to a clear file setup/signatures"},
         {},
         {"setup/signatures: Link to a clear file"}},
        // The flash image by its own name only: a link there is not followed.
        {"a_flash_image_that_is_a_link",
         {file("image.bin", 24), symbolic("flash.bin", "image.bin")},
         {"Link not followed flash.bin"},
         {},
         {}},
        // The walk joins paths of at most 1023 characters.
        {"paths_of_1023_and_1024_characters",
         joined(deep_directories(),
                {file(f1023), file(f1024), symbolic(l1023, name_1023), symbolic(l1024, name_1023)}),
         {"Path too long " + f1024, "Already decrypted " + l1023, "Path too long " + l1024},
         {f1023},
         {l1023 + ": Already decrypted", l1024 + ": Path too long"}},
        {"files_of_2_GiB_less_a_byte_and_of_2_GiB",
         {file("setup/big", 0x80000000LL), file("setup/largest", 0x7fffffffLL)},
         {"File too large setup/big"},
         {"setup/largest"},
         {}},
        {"an_empty_file_cannot_be_mapped",
         {file("setup/empty", 0)},
         {"Mmap file fail setup/empty (22:Invalid argument)"},
         {},
         {}},
    };
}

class walk_model_cases : public testing::TestWithParam<walk_case> {};

TEST_P(walk_model_cases, print_decrypt_and_report_each_link_as_unseal_does) {
    const walk_case& c = GetParam();
    temp_dir top;
    const bool own_flash_image =
        std::any_of(c.entries.begin(), c.entries.end(),
                    [](const disk_entry& e) { return e.path == "flash.bin"; });
    make_entries(top,
                 joined({dir("setup")},
                        own_flash_image ? c.entries : joined(c.entries, {file("flash.bin", 24)})));
    decrypt_calls calls;
    const walk::predicted_run run = predicted(top, false, &calls);
    std::vector<std::string> lines;
    for (std::string line : c.lines) {
        const size_t setup_path = line.find("setup/");
        lines.push_back(line.insert(
            setup_path != std::string::npos ? setup_path : line.find("flash.bin"), ramdisk));
    }
    EXPECT_EQ(run.lines, lines);
    std::vector<std::string> decrypted;
    for (const auto& [path, id] : run.decrypted_as)
        decrypted.push_back(path.substr(ramdisk.size()));
    std::vector<std::string> expected = c.decrypted;
    if (!own_flash_image)
        expected.push_back("flash.bin");
    EXPECT_EQ(decrypted, expected);

    walk::tree t = walk::empty_staging_area();
    ASSERT_EQ(walk::read_tree_from_disk(top.path(), t, t.ramdisk, walk::directory_order::by_name),
              0);
    std::vector<std::string> reports;
    for (const walk::link_report& r : walk::link_reports(t))
        reports.push_back(r.path + ": " + r.report);
    EXPECT_EQ(reports, c.link_reports);
}

INSTANTIATE_TEST_SUITE_P(cases, walk_model_cases, testing::ValuesIn(walk_cases()),
                         test_support::case_name());

// What the chains above are measured against: the kernel this runs on.
TEST(walk_model_from_disk, the_kernel_follows_40_links_in_a_lookup_and_no_more) {
    for (const int count : {40, 41}) {
        temp_dir top;
        make_entries(top, joined({dir("setup")}, link_chain(count)));
        struct stat st;
        const int looked_up = stat((top / "setup/head").c_str(), &st);
        EXPECT_EQ(looked_up == 0 ? 0 : errno, count == 40 ? 0 : ELOOP) << count;
    }
}

} // namespace
