// The bare cipher's speed on the device: decrypts BYTES bytes in memory, 1 MiB per update call,
// with the library, cipher and set-up unseal uses, and prints one line:
//   bytes=N seconds=S mib_per_s=R
// unseal's own figure over this one is what carries over from an emulated device to a real one.
#include "common/cipher.hpp"
#include "common/owned_resources.hpp"
#include "package/package.hpp"

#include <openssl/evp.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

[[nodiscard]] int decrypt_bytes(long long bytes) {
    // The key does not change the cipher's work; these bytes stand for any.
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static const unsigned char iv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx || start_decryption(ctx.get(), key, iv) != 0)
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
} // namespace

int main(int argc, char** argv) {
    char* end = nullptr;
    errno = 0;
    const long long bytes = argc == 2 ? std::strtoll(argv[1], &end, 10) : -1;
    if (argc != 2 || errno != 0 || end == argv[1] || *end != '\0' || bytes <= 0 ||
        bytes % cipher_block != 0) {
        std::fprintf(stderr, "Usage: unseal-cipher-speed BYTES (a positive multiple of 16)\n");
        return 2;
    }
    for (int i = 0; i < chunk_size; ++i)
        input[i] = static_cast<unsigned char>(i * 131 + 7);
    const double started = now_seconds();
    if (decrypt_bytes(bytes) != 0) {
        std::fprintf(stderr, "unseal-cipher-speed: the library refused the decryption\n");
        return 1;
    }
    const double seconds = now_seconds() - started;
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f\n", bytes, seconds,
                seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0.0);
    return 0;
}
