// libFuzzer target: decrypt_file_in_place on arbitrary file contents and sizes.
//
// Each input becomes one file (a memfd, reached by path through /proc/self/fd). After the call
// the file must hold either the independent decryption of what it held, with the result 0, or
// exactly what it held, with -1; the result is 0 exactly when the independent decryption
// succeeds. At the truncation, everything past the plaintext must still be the original
// ciphertext: the write-back never goes past the plaintext.
//
// Input: byte 0 chooses how the file is made from the rest, byte 1 is a parameter.
//   mode & 3 == 0: the rest is the file;
//   mode & 3 == 1: the rest is a plaintext, sealed with the key (PKCS#7 padding);
//   mode & 3 == 2: sealed, then the byte at (parameter * 7) % size flipped;
//   mode & 3 == 3: sealed, then parameter % 32 bytes cut off, or appended when mode & 8.
//   mode & 4: before that, the rest is repeated to 1 MiB - 64 + parameter bytes, so the
//             chunk boundaries at 1 MiB and 1 MiB + 16 are met.
#include "decrypt/decrypt.hpp"
#include "decrypt/decrypt_file.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Any fixed key does; the decryptor reads it through run_key and run_iv.
unsigned char fuzz_key[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                              0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                              0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
unsigned char fuzz_iv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                             0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};

int file_fd = -1;
char file_path[64];

// Set while decrypt_file_in_place runs, for the ftruncate below.
const std::string* checked_original = nullptr;
bool truncated = false;

[[noreturn]] void violated(const char* what) {
    fprintf(stderr, "decrypt_file_fuzz: %s\n", what);
    abort();
}

// Buffers of up to a few MiB, kept from input to input: fresh ones cost a page fault per page.
std::string original;
std::string expected;
std::string contents;
std::string rest;

const std::string& file_contents() {
    struct stat st;
    if (fstat(file_fd, &st) != 0)
        violated("fstat of the fuzz file failed");
    contents.resize(static_cast<size_t>(st.st_size));
    if (pread(file_fd, contents.data(), contents.size(), 0) != static_cast<ssize_t>(st.st_size))
        violated("cannot read the fuzz file back");
    return contents;
}

// One pass of the cipher over input into a separate buffer, nothing in place; false when the
// library refuses it (a decryption's padding, say).
bool one_shot(bool encrypt, const std::string& input, std::string* output) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    output->resize(input.size() + 16);
    auto* out = reinterpret_cast<unsigned char*>(output->data());
    int produced = 0;
    int last = 0;
    const bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, fuzz_key, fuzz_iv, encrypt ? 1 : 0) ==
            1 &&
        EVP_CipherUpdate(ctx, out, &produced, reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out + produced, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    output->resize(ok ? static_cast<size_t>(produced + last) : 0);
    return ok;
}

// The reference result.
bool independent_decryption(const std::string& ciphertext, std::string* plaintext) {
    return one_shot(false, ciphertext, plaintext);
}

void seal(const std::string& plaintext, std::string* ciphertext) {
    if (!one_shot(true, plaintext, ciphertext))
        violated("sealing failed");
}

void make_file(const uint8_t* data, size_t size, std::string* file) {
    const unsigned mode = size > 0 ? data[0] : 0;
    const unsigned parameter = size > 1 ? data[1] : 0;
    rest.assign(reinterpret_cast<const char*>(data) + (size > 2 ? 2 : size),
                size > 2 ? size - 2 : 0);
    if ((mode & 4) != 0 && !rest.empty()) {
        const size_t target = (1u << 20) - 64 + parameter;
        while (rest.size() < target)
            rest += rest;
        rest.resize(target);
    }
    if ((mode & 3) == 0) {
        file->assign(rest);
        return;
    }
    seal(rest, file);
    if ((mode & 3) == 2) {
        (*file)[(parameter * 7u) % file->size()] ^= 0x5a;
    } else if ((mode & 3) == 3) {
        const size_t change = parameter % 32;
        if ((mode & 8) != 0)
            file->append(change, static_cast<char>(parameter));
        else
            file->resize(file->size() > change ? file->size() - change : 0);
    }
}
} // namespace

// The decryptor's truncation, checked first: what lies past the plaintext is as it was.
extern "C" int ftruncate(int fd, off_t length) noexcept {
    if (checked_original != nullptr && fd >= 0) {
        struct stat mine;
        struct stat theirs;
        if (fstat(fd, &theirs) == 0 && fstat(file_fd, &mine) == 0 && mine.st_ino == theirs.st_ino &&
            mine.st_dev == theirs.st_dev) {
            const std::string& before = file_contents();
            const std::string& staged = *checked_original;
            if (before.size() != staged.size())
                violated("the file changed size before its truncation");
            if (length < 0 || static_cast<size_t>(length) > staged.size())
                violated("truncation to a length outside the file");
            if (before.compare(static_cast<size_t>(length), std::string::npos, staged,
                               static_cast<size_t>(length), std::string::npos) != 0)
                violated("bytes past the plaintext were written");
            truncated = true;
        }
    }
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    file_fd = memfd_create("unseal-fuzz", 0);
    if (file_fd < 0)
        violated("memfd_create failed");
    snprintf(file_path, sizeof file_path, "/proc/self/fd/%d", file_fd);
    run_key = fuzz_key;
    run_iv = fuzz_iv;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    make_file(data, size, &original);
    if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, original.data(), original.size(), 0) !=
                                          static_cast<ssize_t>(original.size()))
        violated("cannot write the fuzz file");

    const bool decryptable = independent_decryption(original, &expected);

    // A new run each time: the memfd keeps its identity from input to input.
    forget_file_identities();
    checked_original = &original;
    truncated = false;
    const int status = decrypt_file_in_place(file_path);
    checked_original = nullptr;
    fflush(stdout);

    const std::string& after = file_contents();
    if (status == 0) {
        if (!decryptable)
            violated("decrypted a file the reference refuses");
        if (!truncated)
            violated("returned 0 without truncating");
        if (after != expected)
            violated("the file is not its independent decryption");
    } else {
        if (status != -1)
            violated("a result other than 0 and -1");
        if (decryptable)
            violated("refused a file the reference decrypts");
        if (after != original)
            violated("a refused file was changed");
    }
    return 0;
}
