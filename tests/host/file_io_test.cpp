// The shared read and listing loops: whole reads at an offset, reads to the end in pieces, a
// directory's names, and what each gives on a failure.
#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {
using test_support::random_bytes;
using test_support::standard_error_of;
using test_support::temp_dir;
using test_support::write_file;

// The helper opens path read-only. It uses EXPECT rather than ASSERT because ASSERT cannot be used
// in a function that returns a value, so a failed open is marked and the descriptor is still
// returned.
owned_fd open_for_reading(const std::string& path) {
    owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return fd;
}

// Each test gets a fresh temporary directory, and every message carries the program name seal.
class file_io : public testing::Test {
  protected:
    void SetUp() override { set_report_program("seal"); }
    std::string path(const std::string& name) const { return dir_ / name; }
    temp_dir dir_;
};

// Larger than one read's worth of any buffer below, and not a whole number of them.
const std::string contents = random_bytes((3 << 20) + 517);

TEST_F(file_io, read_all_at_gives_the_bytes_at_the_offset) {
    write_file(path("file"), contents);
    const owned_fd fd = open_for_reading(path("file"));
    // The offsets are the start, one byte in, a page in, and the last 16 bytes. Each read asks for
    // everything from the offset to the end of the file.
    for (const size_t offset : {size_t{0}, size_t{1}, size_t{4096}, contents.size() - 16}) {
        std::string got(contents.size() - offset, '\0');
        ASSERT_EQ(read_all_at(fd.get(), static_cast<off_t>(offset), &got[0], got.size()), 0)
            << offset;
        EXPECT_TRUE(got == contents.substr(offset)) << offset;
    }
    // The descriptor's own position is not moved.
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 0);
}

TEST_F(file_io, read_all_at_fails_with_eio_where_the_file_ends_first) {
    write_file(path("file"), "0123456789");
    const owned_fd fd = open_for_reading(path("file"));
    char bytes[16];
    // The file holds 10 bytes. 0+11 and 8+3 each run one byte past the end, 10+1 starts at the
    // end, and 64+1 starts past it; each comes up short and gives EIO.
    for (const auto& [offset, length] :
         {std::pair<off_t, size_t>{0, 11}, {8, 3}, {10, 1}, {64, 1}}) {
        // errno is cleared first so that the EIO seen comes from this call.
        errno = 0;
        EXPECT_EQ(read_all_at(fd.get(), offset, bytes, length), -1) << offset << "+" << length;
        EXPECT_EQ(errno, EIO) << offset << "+" << length;
    }
    // Up to the last byte is whole; nothing asked is nothing read, wherever it is.
    EXPECT_EQ(read_all_at(fd.get(), 6, bytes, 4), 0);
    EXPECT_EQ(std::string(bytes, 4), "6789");
    EXPECT_EQ(read_all_at(fd.get(), 64, bytes, 0), 0);
}

// A pipe has no offset to read at, so its read end gives ESPIPE, while descriptor -1 gives EBADF.
TEST_F(file_io, read_all_at_gives_the_cause_of_a_failed_read) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const owned_fd read_end(pipe_ends[0]);
    const owned_fd write_end(pipe_ends[1]);
    char byte;
    errno = 0;
    EXPECT_EQ(read_all_at(read_end.get(), 0, &byte, 1), -1);
    EXPECT_EQ(errno, ESPIPE);
    EXPECT_EQ(read_all_at(-1, 0, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    // Said to no one: the caller says what the failure means.
    EXPECT_EQ(standard_error_of([&] { (void)read_all_at(read_end.get(), 0, &byte, 1); }), "");
}

// Reads path to its end through a buffer of size bytes: the pieces take was handed.
std::vector<std::string> pieces_of(int fd, const std::string& path, size_t size, int* status) {
    // take must be handed pieces of this very buffer, not copies, as the check inside the lambda
    // requires.
    std::vector<unsigned char> buffer(size);
    std::vector<std::string> pieces;
    *status = read_to_end(fd, path, buffer.data(), buffer.size(),
                          [&](const unsigned char* bytes, size_t length) {
                              EXPECT_EQ(bytes, buffer.data());
                              pieces.emplace_back(reinterpret_cast<const char*>(bytes), length);
                              // Returning 0 lets the reading go on.
                              return 0;
                          });
    return pieces;
}

TEST_F(file_io, read_to_end_hands_over_the_whole_file_in_pieces_of_the_buffer) {
    write_file(path("file"), contents);
    const size_t size = 1 << 20;
    const owned_fd fd = open_for_reading(path("file"));
    int status = -1;
    const std::vector<std::string> pieces = pieces_of(fd.get(), path("file"), size, &status);
    EXPECT_EQ(status, 0);
    // The file is 3 × 1048576 + 517 bytes, so a 1048576-byte buffer gives three full pieces and
    // one of 517: four in all.
    ASSERT_EQ(pieces.size(), 4u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_LE(piece.size(), size);
        joined += piece;
    }
    EXPECT_TRUE(joined == contents) << joined.size() << " of " << contents.size() << " bytes";
}

TEST_F(file_io, read_to_end_starts_where_the_descriptor_stands_and_an_empty_rest_is_no_piece) {
    write_file(path("file"), "0123456789");
    const owned_fd fd = open_for_reading(path("file"));
    // Starting from offset 4 of ten bytes with a four-byte buffer gives 4567, then 89.
    ASSERT_EQ(lseek(fd.get(), 4, SEEK_SET), 4);
    int status = -1;
    EXPECT_EQ(pieces_of(fd.get(), path("file"), 4, &status),
              (std::vector<std::string>{"4567", "89"}));
    EXPECT_EQ(status, 0);
    // At the end, and for an empty file, take is never called.
    EXPECT_TRUE(pieces_of(fd.get(), path("file"), 4, &status).empty());
    EXPECT_EQ(status, 0);
    write_file(path("empty"), "");
    const owned_fd empty = open_for_reading(path("empty"));
    EXPECT_TRUE(pieces_of(empty.get(), path("empty"), 4, &status).empty());
    EXPECT_EQ(status, 0);
}

TEST_F(file_io, read_to_end_reports_a_failed_read_once_with_the_path_and_cause) {
    // A directory opens read-only but fails at its first read with EISDIR.
    const owned_fd fd = open_for_reading(dir_.path());
    int status = 0;
    // There is one message, with the path handed in and the cause, and the status is -1.
    EXPECT_EQ(standard_error_of([&] { (void)pieces_of(fd.get(), dir_.path(), 4, &status); }),
              "seal: " + dir_.path() + ": cannot read: Is a directory\n");
    EXPECT_EQ(status, -1);
}

TEST_F(file_io, read_to_end_stops_when_take_fails_or_the_work_is_interrupted_and_adds_nothing) {
    write_file(path("file"), "0123456789");
    unsigned char buffer[4];
    int taken = 0;
    // This take refuses every piece: it counts its calls and returns -1.
    const auto refuse = [&](const unsigned char*, size_t) {
        ++taken;
        return -1;
    };
    const owned_fd fd = open_for_reading(path("file"));
    int status = 0;
    // A refusal stops the loop after the first piece. Nothing is said, because take's failure is
    // take's to report.
    EXPECT_EQ(standard_error_of([&] {
                  status = read_to_end(fd.get(), path("file"), buffer, sizeof buffer, refuse);
              }),
              "");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(taken, 1);

    // Asked after the read, before its bytes are handed over.
    taken = 0;
    const owned_fd again = open_for_reading(path("file"));
    EXPECT_EQ(standard_error_of([&] {
                  // The last argument is asked whether the work is interrupted. Answering true
                  // ends the call with -1 and no message, and take is never called.
                  status = read_to_end(
                      again.get(), path("file"), buffer, sizeof buffer,
                      [&](const unsigned char*, size_t) { return ++taken, 0; },
                      [] { return true; });
              }),
              "");
    EXPECT_EQ(status, -1);
    EXPECT_EQ(taken, 0);
    // Not interrupted: read to the end.
    const owned_fd third = open_for_reading(path("file"));
    EXPECT_EQ(read_to_end(
                  third.get(), path("file"), buffer, sizeof buffer,
                  [&](const unsigned char*, size_t) { return ++taken, 0; }, [] { return false; }),
              0);
    // Ten bytes through a four-byte buffer come as 4, 4 and 2, so take runs three times.
    EXPECT_EQ(taken, 3);
}

TEST_F(file_io, directory_names_leave_out_the_dots_and_keep_what_was_there) {
    // The names include ones that start with dots but are neither . nor .., and one with a space;
    // all must be listed, and the subdirectory too.
    ASSERT_EQ(mkdir(path("listed").c_str(), 0755), 0);
    for (const char* name : {"a", ".hidden", "..dots", "...", "b c"})
        write_file(path("listed/") + name, "");
    ASSERT_EQ(mkdir(path("listed/sub").c_str(), 0755), 0);
    const std::vector<std::string> expected = {"...", "..dots", ".hidden", "a", "b c", "sub"};

    // The vector starts with one entry because names are appended to it, and kept must stay first.
    std::vector<std::string> from_path = {"kept"};
    ASSERT_EQ(list_directory_names(path("listed"), &from_path), 0);
    EXPECT_EQ(from_path.front(), "kept");
    from_path.erase(from_path.begin());
    // Directory order is not fixed, so both lists are sorted before they are compared.
    std::sort(from_path.begin(), from_path.end());
    EXPECT_EQ(from_path, expected);

    // The same names come through a stream opened here, which stream keeps owning.
    owned_dir_stream stream(opendir(path("listed").c_str()));
    ASSERT_TRUE(stream);
    std::vector<std::string> from_stream;
    ASSERT_EQ(read_directory_names(stream.get(), &from_stream), 0);
    std::sort(from_stream.begin(), from_stream.end());
    EXPECT_EQ(from_stream, expected);

    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    std::vector<std::string> none;
    // An empty directory gives 0 and no names, since . and .. are left out.
    EXPECT_EQ(list_directory_names(path("empty"), &none), 0);
    EXPECT_TRUE(none.empty());
}

TEST_F(file_io, a_directory_that_cannot_be_listed_is_reported_with_the_path_and_cause) {
    write_file(path("file"), "");
    std::vector<std::string> names;
    // A missing path and a regular file each fail with -1 and one message naming its cause, and
    // names gets nothing.
    EXPECT_EQ(
        standard_error_of([&] { EXPECT_EQ(list_directory_names(path("missing"), &names), -1); }),
        "seal: " + path("missing") + ": cannot open the directory: No such file or directory\n");
    EXPECT_EQ(standard_error_of([&] { EXPECT_EQ(list_directory_names(path("file"), &names), -1); }),
              "seal: " + path("file") + ": cannot open the directory: Not a directory\n");
    EXPECT_TRUE(names.empty());
}

TEST_F(file_io, a_stream_that_fails_to_read_gives_the_cause) {
    // The stream's descriptor made a regular file's: the next read of names fails.
    write_file(path("file"), "");
    owned_dir_stream stream(opendir(dir_.path().c_str()));
    ASSERT_TRUE(stream);
    const owned_fd file = open_for_reading(path("file"));
    // dup2 puts the regular file in place of the descriptor the directory stream reads from.
    ASSERT_EQ(dup2(file.get(), dirfd(stream.get())), dirfd(stream.get()));
    std::vector<std::string> names;
    errno = 0;
    EXPECT_EQ(read_directory_names(stream.get(), &names), -1);
    // The cause is left in errno: ENOTDIR, for names read from a regular file.
    EXPECT_EQ(errno, ENOTDIR);
}
TEST_F(file_io, a_whole_file_is_appended_to_the_text_and_a_missing_one_is_absent_when_allowed) {
    write_file(path("file"), contents);
    std::string text = "before";
    // The file's bytes are appended to the text, not put in its place; no present flag is passed
    // here.
    EXPECT_EQ(read_whole_file(path("file"), &text), 0);
    EXPECT_EQ(text, "before" + contents);
    bool present = false;
    std::string empty;
    write_file(path("empty"), "");
    // An empty file counts as present, and nothing is added to the text.
    EXPECT_EQ(read_whole_file(path("empty"), &empty, &present), 0);
    EXPECT_TRUE(present);
    // With present passed, a missing file is not an error: the call gives 0, sets present to
    // false, and leaves the text unchanged.
    EXPECT_EQ(read_whole_file(path("missing"), &empty, &present), 0);
    EXPECT_FALSE(present);
    EXPECT_EQ(empty, "");
}

TEST_F(file_io, a_whole_file_that_cannot_be_read_is_reported_with_the_path_and_cause) {
    std::string text;
    bool present = true;
    // Without present, a missing file is an error and is reported with its cause.
    EXPECT_EQ(standard_error_of([&] { EXPECT_EQ(read_whole_file(path("missing"), &text), -1); }),
              "seal: " + path("missing") + ": cannot open: No such file or directory\n");
    // Only a file that is not there counts as absent; one that cannot be read fails.
    EXPECT_EQ(
        standard_error_of([&] { EXPECT_EQ(read_whole_file(dir_.path(), &text, &present), -1); }),
        "seal: " + dir_.path() + ": cannot read: Is a directory\n");
    // On this failure present is left as it was, not set to false.
    EXPECT_TRUE(present);
}
} // namespace
