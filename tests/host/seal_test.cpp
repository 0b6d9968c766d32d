// seal on trees the tests make: its output against the openssl command line, and its refusals.
#include "host/seal/scan.hpp"
#include "package/package.hpp"
#include "tests/support/case_name.hpp"
#include "tests/support/device_path.hpp"
#include "tests/support/seal_support.hpp"
#include "tests/support/text_lines.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

using namespace test_support;

namespace {
// Sizes in these tests are built from this so that the inputs sit exactly on, just under or just
// over a chunk boundary.
constexpr size_t chunk = sealed_file::chunk_size;

std::string quoted_paths(const std::string& a, const std::string& b) {
    return shell_quote(a) + " " + shell_quote(b);
}

// options goes in unquoted so that "--trailer 0123456789ABCDEF" splits into two arguments; an
// empty options string adds only a space.
std::string seal_args(const std::string& options, const std::string& src, const std::string& dest) {
    return "--tables " + shell_quote(build_tables()) + " " + options + " " +
           quoted_paths(src, dest);
}

// The smallest valid staging area, which each refusal case then spoils.
void write_minimal_area(const std::string& src) {
    write_tree_file(src, "flash.bin", "flash image");
    write_tree_file(src, "setup/check", "#!/bin/sh\n", 0755);
}

// Map keys come out sorted, so two trees give equal vectors only when they hold the same set of
// paths.
std::vector<std::string> paths_of(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> paths;
    for (const auto& entry : tree)
        paths.push_back(entry.first);
    return paths;
}

int count_lines(const std::string& text) {
    // Only newline characters are counted, so a final line without one does not count.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}
} // namespace

TEST(seal_output, every_file_matches_openssl_and_the_bookkeeping_files_stay_clear) {
    temp_dir dir;
    const std::string src = dir / "src";
    // The sizes 0, 1, 15, 16 and 17 straddle the 16-byte padding step, and the chunk sizes
    // straddle a chunk. install and manifest.mf one level below setup/ show that those names are
    // kept clear only directly under setup/.
    const std::map<std::string, std::string> encrypted = {
        {"setup/empty", ""},
        {"setup/one", random_bytes(1)},
        {"setup/fifteen", random_bytes(15)},
        {"setup/sixteen", random_bytes(16)},
        {"setup/seventeen", random_bytes(17)},
        {"setup/app/one_chunk", random_bytes(chunk)},
        {"setup/app/two_chunks_and_more", random_bytes(2 * chunk + 17)},
        {"setup/app/install", "not excluded one level down"},
        {"setup/app/manifest.mf", "nor this one"},
    };
    // These names directly under setup/ must arrive byte for byte as written.
    const std::map<std::string, std::string> clear = {
        {"setup/install", "#!/bin/sh\necho install\n"},
        {"setup/release-list", "release 2.0\n"},
        {"setup/sign.sf", random_bytes(40)},
        {"setup/manifest.mf", "Manifest-Version: 1.0\n"},
    };
    for (const auto& [relative, contents] : encrypted)
        write_tree_file(src, relative, contents);
    for (const auto& [relative, contents] : clear)
        write_tree_file(src, relative, contents);
    const std::string flash = random_bytes(1000);
    write_tree_file(src, "flash.bin", flash);

    const run_result run = run_seal(seal_args("", src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, ""); // not a terminal: no progress line
    for (const auto& [relative, contents] : encrypted)
        EXPECT_EQ(read_file(dir / "dest/" + relative), openssl_seal(contents)) << relative;
    for (const auto& [relative, contents] : clear)
        EXPECT_EQ(read_file(dir / "dest/" + relative), contents) << relative;
    // With no trailer option, flash.bin gets eight zero bytes after its ciphertext.
    EXPECT_EQ(read_file(dir / "dest/flash.bin"), openssl_seal(flash) + std::string(8, '\0'));
    // The same entries as the source, no more.
    EXPECT_EQ(paths_of(snapshot_tree(dir / "dest")), paths_of(snapshot_tree(src)));
}

TEST(seal_output, modes_of_files_and_directories_are_kept) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    write_tree_file(src, "setup/patch", "#!/bin/sh\n", 0750);
    write_tree_file(src, "setup/install", "#!/bin/sh\n", 0755);
    write_tree_file(src, "setup/secret", "x", 0400);
    write_tree_file(src, "setup/locked/inside", "y", 0600);
    // chmod comes after setup/locked/inside is written, because a 0555 directory would refuse the
    // new file.
    ASSERT_EQ(chmod((src + "/setup/locked").c_str(), 0555), 0);

    const run_result run = run_seal(seal_args("", src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* relative : {"setup/check", "setup/patch", "setup/install", "setup/secret",
                                 "setup/locked", "setup/locked/inside", "setup"})
        EXPECT_EQ(mode_of(dir / "dest/" + relative), mode_of(src + "/" + relative)) << relative;
    // The file under the read-only directory must still be sealed, not skipped.
    EXPECT_EQ(read_file(dir / "dest/setup/locked/inside"), openssl_seal("y"));
}

// options are extra seal arguments, and trailer is the exact bytes expected after the ciphertext
// of flash.bin.
struct trailer_case {
    const char* options;
    std::string trailer;
};

// Without this, a failure would print the case as raw bytes instead of its options.
void PrintTo(const trailer_case& c, std::ostream* os) {
    *os << '"' << c.options << '"';
}

class seal_trailer : public testing::TestWithParam<trailer_case> {};

TEST_P(seal_trailer, flash_image_is_encrypted_and_followed_by_its_trailer) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    // A chunk and five bytes make flash.bin fill one chunk and spill into a second, partial one.
    const std::string flash = random_bytes(chunk + 5);
    write_tree_file(src, "flash.bin", flash);
    const run_result run = run_seal(seal_args(GetParam().options, src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "dest/flash.bin"), openssl_seal(flash) + GetParam().trailer);
}

// The hex text 0123456789ABCDEF becomes the eight bytes 01 23 45 67 89 ab cd ef. The default is
// eight zero bytes, and --no-trailer adds none.
INSTANTIATE_TEST_SUITE_P(trailers, seal_trailer,
                         testing::Values(trailer_case{"", std::string(8, '\0')},
                                         trailer_case{
                                             "--trailer 0123456789ABCDEF",
                                             std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8)},
                                         trailer_case{"--no-trailer", ""}));

TEST(seal_links, links_inside_the_tree_stay_links_and_their_targets_are_sealed_once) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    write_tree_file(src, "setup/app/data", "linked data");
    write_tree_file(src, "setup/lib/real", "real library");
    // Both symlinks are relative and stay inside setup/: one to a file beside it, one through the
    // parent directory.
    ASSERT_EQ(symlink("app/data", (src + "/setup/alias").c_str()), 0);
    ASSERT_EQ(symlink("../lib/real", (src + "/setup/app/lib").c_str()), 0);
    // setup/hard is a second name for setup/app/data, sharing its inode in the source.
    ASSERT_EQ(link((src + "/setup/app/data").c_str(), (src + "/setup/hard").c_str()), 0);

    const run_result run = run_seal(seal_args("", src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto sealed = snapshot_tree(dir / "dest");
    EXPECT_EQ(sealed.at("setup/alias"), "link app/data");
    EXPECT_EQ(sealed.at("setup/app/lib"), "link ../lib/real");
    EXPECT_EQ(read_file(dir / "dest/setup/app/data"), openssl_seal("linked data"));
    EXPECT_EQ(read_file(dir / "dest/setup/lib/real"), openssl_seal("real library"));
    // A hard link becomes a file of its own, which unseal decrypts on its own.
    EXPECT_EQ(read_file(dir / "dest/setup/hard"), openssl_seal("linked data"));
    struct stat st;
    ASSERT_EQ(stat((dir / "dest/setup/hard").c_str(), &st), 0);
    // A link count of 1 shows the copy shares no inode with setup/app/data in DEST.
    EXPECT_EQ(st.st_nlink, 1u);
}

// Each case adds a link setup/x (and what it needs) to a minimal staging area: seal keeps it as
// it is and says what unseal will report of it, the same when the sealed tree is verified.
struct kept_link_case {
    const char* name;
    // The link's target text, exactly as symlink receives it and as the note shows it, except for
    // the newline case.
    std::string text;
    const char* file; // written (relative to src) before the link, if given
    std::string note; // after "DEST/LINK -> TEXT: "
    const char* link = "setup/x";
};

// Shared notes for targets that resolve outside setup/, or into setup/check, on the device.
const std::string out_or_missing = "unseal will report \"Outside the setup tree\", or \"Unable to "
                                   "stat file:\" where the device has no such file";
const std::string decrypted_with_check = "unseal will report \"Already decrypted\" for this name "
                                         "or for setup/check, whichever of the two it meets second";

// In link_to_the_directory_above_it, setup/app/x points to .. and so to setup/ itself. Its fifth
// value overrides the default link path.
const kept_link_case kept_link_cases[] = {
    {"absolute_link_out_of_the_package", "/etc/passwd", nullptr, out_or_missing},
    {"absolute_link_into_the_setup_tree", "/mnt/ramdisk/setup/check", nullptr,
     decrypted_with_check},
    {"relative_link_out_of_the_package", "../../outside", nullptr, out_or_missing},
    {"link_climbing_out_and_back_in", "../../ramdisk/setup/check", nullptr, decrypted_with_check},
    {"link_to_the_flash_image", "../flash.bin", nullptr,
     "unseal will report \"Outside the setup tree\""},
    {"link_to_the_null_device", "/dev/null", nullptr,
     "unseal will report \"Outside the setup tree\""},
    {"link_to_a_directory", "app", "setup/app/file",
     "unseal will report \"Already walked\" for this name or for setup/app, whichever of the two "
     "it meets second"},
    {"link_to_the_setup_tree_itself", ".", nullptr, "unseal will report \"Already walked\""},
    {"link_to_the_directory_above_it", "..", "setup/app/file",
     "unseal will report \"Already walked\"", "setup/app/x"},
    {"link_to_a_directory_beside_it", "../lib", "setup/lib/file",
     "unseal will report \"Already walked\" for this name or for setup/lib, whichever of the two "
     "it meets second",
     "setup/app/x"},
    {"dangling_link", "gone", nullptr, "unseal will report \"Unable to stat file:\""},
    {"link_to_itself", "x", nullptr, "unseal will report \"Unable to stat file:\""},
    {"link_through_a_file", "check/../b", "setup/b", "unseal will report \"Unable to stat file:\""},
    {"link_to_a_file_shipped_in_clear", "install", "setup/install",
     "unseal will report \"Link to a clear file\""},
    {"name_with_control_characters", "a\nb", "setup/a\nb",
     "unseal will report \"Already decrypted\" for this name or for setup/a\\nb, whichever of the "
     "two it meets second"},
};

void PrintTo(const kept_link_case& c, std::ostream* os) {
    *os << c.name;
}

class seal_keeps_links : public testing::TestWithParam<kept_link_case> {};

TEST_P(seal_keeps_links, as_they_are_with_a_note_of_what_unseal_will_report) {
    const kept_link_case& c = GetParam();
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    // The file's own relative path serves as its contents.
    if (c.file != nullptr)
        write_tree_file(src, c.file, c.file);
    // A link under setup/app needs that directory to exist before symlink can create it.
    if (std::string(c.link) == "setup/app/x")
        write_tree_file(src, "setup/app/file", "app");
    ASSERT_EQ(symlink(c.text.c_str(), (src + "/" + c.link).c_str()), 0);
    // The leading slash lets the path follow dest directly, and substr(1) gives back the key that
    // snapshot_tree uses.
    const std::string link = std::string("/") + c.link;
    const std::string dest = dir / "dest";

    const run_result run = run_seal(seal_args("", src, dest));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> out = stream_lines(run.out);
    // One summary line, then the single note for the single link.
    ASSERT_EQ(out.size(), 2u) << run.out;
    // rfind with a start position of 0 tests whether the first line begins with DEST and a colon.
    EXPECT_EQ(out[0].rfind(dest + ": ", 0), 0u) << run.out;
    std::string shown_text = c.text;
    // The note must escape a newline in the target as backslash n rather than break the line.
    if (shown_text == "a\nb")
        shown_text = "a\\nb";
    EXPECT_EQ(out[1], dest + link + " -> " + shown_text + ": " + c.note);
    EXPECT_EQ(snapshot_tree(dest).at(link.substr(1)), "link " + c.text);

    // --verify reads the sealed tree and must print the same note as the sealing run.
    const run_result verified =
        run_seal("--verify --tables " + shell_quote(build_tables()) + " " + shell_quote(dest));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const std::vector<std::string> verify_out = stream_lines(verified.out);
    ASSERT_EQ(verify_out.size(), 2u) << verified.out;
    EXPECT_EQ(verify_out[1], out[1]);
}

INSTANTIATE_TEST_SUITE_P(cases, seal_keeps_links, testing::ValuesIn(kept_link_cases), case_name());

// Past 20 notes, the rest are counted by what unseal will report.
TEST(seal_keeps_links, past_twenty_notes_a_count_for_each_report) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    // The suffixes 100 to 121 all have three digits, so name order matches number order and a119
    // is the twentieth note.
    for (int i = 0; i < 22; ++i)
        ASSERT_EQ(symlink("gone", (src + "/setup/a" + std::to_string(100 + i)).c_str()), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(symlink(".", (src + "/setup/b" + std::to_string(i)).c_str()), 0);
    const std::string dest = dir / "dest";
    const run_result run = run_seal(seal_args("", src, dest));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> out = stream_lines(run.out);
    // 23 lines: the summary, 20 notes, and one count line for each of the two reports.
    ASSERT_EQ(out.size(), 23u) << run.out;
    EXPECT_EQ(out[20], dest + "/setup/a119 -> gone: unseal will report \"Unable to stat file:\"");
    EXPECT_EQ(out[21], dest + ": 3 more links that unseal will report \"Already walked\"");
    EXPECT_EQ(out[22], dest + ": 2 more links that unseal will report \"Unable to stat file:\"");
}

// A link setup/LINK to setup/d, which holds nine nested folders of 100 characters: their own
// paths stay within 1023 characters, but where unseal meets the link first it walks them through
// it. Through a long name the ninth folder's path passes 1023 characters, "Path too long", and
// the files in it are never decrypted: seal names each with the link, and so does --verify. The
// first folder's file is decrypted through the link whatever the order, and never named.
struct deep_link_case {
    const char* name;
    // 150 characters push a path through the link past 1023 characters, and 40 do not.
    size_t link_bytes; // the length of the link's name
    int deep_files;    // in the ninth folder: f00, f01, ...
    int named;         // the files named
    int more;          // the files counted on a last line
};

const deep_link_case deep_link_cases[] = {
    {"a_file_past_1023_characters_through_the_link", 150, 1, 1, 0},
    {"a_name_short_enough", 40, 1, 0, 0},
    {"past_twenty_files_a_count", 150, 22, 20, 2},
};

void PrintTo(const deep_link_case& c, std::ostream* os) {
    *os << c.name;
}

class seal_notes_deep_links : public testing::TestWithParam<deep_link_case> {};

TEST_P(seal_notes_deep_links, naming_each_file_left_encrypted_and_the_link) {
    const deep_link_case& c = GetParam();
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    // The ninth folder's path is 7 + 9 × 101 = 916 characters, and its files f00 and up add 4, for
    // 920. The link's name replaces "setup/d" on a path through it. With 150 letters, "setup/"
    // plus the name is 156 characters instead of 7, giving 1069 before the ramdisk prefix. With
    // 40, it gives 959.
    const std::string folder(100, 'a');
    std::string ninth = "setup/d";
    for (int i = 0; i < 9; ++i)
        ninth += "/" + folder;
    // The first folder's own path is only 114 characters, so through either link it stays far
    // below 1023.
    write_tree_file(src, "setup/d/" + folder + "/first", "first");
    std::vector<std::string> files;
    for (int i = 0; i < c.deep_files; ++i) {
        // Zero-padding to two digits keeps name order equal to index order, so files[0..named) are
        // the first ones seal names.
        files.push_back(ninth + (i < 10 ? "/f0" : "/f") + std::to_string(i));
        write_tree_file(src, files.back(), "deep");
    }
    // The deepest file's own path on the device must stay within this bound, so only the path
    // through the link can pass 1023.
    ASSERT_LE(std::string(staging::ramdisk).size() + 1 + files.back().size(), 933u);
    const std::string link = "setup/" + std::string(c.link_bytes, 'l');
    ASSERT_EQ(symlink("d", (src + "/" + link).c_str()), 0);
    const std::string dest = dir / "dest";

    const run_result run = run_seal(seal_args("", src, dest));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected = {
        dest + "/" + link +
        " -> d: unseal will report \"Already walked\" for this name or for setup/d, whichever of "
        "the two it meets second"};
    // Each named file gets one line naming it and the link.
    for (int i = 0; i < c.named; ++i)
        expected.push_back(dest + "/" + files[i] + ": unseal leaves it encrypted where it meets " +
                           dest + "/" + link +
                           " first: through that link the path passes 1023 characters, \"Path "
                           "too long\"");
    if (c.more != 0)
        expected.push_back(dest + ": " + std::to_string(c.more) +
                           " more files that unseal leaves encrypted where it meets a link first");
    std::vector<std::string> out = stream_lines(run.out);
    ASSERT_FALSE(out.empty());
    // Only the lines after the summary are compared, since the summary holds sizes and the key
    // fingerprint.
    out.erase(out.begin()); // the summary
    EXPECT_EQ(out, expected) << run.out;

    const run_result verified =
        run_seal("--verify --tables " + shell_quote(build_tables()) + " " + shell_quote(dest));
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    std::vector<std::string> verify_out = stream_lines(verified.out);
    ASSERT_FALSE(verify_out.empty());
    // --verify must produce the same notes as sealing, in the same order.
    verify_out.erase(verify_out.begin());
    EXPECT_EQ(verify_out, expected) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(cases, seal_notes_deep_links, testing::ValuesIn(deep_link_cases),
                         case_name());

// --strict-links keeps no link to a directory, so none that unseal could walk a tree through.
TEST(seal_notes_deep_links, strictly_the_link_is_refused) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    std::string ninth = "setup/d";
    for (int i = 0; i < 9; ++i)
        ninth += "/" + std::string(100, 'a');
    // The same deep tree as the notes cases, but --strict-links refuses the link itself before any
    // note is made.
    write_tree_file(src, ninth + "/f00", "deep");
    const std::string link = src + "/setup/" + std::string(150, 'l');
    ASSERT_EQ(symlink("d", link.c_str()), 0);
    const run_result run = run_seal(seal_args("--strict-links", src, dir / "dest"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "seal: " + link + ": symbolic link to a directory, not to a regular file: d\n");
    // The refusal leaves no DEST.
    EXPECT_EQ(access((dir / "dest").c_str(), F_OK), -1);
}

// --strict-links: only links to sealed files of setup/, as unseal reports them, and their notes.
TEST(seal_keeps_links, strictly_only_links_to_sealed_files) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    // A link to setup/check is allowed under --strict-links and still gets its note.
    ASSERT_EQ(symlink("check", (src + "/setup/x").c_str()), 0);
    const run_result run = run_seal(seal_args("--strict-links", src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(stream_lines(run.out).back(), dir / "dest/setup/x -> check: " + decrypted_with_check);
    ASSERT_EQ(symlink(".", (src + "/setup/y").c_str()), 0);
    // A fresh DEST name, since the first run already filled dest.
    const run_result refused = run_seal(seal_args("--strict-links", src, dir / "strict"));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "seal: " + src + "/setup/y: symbolic link leaving the setup tree: .\n");
}

// Each case spoils a minimal staging area (src) or the destination (dest) in one way.
struct refusal_case {
    const char* name;
    std::function<void(const std::string& src, const std::string& dest)> spoil;
    const char* options;
    // Matched as a substring of the single error line, so the message can omit the path prefix.
    const char* message;              // a part of the one line on standard error
    const char* destination = "dest"; // DEST, below the test's directory
};

void make_link(const std::string& target, const std::string& path) {
    if (symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("symlink failed: " + path);
}

// Spoils src with a link setup/x to target, after writing a file (relative to src) if given.
std::function<void(const std::string&, const std::string&)> link_x_to(const char* target,
                                                                      const char* file = nullptr) {
    // The pointers are captured by value; the case table passes only string literals, which
    // outlive the lambda.
    return [=](const std::string& src, const std::string&) {
        if (file != nullptr)
            write_tree_file(src, file, file);
        make_link(target, src + "/setup/x");
    };
}

const refusal_case refusal_cases[] = {
    {"absolute_link", link_x_to("/etc/passwd"), "--strict-links", "absolute target"},
    {"absolute_link_into_the_tree",
     [](const std::string& src, const std::string&) {
         // An absolute target into the tree is refused for being absolute, not for where it leads.
         make_link(src + "/setup/check", src + "/setup/x");
     },
     "--strict-links", "absolute target"},
    {"relative_link_out_of_the_tree", link_x_to("../../outside", "../outside"), "--strict-links",
     "leaving the setup tree"},
    {"link_to_the_flash_image", link_x_to("../flash.bin"), "--strict-links",
     "leaving the setup tree"},
    {"link_climbing_above_the_top_and_back", link_x_to("../../src/setup/check"), "--strict-links",
     "leaving the setup tree"},
    {"link_to_a_directory", link_x_to("app", "setup/app/file"), "--strict-links",
     "symbolic link to a directory"},
    {"dangling_link", link_x_to("gone"), "--strict-links", "symbolic link to nothing"},
    {"link_to_a_link",
     [](const std::string& src, const std::string&) {
         make_link("check", src + "/setup/y");
         make_link("y", src + "/setup/x");
     },
     "--strict-links", "symbolic link to a symbolic link"},
    {"link_to_a_file_shipped_in_clear", link_x_to("install", "setup/install"), "--strict-links",
     "shipped in clear"},
    {"link_through_a_file", link_x_to("check/../b", "setup/b"), "--strict-links",
     "does not lead where its text says"},
    {"flash_image_is_a_link",
     [](const std::string& src, const std::string&) {
         ASSERT_EQ(unlink((src + "/flash.bin").c_str()), 0);
         make_link("setup/check", src + "/flash.bin");
     },
     "", "a symbolic link, not a regular file"},
    {"setup_is_a_link",
     [](const std::string& src, const std::string&) {
         // setup/ is moved beside src and linked back, so setup/ resolves to a real directory but
         // is a link.
         ASSERT_EQ(rename((src + "/setup").c_str(), (src + "/../elsewhere").c_str()), 0);
         make_link("../elsewhere", src + "/setup");
     },
     "", "missing or not a directory"},
    {"excluded_name_is_a_directory",
     [](const std::string& src, const std::string&) {
         write_tree_file(src, "setup/install/inside", "i");
     },
     "", "must be a regular file"},
    {"fifo",
     [](const std::string& src, const std::string&) {
         ASSERT_EQ(mkfifo((src + "/setup/fifo").c_str(), 0644), 0);
     },
     "", "a FIFO"},
    {"socket",
     [](const std::string& src, const std::string&) { bind_socket(src + "/setup/socket"); }, "",
     "a socket"},
    {"device_node",
     [](const std::string& src, const std::string&) {
         if (mknod((src + "/setup/null").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
             GTEST_SKIP() << "mknod: " << strerror(errno) << " (needs root)";
     },
     "", "a device node"},
    {"file_of_two_gib",
     [](const std::string& src, const std::string&) {
         write_tree_file(src, "setup/big", "");
         // 1 << 31 is 2147483648, exactly 2 GiB, made sparse by truncate.
         ASSERT_EQ(truncate((src + "/setup/big").c_str(), 1LL << 31), 0);
     },
     "", "2 GiB or more on the device"},
    {"file_of_two_gib_once_sealed",
     [](const std::string& src, const std::string&) {
         // 2147483632 plaintext bytes are a multiple of 16, so padding adds a full block:
         // 2147483648, then 8 trailer bytes.
         ASSERT_EQ(truncate((src + "/flash.bin").c_str(), (1LL << 31) - 16), 0);
     },
     "", "2 GiB or more on the device"},
    // flash.bin fills 2 GiB of pages once sealed; setup/check and setup/ take one each more.
    {"package_past_the_ram_disk_once_sealed",
     [](const std::string& src, const std::string&) {
         // 2147483616 bytes seal to 2147483632 plus an 8-byte trailer. With 16 for setup/check,
         // that gives the 2147483656 in the message. Each file stays under 2 GiB, but the package
         // does not fit.
         ASSERT_EQ(truncate((src + "/flash.bin").c_str(), (1LL << 31) - 32), 0);
     },
     "",
     ": once sealed, its files (2147483656 bytes) take 2147487744 bytes of the device's RAM disk "
     "in whole 4 KiB pages, more than its 2147483648 bytes (2 GiB)"},
    // seal writes a second name of a file as a copy: two files of 1.2 GiB on the device.
    {"file_of_1_2_gib_with_a_second_name",
     [](const std::string& src, const std::string&) {
         write_tree_file(src, "setup/big", "");
         // 1288490188 bytes seal to 1288490192, twice over because of the second name. Adding 24
         // for flash.bin and 16 for setup/check gives 2576980424.
         ASSERT_EQ(truncate((src + "/setup/big").c_str(), 1288490188), 0);
         ASSERT_EQ(link((src + "/setup/big").c_str(), (src + "/setup/big-2").c_str()), 0);
     },
     "", ": once sealed, its files (2576980424 bytes) take 2576990208 bytes"},
    {"path_of_1024_characters_on_the_device",
     [](const std::string& src, const std::string&) {
         // One character past longest_joined_path, which the limits test shows is still accepted.
         write_tree_file(src, device_path(longest_joined_path + 1), "deep");
     },
     "", "longer than 1023 characters on the device"},
    {"something_else_at_the_top",
     [](const std::string& src, const std::string&) { write_file(src + "/flash.pkg", "pkg"); }, "",
     "not part of a staging area"},
    {"no_flash_image",
     [](const std::string& src, const std::string&) {
         ASSERT_EQ(unlink((src + "/flash.bin").c_str()), 0);
     },
     "", "flash.bin: cannot stat"},
    {"no_setup_tree",
     [](const std::string& src, const std::string&) {
         ASSERT_EQ(run_command("rm -r " + shell_quote(src + "/setup")), 0);
     },
     "", "missing or not a directory"},
    {"destination_not_empty",
     [](const std::string&, const std::string& dest) { write_tree_file(dest, "left-over", "old"); },
     "", "exists and is not empty"},
    {"destination_is_a_file",
     [](const std::string&, const std::string& dest) { write_file(dest, "a file"); }, "",
     "exists and is not a directory"},
    {"destination_inside_the_source", nullptr, "", "lies inside the source"},
    {"destination_a_dangling_link",
     [](const std::string&, const std::string& dest) { make_link("nowhere", dest); }, "",
     "dest: a symbolic link to nothing"},
    {"destination_a_dangling_link_given_with_a_slash",
     [](const std::string& src, const std::string&) { make_link("nowhere", src + "/../dest"); }, "",
     "dest: a symbolic link to nothing", "dest/"},
    {"destination_a_link_to_a_dangling_link",
     [](const std::string&, const std::string& dest) {
         make_link("nowhere", dest + "-hop");
         make_link("dest-hop", dest);
     },
     "", "dest: a symbolic link to nothing"},
    {"destination_a_link_to_a_file",
     [](const std::string&, const std::string& dest) {
         write_file(dest + "-file", "a file");
         make_link("dest-file", dest);
     },
     "", "dest: exists and is not a directory"},
    {"destination_a_link_to_a_directory_not_empty",
     [](const std::string&, const std::string& dest) {
         write_tree_file(dest + "-dir", "left-over", "old");
         make_link("dest-dir", dest);
     },
     "", "dest: exists and is not empty"},
    {"destination_a_loop_of_links",
     [](const std::string&, const std::string& dest) { make_link("dest", dest); }, "",
     "dest: cannot stat: Too many levels of symbolic links"},
    {"destination_in_a_missing_directory", [](const std::string&, const std::string&) {}, "",
     "missing: cannot resolve the parent directory: No such file or directory", "missing/dest"},
    {"destination_in_a_dangling_link",
     [](const std::string& src, const std::string&) { make_link("nowhere", src + "/../gone"); }, "",
     "gone: cannot resolve the parent directory: No such file or directory", "gone/dest"},
    {"destination_in_a_file",
     [](const std::string& src, const std::string&) { write_file(src + "/../plain", "a file"); },
     "", "plain: not a directory, so ", "plain/dest"},
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class seal_refuses : public testing::TestWithParam<refusal_case> {};

TEST_P(seal_refuses, with_one_line_and_nothing_written) {
    temp_dir dir;
    const std::string src = dir / "src";
    // destination is relative to the test directory, so cases can put DEST under a missing or
    // non-directory parent.
    std::string dest = dir / GetParam().destination;
    write_minimal_area(src);
    if (GetParam().spoil)
        GetParam().spoil(src, dest);
    else
        dest = src + "/setup/sealed";
    // A fatal failure or skip inside spoil only ends the lambda, so the test body must return
    // here.
    if (IsSkipped() || HasFatalFailure())
        return;
    // A snapshot of the whole test directory catches anything seal writes, in src, DEST or beside
    // them.
    const auto before = snapshot_tree(dir.path());

    const run_result run = run_seal(seal_args(GetParam().options, src, dest));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_lines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_TRUE(same_tree(snapshot_tree(dir.path()), before));
}

INSTANTIATE_TEST_SUITE_P(cases, seal_refuses, testing::ValuesIn(refusal_cases), case_name());

// A link to an empty directory is that directory, as a trailing slash would make it: the tree is
// sealed into it, and the link stays a link.
TEST(seal_destination, a_link_to_an_empty_directory_is_sealed_into) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    ASSERT_EQ(mkdir((dir / "made").c_str(), 0755), 0);
    make_link("made", dir / "dest");
    const run_result run = run_seal(seal_args("", src, dir / "dest"));
    EXPECT_EQ(run.status, 0) << run.err;
    // The files land in made itself.
    EXPECT_EQ(paths_of(regular_files(dir / "made")),
              (std::vector<std::string>{"flash.bin", "setup/check"}));
    struct stat st;
    ASSERT_EQ(lstat((dir / "dest").c_str(), &st), 0);
    // lstat confirms that dest is still the link and was not replaced by a directory.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(seal_refuses, malformed_tables_naming_the_line) {
    temp_dir dir;
    write_minimal_area(dir / "src");
    write_file(dir / "bad.tables", "key 0: 1 2\nkey 0: 3\n");
    const run_result run = run_seal("--tables " + shell_quote(dir / "bad.tables") + " " +
                                    quoted_paths(dir / "src", dir / "dest"));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("bad.tables:2:"), std::string::npos) << run.err;
    EXPECT_EQ(access((dir / "dest").c_str(), F_OK), -1);
}

// The limits at their edges, on sparse files, through the scan alone: nothing is sealed.
TEST(seal_limits, largest_file_and_longest_path_the_device_takes) {
    // Each call pads to the next 16 bytes, always adding at least one byte: 0 and 15 give 16, and
    // 16 gives 32. The second argument adds an 8-byte trailer, so 17 gives 32 + 8 = 40.
    EXPECT_EQ(sealed_file::sealed_size(0, false), 16);
    EXPECT_EQ(sealed_file::sealed_size(15, false), 16);
    EXPECT_EQ(sealed_file::sealed_size(16, false), 32);
    EXPECT_EQ(sealed_file::sealed_size(17, true), 40);
    // largest_file rounded down to a multiple of 16, less one. The two checks below pin that one
    // byte more crosses largest_file.
    const long long largest_plaintext = sealed_file::largest_file / 16 * 16 - 1;
    EXPECT_LE(sealed_file::sealed_size(largest_plaintext, true), sealed_file::largest_file);
    EXPECT_GT(sealed_file::sealed_size(largest_plaintext + 1, false), sealed_file::largest_file);

    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    const std::string deepest = device_path(longest_joined_path);
    write_tree_file(src, deepest, "deep");
    std::vector<tree_entry> entries;
    ASSERT_EQ(scan_staging_area(src, scan_options{false, true, false}, &entries), 0);
    bool found = false;
    for (const tree_entry& entry : entries)
        found = found || entry.relative == deepest;
    EXPECT_TRUE(found);

    // A file past the limit is refused for its own size, whatever else the tree holds.
    write_tree_file(src, "setup/big", "");
    ASSERT_EQ(truncate((src + "/setup/big").c_str(), largest_plaintext + 1), 0);
    // standard_error_of returns whatever the call writes to standard error, so the message can be
    // compared exactly.
    const std::string err = standard_error_of([&] {
        EXPECT_EQ(scan_staging_area(src, scan_options{false, true, false}, &entries), -1);
    });
    EXPECT_EQ(err, "seal: " + src +
                       "/setup/big: 2 GiB or more on the device, which unseal "
                       "refuses\n");
}

// The whole package must fit the device's 2 GiB RAM disk, which counts whole 4 KiB pages: here
// flash.bin's, setup/check's and setup/'s. The largest flash.bin that fits, and a byte more.
TEST(seal_limits, largest_package_the_ram_disk_takes) {
    // 2048 << 20 is 2147483648 bytes.
    constexpr long long ram_disk = 2048LL << 20;
    // 2147479535 bytes pad to 2147479536, plus 8 trailer bytes makes 2147479544, which is 4096 + 8
    // below the RAM disk.
    constexpr long long largest_flash = 2147479535; // sealed with the trailer: 2 GiB less a page
    ASSERT_EQ(sealed_file::sealed_size(largest_flash, true), ram_disk - 4096 - 8);
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    std::vector<tree_entry> entries;
    ASSERT_EQ(truncate((src + "/flash.bin").c_str(), largest_flash), 0);
    EXPECT_EQ(scan_staging_area(src, scan_options{false, true, false}, &entries), 0);
    ASSERT_EQ(truncate((src + "/flash.bin").c_str(), largest_flash + 1), 0);
    std::string err = standard_error_of([&] {
        EXPECT_EQ(scan_staging_area(src, scan_options{false, true, false}, &entries), -1);
    });
    // One byte more seals to 2147479552 + 8, and with setup/check's 16 that makes 2147479576
    // bytes. In pages this comes to one page over 2 GiB.
    EXPECT_EQ(err, "seal: " + src +
                       ": once sealed, its files (2147479576 bytes) take 2147487744 bytes of the "
                       "device's RAM disk in whole 4 KiB pages, more than its 2147483648 bytes "
                       "(2 GiB)\n");
    // A sealed tree (--verify) is taken as it stands: 2 GiB of pages with its padding in.
    ASSERT_EQ(truncate((src + "/flash.bin").c_str(), ram_disk - 4096), 0);
    // Taken as it stands, flash.bin at 2 GiB less a page is measured unpadded; a byte more makes
    // the pages exceed 2 GiB.
    EXPECT_EQ(scan_staging_area(src, scan_options{true, true, false}, &entries), 0);
    ASSERT_EQ(truncate((src + "/flash.bin").c_str(), ram_disk - 4095), 0);
    err = standard_error_of([&] {
        EXPECT_EQ(scan_staging_area(src, scan_options{true, true, false}, &entries), -1);
    });
    // The 2147479553 bytes of flash.bin plus the 10 unsealed bytes of setup/check.
    EXPECT_NE(err.find(": its files (2147479563 bytes) take 2147487744 bytes"), std::string::npos)
        << err;
}

namespace {
// A pseudo-terminal, columns wide: the side the test reads and the side seal writes to.
struct terminal_pair {
    int terminal = -1;
    int seal_side = -1;
};

// 0, or -1 with the cause in errno where the system gives no pseudo-terminal (a build chroot
// without /dev/pts).
int open_terminal(int columns, terminal_pair* pair) {
    // The row count is fixed, and only the width varies between tests.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    return openpty(&pair->terminal, &pair->seal_side, nullptr, nullptr, &size) == 0 ? 0 : -1;
}

// Runs seal with its standard output and error on the terminal pair, which it closes; what the
// terminal received.
std::string run_seal_on_terminal(const std::vector<std::string>& arguments, terminal_pair pair,
                                 int* status) {
    // pair is taken by value, so these plain copies are the descriptors this function closes.
    const int terminal = pair.terminal;
    const int seal_side = pair.seal_side;
    const std::string tool = seal_tool();
    // execv takes non-const char pointers; the strings live until exec replaces the child.
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Both output streams go to the pseudo-terminal, so seal sees a terminal on each.
        dup2(seal_side, STDOUT_FILENO);
        dup2(seal_side, STDERR_FILENO);
        close(terminal);
        close(seal_side);
        execv(tool.c_str(), argv.data());
        // _exit leaves the child without running the parent's exit handlers if exec fails; 127
        // then surfaces as the status.
        _exit(127);
    }
    // The parent's copy of the seal side must close, or reads would never end after seal exits.
    close(seal_side);
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = read(terminal, buffer, sizeof buffer)) > 0) // EIO once seal has exited
        received.append(buffer, static_cast<size_t>(got));
    close(terminal);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return received;
}

// The texts drawn between carriage returns.
std::vector<std::string> drawn_texts(const std::string& line) {
    std::vector<std::string> texts;
    size_t start = 0;
    for (size_t end; (end = line.find('\r', start)) != std::string::npos; start = end + 1)
        texts.push_back(line.substr(start, end - start));
    texts.push_back(line.substr(start));
    return texts;
}
} // namespace

TEST(seal_progress, on_a_terminal_a_line_redrawn_in_place_then_cleared_before_the_summary) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    write_tree_file(src, "setup/big", random_bytes(2 * chunk));
    ASSERT_EQ(symlink("big", (src + "/setup/alias").c_str()), 0);
    terminal_pair pair;
    if (open_terminal(80, &pair) != 0)
        GTEST_SKIP() << "no pseudo-terminal to run seal on: openpty: " << std::strerror(errno);
    int status = -1;
    const std::string shown =
        run_seal_on_terminal({"--tables", build_tables(), src, dir / "dest"}, pair, &status);
    ASSERT_EQ(status, 0) << shown;
    // Three files (the link is none), from nothing to all of them.
    EXPECT_NE(shown.find("\rseal: 0% 0.0/2.0 MiB, 0/3 files"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rseal: 100% 2.0/2.0 MiB, 3/3 files"), std::string::npos) << shown;
    // Cleared with spaces, then the summary alone on the line (the terminal turns \n into \r\n).
    const size_t summary = shown.find(dir / "dest: 3 files sealed");
    ASSERT_NE(summary, std::string::npos) << shown;
    // Everything before the summary. The summary follows a carriage return, so the last text is
    // empty, and the one before it is the blanking of the line drawn before that.
    const std::vector<std::string> texts = drawn_texts(shown.substr(0, summary));
    ASSERT_GE(texts.size(), 3u) << shown;
    EXPECT_EQ(texts.back(), "");
    EXPECT_EQ(texts[texts.size() - 2], std::string(texts[texts.size() - 3].size(), ' '))
        << "not cleared: " << shown;
    // The summary, then the note on the link.
    EXPECT_EQ(count_lines(shown), 2) << shown;
    // The output ends with the terminal's \r\n after the link note.
    EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n");
}

TEST(seal_progress, fits_a_narrow_terminal) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    write_tree_file(src, "setup/big", random_bytes(2 * chunk));
    terminal_pair pair;
    if (open_terminal(30, &pair) != 0)
        GTEST_SKIP() << "no pseudo-terminal to run seal on: openpty: " << std::strerror(errno);
    int status = -1;
    const std::string shown =
        run_seal_on_terminal({"--tables", build_tables(), src, dir / "dest"}, pair, &status);
    ASSERT_EQ(status, 0) << shown;
    const std::vector<std::string> texts =
        drawn_texts(shown.substr(0, shown.find(dir / "dest: 3 files sealed")));
    ASSERT_GT(texts.size(), 2u) << shown;
    for (const std::string& text : texts)
        EXPECT_LT(text.size(), 30u) << "\"" << text << "\" in " << shown;
    // At this width the line ends after the megabytes, with no file count.
    EXPECT_NE(shown.find("\rseal: 100% 2.0/2.0 MiB\r"), std::string::npos) << shown;
}

// Without a terminal, nothing is drawn; the summary is one line on standard output.
TEST(seal_summary, one_line_of_files_bytes_and_the_keys_fingerprint) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_tree_file(src, "flash.bin", std::string(100, 'f'));
    write_tree_file(src, "setup/check", std::string(20, 'c'));
    write_tree_file(src, "setup/install", std::string(7, 'i'));
    ASSERT_EQ(symlink("check", (src + "/setup/alias").c_str()), 0);
    const run_result run = run_seal(seal_args("", src, dir / "dest"));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string fingerprint = tables_fingerprint(build_tables());
    // 112 + 8 for flash.bin, 32 for check, 7 for install.
    EXPECT_EQ(run.out, dir / "dest" +
                           ": 2 files sealed, 1 copied clear, 159 bytes (0.0 MiB); SHA-256 of key "
                           "and IV: " +
                           fingerprint + "\n" + dir / "dest" +
                           "/setup/alias -> check: unseal will report \"Already decrypted\" for "
                           "this name or for setup/check, whichever of the two it meets second\n");
}

TEST(seal_summary, names_with_control_characters_are_escaped) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    ASSERT_EQ(mkfifo((src + "/setup/a\nb\tc").c_str(), 0644), 0);
    const run_result refused = run_seal(seal_args("", src, dir / "dest"));
    EXPECT_EQ(refused.status, 1);
    // Newline and tab in the name are printed as backslash escapes, on a single line.
    EXPECT_EQ(refused.err, "seal: " + src + "/setup/a\\nb\\tc: a FIFO, not a regular file\n");
    ASSERT_EQ(unlink((src + "/setup/a\nb\tc").c_str()), 0);
    // A byte 0x01 in DEST is shown as the octal escape \001.
    const run_result sealed = run_seal(seal_args("", src, dir / "de\x01st"));
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(sealed.out.rfind(dir / "de\\001st: 2 files sealed", 0), 0u) << sealed.out;
}

// A write that fails halfway (here: past the file-size limit, EFBIG) leaves no sealed tree.
TEST(seal_write_failure, removes_what_was_written) {
    // Run once without and once with an existing DEST, which must be left as it was: absent or
    // empty.
    for (const bool destination_exists : {false, true}) {
        temp_dir dir;
        const std::string src = dir / "src";
        write_minimal_area(src);
        write_tree_file(src, "setup/a/small", "written first");
        write_tree_file(src, "setup/b/large", random_bytes(2 * chunk));
        write_tree_file(src, "setup/c/never", "never reached");
        if (destination_exists) {
            ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
        }
        const auto before = snapshot_tree(dir.path());
        // The ignored SIGXFSZ stays ignored across exec, so the write fails with EFBIG instead.
        const std::string limited = "sh -c " +
                                    shell_quote("trap '' XFSZ; ulimit -f 1024; exec " +
                                                shell_quote(seal_tool()) + " \"$@\"") +
                                    " seal " + seal_args("", src, dir / "dest") + " 2> " +
                                    shell_quote(dir / "err");
        EXPECT_EQ(run_command(limited), 1);
        const std::string err = read_file(dir / "err");
        EXPECT_EQ(count_lines(err), 1) << err;
        EXPECT_NE(err.find("setup/b/large: cannot write: File too large"), std::string::npos)
            << err;
        (void)unlink((dir / "err").c_str());
        EXPECT_TRUE(same_tree(snapshot_tree(dir.path()), before)) << destination_exists;
    }
}

// One run lists every problem of the tree, in name order, then their count; past the limit they
// are counted only.
TEST(seal_refuses, every_problem_of_the_tree_in_one_run) {
    temp_dir dir;
    const std::string src = dir / "src";
    write_minimal_area(src);
    write_file(src + "/flash.pkg", "pkg");
    make_link("/etc/passwd", src + "/setup/absolute");
    ASSERT_EQ(mkfifo((src + "/setup/fifo").c_str(), 0644), 0);
    const auto before = snapshot_tree(dir.path());
    const run_result run = run_seal(seal_args("--strict-links", src, dir / "dest"));
    EXPECT_EQ(run.status, 1);
    // The problems come in name order, flash.pkg before setup/, with their count last.
    EXPECT_EQ(run.err,
              "seal: " + src +
                  "/flash.pkg: not part of a staging area, which holds only flash.bin and setup/\n"
                  "seal: " +
                  src +
                  "/setup/absolute: symbolic link with an absolute target, outside the tree on "
                  "the device: /etc/passwd\n"
                  "seal: " +
                  src + "/setup/fifo: a FIFO, not a regular file\nseal: " + src + ": 3 problems\n");
    EXPECT_TRUE(same_tree(snapshot_tree(dir.path()), before));

    // 30 more FIFOs make 33 problems: 20 lines are shown, and the count line makes 21.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(mkfifo((src + "/setup/fifo" + std::to_string(i)).c_str(), 0644), 0);
    const run_result many = run_seal(seal_args("--strict-links", src, dir / "dest"));
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(count_lines(many.err), 21) << many.err;
    EXPECT_NE(many.err.find("seal: " + src + ": 33 problems, the first 20 shown\n"),
              std::string::npos)
        << many.err;
}
