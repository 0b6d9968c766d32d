// Copies or encrypts one file in fixed-size chunks: memory stays bounded whatever its size.
#include "seal_file.hpp"
#include "common/owned_resources.hpp"
#include "interrupt_signals.hpp"
#include "progress.hpp"

#include "host/common/encryption.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "package/package.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace sealed_file;

namespace {
unsigned char input[chunk_size];
// An update returns at most its input plus one block.
unsigned char output[chunk_size + cipher_block];

int fail_library(const std::string& path) {
    (void)report_failure(path, "encryption failed");
    ERR_print_errors_fp(stderr);
    return -1;
}

[[nodiscard]] int write_all(int fd, const unsigned char* data, size_t length,
                            const std::string& path) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (interrupt_signal() != 0)
            return -1; // reported once, by the caller that undoes the writing
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return report_errno(path, "cannot write", errno);
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

// Streams from into to through ctx, or unchanged when ctx is null.
[[nodiscard]] int stream(int from_fd, int to_fd, EVP_CIPHER_CTX* ctx, const std::string& from,
                         const std::string& to, long long expected_size, progress* p) {
    long long total = 0;
    const auto pass_on = [&](const unsigned char* got, size_t length) {
        total += static_cast<long long>(length);
        int produced = static_cast<int>(length);
        const unsigned char* out = got;
        if (ctx != nullptr) {
            if (EVP_EncryptUpdate(ctx, output, &produced, got, static_cast<int>(length)) != 1)
                return fail_library(from);
            out = output;
        }
        if (write_all(to_fd, out, static_cast<size_t>(produced), to) != 0)
            return -1;
        progress_add_bytes(p, static_cast<long long>(length));
        return 0;
    };
    if (read_to_end(from_fd, from, input, sizeof input, pass_on,
                    [] { return interrupt_signal() != 0; }) != 0)
        return -1;
    if (total != expected_size) {
        return report_failure(from, "changed while it was sealed");
    }
    int produced = 0;
    if (ctx != nullptr && EVP_EncryptFinal_ex(ctx, output, &produced) != 1)
        return fail_library(from);
    return write_all(to_fd, output, static_cast<size_t>(produced), to);
}

// The mode and time are set on the descriptor at the end, so neither the umask nor a read-only
// mode stands in the way of writing; the data is on the disk before the tree is renamed into
// place.
[[nodiscard]] int finish_output(owned_fd* fd, mode_t mode, const timespec& mtime,
                                const std::string& to) {
    if (fchmod(fd->get(), mode) != 0)
        return report_errno(to, "cannot set its mode", errno);
    const timespec times[2] = {mtime, mtime};
    if (futimens(fd->get(), times) != 0)
        return report_errno(to, "cannot set its time", errno);
    if (fsync(fd->get()) != 0)
        return report_errno(to, "cannot write", errno);
    if (close(fd->release()) != 0)
        return report_errno(to, "cannot write", errno);
    return 0;
}
} // namespace

int seal_file(int from_fd, const std::string& from, const sealed_name& to, mode_t mode,
              const timespec& mtime, long long expected_size, const key_and_iv* material,
              const unsigned char* trailer, progress* p) {
    owned_fd out(
        open(to.written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return report_errno(to.shown, "cannot create", errno);
    owned_cipher_context ctx;
    if (material != nullptr) {
        ctx.reset(EVP_CIPHER_CTX_new());
        if (!ctx || start_encryption(ctx.get(), material->key, material->iv) != 0)
            return fail_library(from);
    }
    if (stream(from_fd, out.get(), ctx.get(), from, to.shown, expected_size, p) != 0)
        return -1;
    if (trailer != nullptr && write_all(out.get(), trailer, flash_trailer, to.shown) != 0)
        return -1;
    return finish_output(&out, mode, mtime, to.shown);
}
