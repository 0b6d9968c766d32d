/*
 * Tells a root file system's form from its content. A directory is found by stat; a file is found
 * by the magic of a compressed stream, a tar, a newc cpio, a squashfs or an ext superblock. A
 * compressed file is run through its decompressor, and the decompressed first bytes decide what it
 * holds, so only a tar under any of four compressors, or a cpio under gzip, passes. The forms
 * table maps each rootfs_source to its printed word, its disk form and its decompressor, read
 * through words_of.
 */
#include "rootfs_form.hpp"

#include "rootfs_tool.hpp"

#include "host/common/file_io.hpp"
#include "host/common/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Enough for a tar header's magic (offset 257) and an ext superblock's (offset 1080).
constexpr size_t head_length = 1084;

// One row per source: the word printed as rootfs_source, the disk form the guest gets, and the
// decompressor, null when uncompressed.
struct form_words {
    rootfs_source source;
    const char* word;
    const char* disk_form;
    const char* decompressor;
};

const form_words forms[] = {
    {rootfs_source::directory, "directory", "tar", nullptr},
    {rootfs_source::tar, "tar", "tar", nullptr},
    {rootfs_source::tar_gzip, "tar.gz", "tar", "gzip"},
    {rootfs_source::tar_bzip2, "tar.bz2", "tar", "bzip2"},
    {rootfs_source::tar_xz, "tar.xz", "tar", "xz"},
    {rootfs_source::tar_zstd, "tar.zst", "tar", "zstd"},
    {rootfs_source::cpio, "cpio", "cpio", nullptr},
    {rootfs_source::cpio_gzip, "cpio.gz", "cpio", "gzip"},
    {rootfs_source::squashfs, "squashfs", "squashfs", nullptr},
    {rootfs_source::ext, "ext", "ext", nullptr},
};

// A source missing from forms falls back to the first row, the directory's.
const form_words& words_of(rootfs_source source) {
    for (const form_words& f : forms)
        if (f.source == source)
            return f;
    return forms[0];
}

// False when head is too short to hold the magic at that offset, so a short file never matches a
// magic it cannot contain.
bool starts_with(const std::string& head, size_t at, const char* magic, size_t length) {
    return head.size() >= at + length && std::memcmp(head.data() + at, magic, length) == 0;
}

bool is_tar(const std::string& head) {
    return starts_with(head, 257, "ustar", 5);
}

// Both newc magics count alike.
bool is_newc(const std::string& head) {
    return starts_with(head, 0, "070701", 6) || starts_with(head, 0, "070702", 6);
}

// The first bytes the decompressor gives of path. The tool is killed once they are read.
int decompressed_head(const char* decompressor, const std::string& path, std::string* head) {
    // Only 512 bytes are read, enough for the tar magic at offset 257 and the cpio magic at 0.
    running_tool tool;
    if (start_tool({decompressor, "-dc", operand_path(path)}, &tool) != 0 ||
        read_up_to(tool.output.get(), path, 512, head) != 0)
        return -1;
    // No output may mean the decompressor failed, so its exit is checked first and that failure
    // reported; only a clean exit with no bytes reports an empty file.
    if (!head->empty())
        return 0;
    return finish_tool(&tool, path) != 0
               ? -1
               : report_failure(path, std::string("empty once decompressed with ") + decompressor);
}

// A compressed archive: which archive it holds.
int compressed_source(const char* decompressor, const std::string& path, rootfs_source* source) {
    std::string head;
    if (decompressed_head(decompressor, path, &head) != 0)
        return -1;
    const std::string tool = decompressor;
    if (is_tar(head)) {
        *source = tool == "gzip"    ? rootfs_source::tar_gzip
                  : tool == "bzip2" ? rootfs_source::tar_bzip2
                  : tool == "xz"    ? rootfs_source::tar_xz
                                    : rootfs_source::tar_zstd;
        return 0;
    }
    // cpio_gzip is the only compressed cpio in forms, so other compressors are turned away with
    // advice.
    if (is_newc(head) && tool == "gzip") {
        *source = rootfs_source::cpio_gzip;
        return 0;
    }
    if (is_newc(head))
        return report_failure(path, "a cpio archive compressed with " + tool +
                                        ": give it plain or compressed with gzip");
    return report_failure(path, "compressed with " + tool +
                                    ", but what it holds is neither a tar nor a newc cpio archive");
}
} // namespace

const char* rootfs_source_word(rootfs_source source) {
    return words_of(source).word;
}

const char* rootfs_disk_form(rootfs_source source) {
    return words_of(source).disk_form;
}

const char* rootfs_decompressor(rootfs_source source) {
    return words_of(source).decompressor;
}

// stat follows a symbolic link, so a link to a directory or an image is judged by what it points
// at.
int find_rootfs_source(const std::string& path, rootfs_source* source) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return report_errno(path, "cannot read the root file system", errno);
    if (S_ISDIR(status.st_mode)) {
        *source = rootfs_source::directory;
        return 0;
    }
    if (!S_ISREG(status.st_mode))
        return report_failure(path, "neither a directory nor an image file");
    // O_CLOEXEC keeps this descriptor out of the decompressor started while it is still open.
    owned_fd fd(open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    std::string head;
    if (read_up_to(fd.get(), path, head_length, &head) != 0)
        return -1;
    // Compression magics are tested first; what the stream holds is then found from its
    // decompressed bytes.
    if (starts_with(head, 0, "\x1f\x8b", 2))
        return compressed_source("gzip", path, source);
    if (starts_with(head, 0, "BZh", 3))
        return compressed_source("bzip2", path, source);
    if (starts_with(head, 0,
                    "\xfd"
                    "7zXZ\0",
                    6))
        return compressed_source("xz", path, source);
    if (starts_with(head, 0, "\x28\xb5\x2f\xfd", 4))
        return compressed_source("zstd", path, source);
    if (is_tar(head))
        *source = rootfs_source::tar;
    else if (is_newc(head))
        *source = rootfs_source::cpio;
    else if (starts_with(head, 0, "hsqs", 4))
        *source = rootfs_source::squashfs;
    else if (starts_with(head, 1080, "\x53\xef", 2))
        *source = rootfs_source::ext;
    else if (starts_with(head, 0, "070707", 6) || starts_with(head, 0, "\xc7\x71", 2))
        return report_failure(path, "a cpio archive of an old format: give it in the newc "
                                    "format (cpio -H newc)");
    else
        return report_failure(path, "not a root file system the preflight reads: a directory, "
                                    "a tar archive (plain, gzip, bzip2, xz, zstd), a newc cpio "
                                    "archive (plain, gzip), a squashfs or an ext2/3/4 image");
    return 0;
}
