// seal, then the real unseal in its sandbox: the staging area comes back byte for byte.
#include "tests/support/device_path.hpp"
#include "tests/support/sandbox_case.hpp"
#include "tests/support/seal_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

using test_support::run_seal;
using test_support::snapshot_tree;
using test_support::write_tree_file;

namespace e2e {
namespace {

// A plaintext staging area with what a package holds, and what seal must get right.
void write_plaintext_area(const std::string& src) {
    write_tree_file(src, "flash.bin", random_bytes(2 * chunk + 3));
    write_tree_file(src, "setup/check", "#!/bin/sh\nexit 0\n", 0755);
    write_tree_file(src, "setup/patch", "#!/bin/sh\nexit 0\n", 0750);
    write_tree_file(src, "setup/install", "#!/bin/sh\necho shipped in clear\n", 0755);
    write_tree_file(src, "setup/release-list", "release 2.0\n");
    write_tree_file(src, "setup/sign.sf", random_bytes(64));
    write_tree_file(src, "setup/manifest.mf", "Manifest-Version: 1.0\n");
    write_tree_file(src, "setup/app/install", "decrypted like any other file one level down\n");
    write_tree_file(src, "setup/app/empty", "");
    write_tree_file(src, "setup/app/fifteen", random_bytes(15));
    write_tree_file(src, "setup/app/sixteen", random_bytes(16));
    write_tree_file(src, "setup/app/seventeen", random_bytes(17));
    write_tree_file(src, "setup/app/lib/engine.bin", random_bytes(chunk + 17), 0600);
    write_tree_file(src, "setup/.hidden", "a name that begins with a dot\n");
    // The longest path unseal joins.
    write_tree_file(src, test_support::device_path(test_support::longest_joined_path),
                    "at unseal's limit\n");
    // A link and its target: unseal decrypts the target once, whichever it meets first.
    if (symlink("app/lib/engine.bin", (src + "/setup/engine").c_str()) != 0 ||
        link((src + "/setup/app/sixteen").c_str(), (src + "/setup/app/copy").c_str()) != 0)
        throw std::runtime_error("cannot make the links");
}

// The staging area as unseal left it, against the plaintext; the top's own mode is the tmpfs's.
::testing::AssertionResult same_staging_area(const std::string& actual_top,
                                             const std::string& expected_top) {
    auto actual = snapshot_tree(actual_top);
    auto expected = snapshot_tree(expected_top);
    actual.erase("");
    expected.erase("");
    return test_support::same_tree(actual, expected);
}

struct round_trip_case {
    const char* name;
    const char* seal_options;
    bool verifier; // /usr/bin/verify_pkg on the device: then flash.bin carries no trailer
};

class seal_round_trip : public sandbox_table_test<round_trip_case> {};

TEST_P(seal_round_trip, unseal_gives_back_the_plaintext_staging_area) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_plaintext_area(src);
    sandbox_case c;
    if (GetParam().verifier)
        c.with_verifier();
    const test_support::run_result sealed = run_seal(
        "--tables " + shell_quote(test_support::build_tables()) + " " + GetParam().seal_options +
        " " + shell_quote(src) + " " + shell_quote(c.staging_area()));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    ASSERT_NE(read_file(c.staging_area() + "/flash.bin"), read_file(src + "/flash.bin"));

    const sandbox_run r = c.run({"-d"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_staging_area(r.out_dir + "/ramdisk", src));
}

INSTANTIATE_TEST_SUITE_P(trailers, seal_round_trip,
                         ::testing::Values(round_trip_case{"trailer_without_verifier",
                                                           "--trailer 5452414952455221", false},
                                           round_trip_case{"no_trailer_with_verifier",
                                                           "--no-trailer", true}),
                         case_name());

// What a root file system holds besides files: merged-/usr links, absolute links out of the
// package, a link to the directory above it, links to nothing and out to the flash image.
void add_root_file_system_links(const std::string& src) {
    write_tree_file(src, "setup/usr/bin/busybox", random_bytes(100), 0755);
    write_tree_file(src, "setup/usr/lib/libc.so.6", random_bytes(chunk + 1));
    write_tree_file(src, "setup/usr/share/zoneinfo/Etc/UTC", random_bytes(40));
    write_tree_file(src, "setup/etc/hostname", "device\n");
    const std::pair<const char*, const char*> links[] = {
        {"usr/bin", "setup/bin"},
        {"usr/lib", "setup/lib"},
        {"busybox", "setup/usr/bin/sh"},
        {"/usr/share/zoneinfo/Etc/UTC", "setup/etc/localtime"},
        {"/run", "setup/var-run"},
        {".", "setup/usr/share/zoneinfo/posix"},
        {"../../../flash.bin", "setup/usr/share/flash"},
        {"missing", "setup/etc/dangling"},
    };
    for (const auto& [text, path] : links)
        if (symlink(text, (src + "/" + path).c_str()) != 0)
            throw std::runtime_error(std::string("cannot make the link ") + path);
}

// Each note of seal names a line of unseal: the link's report for the link, or for the other
// name the note gives; "REPORT /mnt/ramdisk/PATH" as unseal prints it.
std::vector<std::string> lines_a_note_allows(const std::string& note, const std::string& top) {
    const size_t arrow = note.find(" -> ");
    const size_t report_at = note.find("will report \"");
    if (note.rfind(top + "/", 0) != 0 || arrow == std::string::npos ||
        report_at == std::string::npos)
        return {};
    const std::string link = note.substr(top.size() + 1, arrow - top.size() - 1);
    const size_t report_end = note.find('"', report_at + 13);
    const std::string report = note.substr(report_at + 13, report_end - report_at - 13);
    std::vector<std::string> allowed = {report + " /mnt/ramdisk/" + link};
    const size_t other = note.find(" for this name or for ");
    if (other != std::string::npos) {
        const size_t start = other + 22;
        allowed.push_back(report + " /mnt/ramdisk/" +
                          note.substr(start, note.find(", whichever", start) - start));
    }
    if (note.find("\"Unable to stat file:\" where the device") != std::string::npos)
        allowed.push_back("Unable to stat file: /mnt/ramdisk/" + link);
    return allowed;
}

class seal_round_trip_links : public sandbox_test {};

TEST_F(seal_round_trip_links, a_root_file_system_comes_back_with_every_link_as_it_was) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_plaintext_area(src);
    add_root_file_system_links(src);
    sandbox_case c;
    const test_support::run_result sealed =
        run_seal("--tables " + shell_quote(test_support::build_tables()) + " " + shell_quote(src) +
                 " " + shell_quote(c.staging_area()));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    const std::vector<std::string> out = stream_lines(sealed.out);
    const std::vector<std::string> notes(out.begin() + 1, out.end());
    // Every link unseal reports: the engine's, and the eight above.
    EXPECT_EQ(notes.size(), 9u) << sealed.out;

    const sandbox_run r = c.run({"-d"});

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_staging_area(r.out_dir + "/ramdisk", src));
    // unseal prints a line for each note, and no other; a path through bin or lib is the same
    // as through usr/bin or usr/lib, whichever name the walk took.
    std::vector<std::string> printed = stream_lines(r.out);
    for (std::string& line : printed)
        for (const char* alias : {"/mnt/ramdisk/setup/bin/", "/mnt/ramdisk/setup/lib/"}) {
            const size_t at = line.find(alias);
            if (at != std::string::npos)
                line.replace(at, std::strlen(alias),
                             std::string("/mnt/ramdisk/setup/usr/") + (alias + 19));
        }
    EXPECT_EQ(printed.size(), notes.size()) << r.out;
    for (const std::string& note : notes) {
        const std::vector<std::string> allowed = lines_a_note_allows(note, c.staging_area());
        const auto found = std::find_if(printed.begin(), printed.end(), [&](const auto& line) {
            return std::find(allowed.begin(), allowed.end(), line) != allowed.end();
        });
        EXPECT_NE(found, printed.end()) << note << "\nunseal printed:\n" << r.out;
    }
}

} // namespace
} // namespace e2e
