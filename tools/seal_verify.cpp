// seal --verify: would unseal's final call succeed for every file it decrypts? Read-only.
#include "decrypt/owned_resources.hpp"
#include "seal.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace in_place;

namespace {
// Findings go to standard output, one line per failing file.
void report(const std::string& path, const std::string& reason) {
    printf("%s: %s\n", path.c_str(), reason.c_str());
}

// Reads the last two blocks (or the only one) of the ciphertext, which ends at length.
int read_tail(int fd, long long length, unsigned char* tail, int* tail_length) {
    *tail_length = length >= 2 * cipher_block ? 2 * cipher_block : cipher_block;
    // For length 48 the tail is 32 bytes read from offset 16; for length 16 it is the single block
    // at 0.
    const off_t offset = static_cast<off_t>(length - *tail_length);
    int done = 0;
    while (done < *tail_length) {
        const ssize_t got =
            pread(fd, tail + done, static_cast<size_t>(*tail_length - done), offset + done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file before the tail is complete counts as a failure, as does any read error
        // other than EINTR.
        if (got <= 0)
            return -1;
        done += static_cast<int>(got);
    }
    return 0;
}

// 0 when the file passes; otherwise its one line has been printed.
int verify_file(const std::string& path, bool trailer, const key_and_iv& material,
                EVP_CIPHER_CTX* ctx) {
    // O_NOFOLLOW makes open fail on a link rather than check its target.
    owned_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) {
        report(path, std::string("cannot read: ") + strerror(errno));
        return -1;
    }
    // The trailer, when present, follows the ciphertext and is excluded: a 40-byte flash image
    // with a trailer has 32 bytes of ciphertext.
    const long long length = st.st_size - (trailer ? flash_trailer : 0);
    if (length <= 0 || length % cipher_block != 0) {
        report(path, std::to_string(st.st_size) + " bytes: not a positive whole number of " +
                         "16-byte blocks" + (trailer ? " followed by the 8-byte trailer" : ""));
        return -1;
    }
    unsigned char tail[2 * cipher_block];
    int tail_length = 0;
    if (read_tail(fd.get(), length, tail, &tail_length) != 0) {
        report(path, std::string("cannot read: ") + strerror(errno));
        return -1;
    }
    // A tail of one block is the whole file, chained from the IV.
    if (check_final_block(ctx, material.key, material.iv, tail, tail_length) != 0) {
        // Clears OpenSSL's error queue so this failure does not linger into the checks of later
        // files.
        ERR_clear_error();
        report(path, "the padding does not verify under the key");
        return -1;
    }
    return 0;
}
} // namespace

int verify_sealed_tree(const std::string& top, bool trailer, const key_and_iv& material) {
    std::vector<tree_entry> entries;
    if (scan_staging_area(top, scan_options{true, trailer}, &entries) != 0)
        return -1;
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        fprintf(stderr, "seal: out of memory\n");
        return -1;
    }
    int checked = 0;
    int bad = 0;
    // Only encrypted files and flash images are checked; a bad file is counted and the loop goes
    // on, so every failing file is reported before the result.
    for (const tree_entry& entry : entries) {
        const bool flash = entry.kind == entry_kind::flash_image;
        if (entry.kind != entry_kind::encrypted && !flash)
            continue;
        ++checked;
        // The trailer applies only to flash images.
        if (verify_file(top + "/" + entry.relative, flash && trailer, material, ctx.get()) != 0)
            ++bad;
    }
    if (bad != 0)
        return -1;
    // The summary line is printed only when every checked file passed.
    printf("%s: all %d sealed files verify under the key\n", top.c_str(), checked);
    return 0;
}
