// The walk model fed from a real tree on disk: what lstat and readlink give becomes the lines
// unseal will print and the files it decrypts, by name and once each.
#include "host/walk/tree_from_disk.hpp"
#include "host/walk/walk_model.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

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
                         [](const testing::TestParamInfo<left_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
