// Preload library for tests: makes one call fail on its Nth use with a chosen errno.
//   UNSEAL_FAIL_CALL=NAME:N:ERRNO   e.g. "mmap:2:12" fails the second mmap with ENOMEM
// NAME is one of open, fstat, mmap, munmap, ftruncate, opendir, calloc, execl,
// EVP_CIPHER_CTX_new, EVP_DecryptInit_ex. Uses are counted from the program's start; the
// variable and LD_PRELOAD are removed at load, so the commands the program runs are not hit.
// Each call is defined under its own symbol name, 32-bit and 64-bit offset variants apart.
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {
char target_name[64];
long target_use = 0;
int target_errno = 0;
long uses = 0;

__attribute__((constructor)) void read_setting() {
    const char* setting = getenv("UNSEAL_FAIL_CALL");
    if (setting != nullptr) {
        const char* first = strchr(setting, ':');
        const char* second = first != nullptr ? strchr(first + 1, ':') : nullptr;
        const size_t length = first != nullptr ? static_cast<size_t>(first - setting) : 0;
        if (second != nullptr && length < sizeof target_name) {
            memcpy(target_name, setting, length);
            target_use = strtol(first + 1, nullptr, 10);
            target_errno = static_cast<int>(strtol(second + 1, nullptr, 10));
        }
    }
    unsetenv("UNSEAL_FAIL_CALL");
    unsetenv("LD_PRELOAD");
}

// True when this use of name is the one to fail; errno is then set.
bool fail_now(const char* name) {
    if (target_use == 0 || strcmp(name, target_name) != 0)
        return false;
    if (++uses != target_use)
        return false;
    errno = target_errno;
    return true;
}

template <typename F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// dlsym itself may call calloc before the real one is known.
unsigned char bootstrap_heap[4096];
size_t bootstrap_used = 0;
bool resolving_calloc = false;
} // namespace

extern "C" {
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (fail_now("open"))
        return -1;
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    if (fail_now("open"))
        return -1;
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return real(path, flags, mode);
}

// With large-file support the program's calls go to the ...64 variants: both count as one call.
#define FAILING_CALL_AS(key, ret, name, failure, params, args)                                     \
    ret name params {                                                                              \
        if (fail_now(key))                                                                         \
            return failure;                                                                        \
        static auto real = next<ret(*) params>(#name);                                             \
        return real args;                                                                          \
    }
#define FAILING_CALL(ret, name, failure, params, args)                                             \
    FAILING_CALL_AS(#name, ret, name, failure, params, args)

FAILING_CALL(int, fstat, -1, (int fd, struct stat* st), (fd, st))
FAILING_CALL(int, munmap, -1, (void* address, size_t length), (address, length))
FAILING_CALL(DIR*, opendir, nullptr, (const char* path), (path))
FAILING_CALL(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, nullptr, (void), ())
FAILING_CALL(int, EVP_DecryptInit_ex, 0,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* engine,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, engine, key, iv))
FAILING_CALL(void*, mmap, MAP_FAILED,
             (void* address, size_t length, int protection, int flags, int fd, off_t offset),
             (address, length, protection, flags, fd, offset))
FAILING_CALL(int, ftruncate, -1, (int fd, off_t length), (fd, length))
FAILING_CALL_AS("fstat", int, fstat64, -1, (int fd, struct stat64* st), (fd, st))
FAILING_CALL_AS("mmap", void*, mmap64, MAP_FAILED,
                (void* address, size_t length, int protection, int flags, int fd, off64_t offset),
                (address, length, protection, flags, fd, offset))
FAILING_CALL_AS("ftruncate", int, ftruncate64, -1, (int fd, off64_t length), (fd, length))

void* calloc(size_t count, size_t size) {
    static void* (*real)(size_t, size_t) = nullptr;
    if (real == nullptr) {
        if (resolving_calloc) {
            void* block = bootstrap_heap + bootstrap_used;
            bootstrap_used += (count * size + 15) & ~static_cast<size_t>(15);
            return bootstrap_used <= sizeof bootstrap_heap ? block : nullptr;
        }
        resolving_calloc = true;
        real = next<void* (*)(size_t, size_t)>("calloc");
        resolving_calloc = false;
    }
    if (fail_now("calloc"))
        return nullptr;
    return real(count, size);
}

// execl is variadic; the program calls it with at most a few arguments.
int execl(const char* path, const char* arg, ...) {
    if (fail_now("execl"))
        return -1;
    const char* argv[16] = {arg};
    va_list args;
    va_start(args, arg);
    for (int i = 1; i < 15 && argv[i - 1] != nullptr; ++i)
        argv[i] = va_arg(args, const char*);
    va_end(args);
    return execv(path, const_cast<char* const*>(argv));
}
}
