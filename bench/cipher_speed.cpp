// The decryption's limits on the device, beside unseal's own figure, each as one line
//   bytes=N seconds=S mib_per_s=R
//   unseal-cipher-speed BYTES           the bare cipher: BYTES in memory, 1 MiB per update call,
//                                       with the library, cipher and set-up unseal uses
//   unseal-cipher-speed --in-place FILE the in-place limit: FILE decrypted as unseal decrypts a
//                                       file (a shared mapping, 1 MiB chunks through the bounce
//                                       buffer and copied back), every page mapped writable
//                                       before the clock starts; FILE's bytes are lost
// unseal's figure over these is what carries over from an emulated device to a real one.
#include "common/cipher.hpp"
#include "common/owned_resources.hpp"
#include "package/package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using sealed_file::chunk_size;
using sealed_file::cipher_block;

namespace {
unsigned char input[chunk_size];
unsigned char output[chunk_size + cipher_block];

double now_seconds() {
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The key does not change the cipher's work; these bytes stand for any.
const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Arbitrary bytes decrypt as ciphertext does, with unseal's padding: no final block is taken.
[[nodiscard]] int start(owned_cipher_context* ctx) {
    ctx->reset(EVP_CIPHER_CTX_new());
    return *ctx && start_decryption(ctx->get(), key, iv) == 0 ? 0 : -1;
}

[[nodiscard]] int decrypt_bytes(long long bytes) {
    owned_cipher_context ctx;
    if (start(&ctx) != 0)
        return -1;
    for (long long done = 0; done < bytes;) {
        const long long left = bytes - done;
        const int n = left < chunk_size ? static_cast<int>(left) : chunk_size;
        int produced = 0;
        if (EVP_DecryptUpdate(ctx.get(), output, &produced, input, n) != 1)
            return -1;
        done += n;
    }
    return 0;
}

void print_figure(long long bytes, double seconds) {
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f\n", bytes, seconds,
                seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0.0);
}

int bare_cipher(long long bytes) {
    for (int i = 0; i < chunk_size; ++i)
        input[i] = static_cast<unsigned char>(i * 131 + 7);
    const double started = now_seconds();
    if (decrypt_bytes(bytes) != 0) {
        std::fprintf(stderr, "unseal-cipher-speed: the library refused the decryption\n");
        return 1;
    }
    print_figure(bytes, now_seconds() - started);
    return 0;
}

int in_place(const char* path) {
    owned_fd fd(open(path, O_RDWR | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size < cipher_block ||
        st.st_size > sealed_file::largest_file) {
        std::fprintf(stderr, "unseal-cipher-speed: %s: %s\n", path,
                     fd ? "not a file of 16 bytes to 2 GiB" : std::strerror(errno));
        return 1;
    }
    const long long bytes = st.st_size / cipher_block * cipher_block;
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                     fd.get(), 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "unseal-cipher-speed: %s: mmap: %s\n", path, std::strerror(errno));
        return 1;
    }
    owned_mapping mapping(map, static_cast<size_t>(st.st_size));
    volatile unsigned char* data = mapping.data();
    const long page = sysconf(_SC_PAGESIZE);
    for (long long at = 0; at < st.st_size; at += page)
        data[at] = data[at];
    owned_cipher_context ctx;
    if (start(&ctx) != 0)
        return 1;
    // As unseal's loop: the write offset trails the read offset by the block held back.
    const double started = now_seconds();
    long long written = 0;
    for (long long at = 0; at < bytes; at += chunk_size) {
        const int n = bytes - at < chunk_size ? static_cast<int>(bytes - at) : chunk_size;
        int produced = 0;
        if (EVP_DecryptUpdate(ctx.get(), output, &produced, mapping.data() + at, n) != 1)
            return 1;
        std::memcpy(mapping.data() + written, output, static_cast<size_t>(produced));
        written += produced;
    }
    print_figure(bytes, now_seconds() - started);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--in-place") == 0)
        return in_place(argv[2]);
    char* end = nullptr;
    errno = 0;
    const long long bytes = argc == 2 ? std::strtoll(argv[1], &end, 10) : -1;
    if (argc != 2 || errno != 0 || end == argv[1] || *end != '\0' || bytes <= 0 ||
        bytes % cipher_block != 0) {
        std::fprintf(stderr, "Usage: unseal-cipher-speed BYTES (a positive multiple of 16)\n"
                             "  or:  unseal-cipher-speed --in-place FILE\n");
        return 2;
    }
    return bare_cipher(bytes);
}
