// Decrypts one file in place through a shared mapping, 1 MiB of ciphertext per update call.
#include "decrypt_file.hpp"
#include "common/cipher.hpp"
#include "common/owned_resources.hpp"
#include "decrypt.hpp"
#include "package/package.hpp"
#include "reports.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace sealed_file;

unsigned char* run_key = nullptr;
unsigned char* run_iv = nullptr;

namespace {
// The library writes every output here, never into the mapping: with padding on it holds the
// last block back, so one update may return its chunk plus one block.
unsigned char bounce_buffer[chunk_size + cipher_block];

// Refusals between fstat and mmap; each leaves the file unwritten.
int refuse_unsuitable_file(const char* path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        report_path(report::not_a_regular_file, path);
        return -1;
    }
    if (st.st_size > largest_file) {
        report_path(report::file_too_large, path);
        return -1;
    }
    if (was_decrypted(st)) {
        report_path(report::already_decrypted, path);
        return -1;
    }
    return 0;
}

bool is_flash_image(const char* path) {
    return std::strcmp(path, staging::flash_image) == 0;
}

// The flash image is an entry of the package: as a link it could lead the rewrite anywhere.
bool is_linked_flash_image(const char* path) {
    struct stat st;
    return is_flash_image(path) && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Opening a device node may already act on the device (a watchdog starts its countdown, a
// terminal becomes the controlling one), so what is neither a file nor a directory is refused
// unopened; a directory goes on to fail its opening.
bool is_special_file(const struct stat& st) {
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Refusals made on the path alone, before anything is opened. What cannot be looked up here is
// left to the opening, which reports it.
[[nodiscard]] int refuse_before_opening(const char* path) {
    if (is_linked_flash_image(path)) {
        report_path(report::link_not_followed, path);
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    if (is_special_file(st)) {
        report_path(report::not_a_regular_file, path);
        return -1;
    }
    if (is_clear_file(st)) {
        report_path(report::link_to_a_clear_file, path);
        return -1;
    }
    return 0;
}

// Under the trailer rule the flash image's last 8 bytes are no ciphertext.
int ciphertext_length(const char* path, int size) {
    if (ends_in_trailer(path))
        return size - flash_trailer;
    return size;
}

// Finished pages leave the mapping (the file keeps them), so memory does not grow with the file.
void release_finished_pages(unsigned char* data, int write_offset, int* released) {
    const int page_size = static_cast<int>(sysconf(_SC_PAGESIZE));
    const int finished = write_offset - write_offset % page_size;
    if (finished > *released) {
        (void)madvise(data + *released, static_cast<size_t>(finished - *released), MADV_DONTNEED);
        *released = finished;
    }
}

// The write offset trails the read offset: with padding on, the library never returns more
// than it has consumed, so only ciphertext already read is overwritten.
[[nodiscard]] int decrypt_chunks(EVP_CIPHER_CTX* ctx, unsigned char* data, int length,
                                 int* plaintext_length) {
    int read_offset = 0;
    int write_offset = 0;
    int released = 0;
    int produced = 0;
    do {
        release_finished_pages(data, write_offset, &released);
        int n = length - read_offset;
        if (n >= chunk_size)
            n = chunk_size;
        if (EVP_DecryptUpdate(ctx, bounce_buffer, &produced, data + read_offset, n) != 1)
            return -1;
        read_offset += n;
        std::memcpy(data + write_offset, bounce_buffer, static_cast<size_t>(produced));
        write_offset += produced;
    } while (read_offset < length);

    if (EVP_DecryptFinal_ex(ctx, bounce_buffer, &produced) != 1)
        return -1;
    std::memcpy(data + write_offset, bounce_buffer, static_cast<size_t>(produced));
    *plaintext_length = write_offset + produced;
    return 0;
}

// Writing through the mapping into a hole takes a page from the file system; on a full RAM disk
// that store raises SIGBUS and ends the whole run with the file half rewritten. Every page is
// reserved before the first write instead: a full disk is then a refusal that changes nothing.
[[nodiscard]] int allocate_whole_file(int fd, const char* path, off_t size) {
    if (fallocate(fd, 0, 0, size) == 0)
        return 0;
    const int error = errno;
    if (error == EOPNOTSUPP)
        return 0; // a file system that cannot reserve: as before, its stores allocate
    report_path_with_error(report::allocate_failed, path, error);
    return -1;
}

// What the final call would report is learnt before the first byte is written back, so such a
// failure leaves the file as it was.
[[nodiscard]] int decrypt_mapping(int fd, const char* path, unsigned char* data, int length,
                                  const struct stat& st, int* plaintext_length) {
    // A flash image shorter than its trailer: nothing to hand the library.
    if (length < 0)
        return -1;
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return -1;
    if (length > 0 && check_final_block(ctx.get(), run_key, run_iv, data, length) != 0)
        return -1;
    if (allocate_whole_file(fd, path, st.st_size) != 0)
        return -1;
    if (start_decryption(ctx.get(), run_key, run_iv) != 0)
        return -1;
    // From here on the file is rewritten: never take it on again in this run. A file refused
    // before is still as it was, and may be taken on through another path (a hard link to the
    // flash image seen first in the setup tree, without the trailer rule).
    record_decrypted(st);
    return decrypt_chunks(ctx.get(), data, length, plaintext_length);
}
} // namespace

int open_and_map_file(const char* path, int* fd_out, void** map_out, struct stat* st_out) {
    if (path == nullptr || fd_out == nullptr || map_out == nullptr || st_out == nullptr) {
        report_line(report::invalid_input_parameters);
        return -1;
    }
    owned_fd fd(open(path, O_RDWR));
    if (!fd) {
        report_path_with_error(report::open_failed, path, errno);
        return -1;
    }
    if (fstat(fd.get(), st_out) != 0) {
        report_path(report::unable_to_stat, path);
        return -1;
    }
    if (refuse_unsuitable_file(path, *st_out) != 0)
        return -1;
    void* map = mmap(nullptr, static_cast<size_t>(st_out->st_size), PROT_READ | PROT_WRITE,
                     MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        report_path_with_error(report::mmap_failed, path, errno);
        return -1;
    }
    *fd_out = fd.release();
    *map_out = map;
    return 0;
}

int decrypt_file_in_place(const char* path) {
    int raw_fd = -1;
    void* raw_map = nullptr;
    struct stat st;
    if (refuse_before_opening(path) != 0)
        return -1;
    if (open_and_map_file(path, &raw_fd, &raw_map, &st) != 0)
        return -1;
    owned_fd fd(raw_fd);
    owned_mapping mapping(raw_map, static_cast<size_t>(st.st_size));

    const int size = static_cast<int>(st.st_size);
    int plaintext_length = 0;
    if (decrypt_mapping(fd.get(), path, mapping.data(), ciphertext_length(path, size), st,
                        &plaintext_length) != 0) {
        ERR_print_errors_fp(stderr);
        return -1;
    }
    if (mapping.unmap() != 0) {
        int error = errno;
        report_error(report::munmap_failed, error);
        return -1;
    }
    if (ftruncate(fd.get(), plaintext_length) != 0) {
        int error = errno;
        report_error(report::truncate_failed, error);
        return -1;
    }
    return 0;
}
