// Preload library for tests: makes one call fail on its Nth use with a chosen errno.
//   UNSEAL_FAIL_CALL=NAME:N:ERRNO   e.g. "mmap:2:12" fails the second mmap with ENOMEM
//   UNSEAL_FAIL_CALL_TRACE=FILE     appends "NAME N DETAIL" to FILE for every use of every
//                                   call below (DETAIL: the path, the descriptor's path, or
//                                   the size), so a test can find which use concerns which file
//   UNSEAL_FAIL_CALL_PROGRAM=PATH   if set, only the process running PATH takes the settings
// NAME is one of open, fstat, mmap, munmap, ftruncate, fallocate, opendir, calloc, execl,
// EVP_CIPHER_CTX_new, EVP_DecryptInit_ex, fsync, fclose (the host tools' files and output). Uses
// are counted from this library's load; the variables and LD_PRELOAD are removed then, so the
// commands the program runs are not hit. A failed library call queues an error as the library's own
// failures do, so a test sees whether the program prints the queue. Each call is defined under its
// own symbol name, 32-bit and 64-bit offset variants apart.
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
char target_name[64];
long target_use = 0;
int target_errno = 0;
bool loaded = false;
int trace_fd = -1;

const char* const call_names[] = {"open",
                                  "fstat",
                                  "mmap",
                                  "munmap",
                                  "ftruncate",
                                  "fallocate",
                                  "opendir",
                                  "calloc",
                                  "execl",
                                  "EVP_CIPHER_CTX_new",
                                  "EVP_DecryptInit_ex",
                                  "fsync",
                                  "fclose"};
long uses[sizeof call_names / sizeof call_names[0]];

// A wrapper that runs the program (a shell script, valgrind's launcher) loads this library
// too; it must leave the settings alone for the program itself.
bool is_the_program() {
    const char* program = getenv("UNSEAL_FAIL_CALL_PROGRAM");
    if (program == nullptr)
        return true;
    char self[4096];
    const long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    return strcmp(self, program) == 0;
}

__attribute__((constructor)) void read_setting() {
    if (!is_the_program())
        return;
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
    // Raw system calls: open and calloc are the ones being counted.
    const char* trace = getenv("UNSEAL_FAIL_CALL_TRACE");
    if (trace != nullptr)
        trace_fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    unsetenv("UNSEAL_FAIL_CALL");
    unsetenv("UNSEAL_FAIL_CALL_TRACE");
    unsetenv("UNSEAL_FAIL_CALL_PROGRAM");
    unsetenv("LD_PRELOAD");
    loaded = true;
}

void trace_use(const char* name, long use, const char* detail) {
    if (trace_fd < 0)
        return;
    char line[4200];
    const int length = snprintf(line, sizeof line, "%s %ld %s\n", name, use, detail);
    if (length > 0)
        (void)syscall(SYS_write, trace_fd, line, static_cast<size_t>(length));
}

// True when this use of name is the one to fail; errno is then set.
bool fail_now(const char* name, const char* detail = "") {
    if (!loaded)
        return false;
    long use = 0;
    for (size_t i = 0; i < sizeof call_names / sizeof call_names[0]; ++i)
        if (strcmp(name, call_names[i]) == 0)
            use = ++uses[i];
    trace_use(name, use, detail);
    if (target_use == 0 || use != target_use || strcmp(name, target_name) != 0)
        return false;
    errno = target_errno;
    return true;
}

bool fail_now_fd(const char* name, int fd) {
    char link[64];
    char path[4096] = "";
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const long length = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    return fail_now(name, path);
}

bool fail_now_size(const char* name, size_t size) {
    char detail[32];
    snprintf(detail, sizeof detail, "%zu", size);
    return fail_now(name, detail);
}

// As the library queues one when it fails: its function and reason reach ERR_print_errors_fp.
void queue_library_error(const char* function, int reason) {
    ERR_new();
    ERR_set_debug("fail_call.cpp", 0, function);
    ERR_set_error(ERR_LIB_EVP, reason, nullptr);
}

template <typename F> F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// dlsym itself may call calloc before the real one is known.
unsigned char bootstrap_heap[4096];
size_t bootstrap_used = 0;
bool resolving_calloc = false;
} // namespace

// open and open64 take a mode only when they create; the real call gets it either way.
#define OPEN_CALL(name)                                                                            \
    int name(const char* path, int flags, ...) {                                                   \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list args;                                                                          \
            va_start(args, flags);                                                                 \
            mode = static_cast<mode_t>(va_arg(args, int));                                         \
            va_end(args);                                                                          \
        }                                                                                          \
        if (fail_now("open", path))                                                                \
            return -1;                                                                             \
        static auto real = next<int (*)(const char*, int, ...)>(#name);                            \
        return real(path, flags, mode);                                                            \
    }

extern "C" {
OPEN_CALL(open)
OPEN_CALL(open64)

// check decides whether this use fails; with large-file support the program's calls go to the
// ...64 variants, and both count as one call.
#define FAILING_CALL(check, ret, name, failure, params, args)                                      \
    ret name params {                                                                              \
        if (check)                                                                                 \
            return failure;                                                                        \
        static auto real = next<ret(*) params>(#name);                                             \
        return real args;                                                                          \
    }

FAILING_CALL(fail_now_fd("fstat", fd), int, fstat, -1, (int fd, struct stat* st), (fd, st))
FAILING_CALL(fail_now_fd("fstat", fd), int, fstat64, -1, (int fd, struct stat64* st), (fd, st))
FAILING_CALL(fail_now_fd("mmap", fd), void*, mmap, MAP_FAILED,
             (void* address, size_t length, int protection, int flags, int fd, off_t offset),
             (address, length, protection, flags, fd, offset))
FAILING_CALL(fail_now_fd("mmap", fd), void*, mmap64, MAP_FAILED,
             (void* address, size_t length, int protection, int flags, int fd, off64_t offset),
             (address, length, protection, flags, fd, offset))
FAILING_CALL(fail_now_size("munmap", length), int, munmap, -1, (void* address, size_t length),
             (address, length))
FAILING_CALL(fail_now_fd("ftruncate", fd), int, ftruncate, -1, (int fd, off_t length), (fd, length))
FAILING_CALL(fail_now_fd("ftruncate", fd), int, ftruncate64, -1, (int fd, off64_t length),
             (fd, length))
FAILING_CALL(fail_now_fd("fallocate", fd), int, fallocate, -1,
             (int fd, int mode, off_t offset, off_t length), (fd, mode, offset, length))
FAILING_CALL(fail_now_fd("fallocate", fd), int, fallocate64, -1,
             (int fd, int mode, off64_t offset, off64_t length), (fd, mode, offset, length))
FAILING_CALL(fail_now("opendir", path), DIR*, opendir, nullptr, (const char* path), (path))
FAILING_CALL(fail_now("EVP_CIPHER_CTX_new") &&
                 (queue_library_error("EVP_CIPHER_CTX_new", ERR_R_MALLOC_FAILURE), true),
             EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, nullptr, (void), ())
FAILING_CALL(fail_now("EVP_DecryptInit_ex") &&
                 (queue_library_error("EVP_DecryptInit_ex", EVP_R_INITIALIZATION_ERROR), true),
             int, EVP_DecryptInit_ex, 0,
             (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* engine,
              const unsigned char* key, const unsigned char* iv),
             (ctx, cipher, engine, key, iv))

FAILING_CALL(fail_now_fd("fsync", fd), int, fsync, -1, (int fd), (fd))

// A close that fails has closed all the same, as on a file system that reports a lost
// write-back only at close: the real fclose runs, then the failure is given.
int fclose(FILE* stream) {
    const bool fail = fail_now_fd("fclose", fileno(stream));
    static auto real = next<int (*)(FILE*)>("fclose");
    const int closed = real(stream);
    if (!fail)
        return closed;
    errno = target_errno;
    return EOF;
}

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
    if (fail_now_size("calloc", count * size))
        return nullptr;
    return real(count, size);
}

// execl is variadic; the program calls it with at most a few arguments.
int execl(const char* path, const char* arg, ...) {
    if (fail_now("execl", path))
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
