// Bench-only driver: times unseal's real decryption code and the references it is held against.
//   unseal_bench file KEY IV PATH    decrypt_file_in_place on PATH, as unseal calls it
//   unseal_bench tree KEY IV DIR     decrypt_tree on DIR, as unseal calls it
//   unseal_bench limit KEY IV PATH   the in-place limit: the same file decrypted straight into
//                                    its mapping, padding off, no bounce buffer
//   unseal_bench raw KEY IV          EVP decryption of an in-cache buffer
//   unseal_bench floor PATH          the mapping alone: map PATH (or every file below it), read
//                                    one byte per page, unmap; no decryption
//   unseal_bench opens PATH          less still: open, fstat and close each file
//   unseal_bench spawn [--log FILE] [--report LIB FILE] CMD ARG...
//                                    a whole process: wall time from fork to its reaping; its
//                                    output appended to the log; with --report, LIB is
//                                    preloaded into it and writes to FILE
// Each prints one line of name=value pairs on standard output; exit status 0 or 1.
#include "proc_status.hpp"

#include "common/hex.hpp"
#include "common/owned_resources.hpp"
#include "decrypt/decrypt.hpp"
#include "decrypt/decrypt_file.hpp"
#include "package/package.hpp"
#include "upgrade/upgrade.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
unsigned char bench_key[1025];
unsigned char bench_iv[1025];

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long minor_faults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// User and system time of this process: less disturbed than the clock by other load.
double cpu_seconds(bool system) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const struct timeval& tv = system ? usage.ru_stime : usage.ru_utime;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

struct cpu_mark {
    double user = cpu_seconds(false);
    double system = cpu_seconds(true);
};

void print_cpu_since(const cpu_mark& start) {
    printf(" user=%.6f sys=%.6f", cpu_seconds(false) - start.user,
           cpu_seconds(true) - start.system);
}

// The end of a decryption case's line, after its own fields: faults, CPU times, memory.
void finish_line(long faults, const cpu_mark& cpu_start) {
    printf(" minflt=%ld", faults);
    print_cpu_since(cpu_start);
    printf(" hwm_kib=%ld rss_kib=%ld anon_kib=%ld shmem_kib=%ld\n", status_kib("VmHWM"),
           status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssShmem"));
}

int set_key_material(const char* key_hex, const char* iv_hex) {
    if (parse_hex(key_hex, bench_key, 32) != 0 || parse_hex(iv_hex, bench_iv, 16) != 0) {
        fprintf(stderr, "unseal_bench: KEY is 64 hex digits, IV 32\n");
        return -1;
    }
    run_key = bench_key;
    run_iv = bench_iv;
    return 0;
}

// unseal's own code, between the same set-up and tear-down as in a run.
int time_unseal_code(bool tree, const char* path) {
    crypto_setup();
    const long faults_before = minor_faults();
    const cpu_mark cpu_start;
    const double start = now_seconds();
    const int status = tree ? decrypt_tree(path) : decrypt_file_in_place(path);
    const double seconds = now_seconds() - start;
    const long faults = minor_faults() - faults_before;
    (void)fflush(stdout); // unseal's own lines come before the figures
    printf("seconds=%.9f status=%d", seconds, status);
    finish_line(faults, cpu_start);
    crypto_teardown();
    return 0;
}

// The access pattern's limit: the library decrypts each 1 MiB chunk over itself, padding off.
int time_in_place_limit(const char* path) {
    crypto_setup();
    const long faults_before = minor_faults();
    const cpu_mark cpu_start;
    const double start = now_seconds();
    owned_fd fd(open(path, O_RDWR));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size < 2 * sealed_file::cipher_block) {
        perror(path);
        return -1;
    }
    owned_mapping mapping(mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                               MAP_SHARED, fd.get(), 0),
                          static_cast<size_t>(st.st_size));
    if (mapping.data() == MAP_FAILED) {
        (void)mapping.release();
        perror(path);
        return -1;
    }
    int length = static_cast<int>(st.st_size);
    if (sealed_file::ends_in_trailer(path))
        length -= sealed_file::flash_trailer;
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, run_key, run_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return -1;
    unsigned char* data = mapping.data();
    for (int offset = 0; offset < length; offset += sealed_file::chunk_size) {
        int n =
            length - offset < sealed_file::chunk_size ? length - offset : sealed_file::chunk_size;
        int produced = 0;
        if (EVP_DecryptUpdate(ctx.get(), data + offset, &produced, data + offset, n) != 1)
            return -1;
    }
    const int plaintext_length = length - data[length - 1];
    if (mapping.unmap() != 0 || ftruncate(fd.get(), plaintext_length) != 0)
        return -1;
    fd.reset();
    const double seconds = now_seconds() - start;
    const long faults = minor_faults() - faults_before;
    printf("seconds=%.9f bytes=%d", seconds, length);
    finish_line(faults, cpu_start);
    crypto_teardown();
    return 0;
}

// The cipher alone: a buffer that stays in cache, decrypted over and over.
int time_raw_evp() {
    constexpr int buffer_size = 256 * 1024;
    constexpr int rounds = 2048; // 512 MiB in all
    static unsigned char in[buffer_size];
    static unsigned char out[buffer_size];
    memset(in, 0x5a, sizeof in);
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, run_key, run_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return -1;
    int produced = 0;
    for (int warm = 0; warm < 64; ++warm)
        if (EVP_DecryptUpdate(ctx.get(), out, &produced, in, buffer_size) != 1)
            return -1;
    const double start = now_seconds();
    for (int round = 0; round < rounds; ++round)
        if (EVP_DecryptUpdate(ctx.get(), out, &produced, in, buffer_size) != 1)
            return -1;
    const double seconds = now_seconds() - start;
    printf("seconds=%.9f bytes=%lld\n", seconds, static_cast<long long>(rounds) * buffer_size);
    return 0;
}

long long mapped_bytes = 0;
int mapped_files = 0;
bool open_only = false;

// What any decryptor through a mapping pays before its first byte of cipher work.
int map_and_touch(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type != FTW_F || !S_ISREG(st->st_mode) || st->st_size == 0)
        return 0;
    owned_fd fd(open(path, O_RDWR));
    struct stat own;
    if (!fd || fstat(fd.get(), &own) != 0)
        return -1;
    ++mapped_files;
    if (open_only)
        return 0;
    owned_mapping mapping(mmap(nullptr, static_cast<size_t>(own.st_size), PROT_READ | PROT_WRITE,
                               MAP_SHARED, fd.get(), 0),
                          static_cast<size_t>(own.st_size));
    if (mapping.data() == MAP_FAILED) {
        (void)mapping.release();
        return -1;
    }
    volatile unsigned char sink = 0;
    for (off_t offset = 0; offset < own.st_size; offset += 4096)
        sink = sink + mapping.data()[offset];
    mapped_bytes += own.st_size;
    return mapping.unmap();
}

int time_mapping_floor(const char* path) {
    const long faults_before = minor_faults();
    const cpu_mark cpu_start;
    const double start = now_seconds();
    if (nftw(path, map_and_touch, 16, FTW_PHYS) != 0) {
        perror(path);
        return -1;
    }
    const double seconds = now_seconds() - start;
    printf("seconds=%.9f files=%d bytes=%lld minflt=%ld", seconds, mapped_files, mapped_bytes,
           minor_faults() - faults_before);
    print_cpu_since(cpu_start);
    printf("\n");
    return 0;
}

int time_process(char** argv) {
    const char* log = nullptr;
    const char* preload = nullptr;
    const char* report = nullptr;
    if (argv[0] != nullptr && strcmp(argv[0], "--log") == 0 && argv[1] != nullptr) {
        log = argv[1];
        argv += 2;
    }
    if (argv[0] != nullptr && strcmp(argv[0], "--report") == 0 && argv[1] != nullptr &&
        argv[2] != nullptr && argv[3] != nullptr) {
        preload = argv[1];
        report = argv[2];
        argv += 3;
    }
    const double start = now_seconds();
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (log != nullptr) {
            const int out = open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
                _exit(127);
        }
        if (preload != nullptr && (setenv("LD_PRELOAD", preload, 1) != 0 ||
                                   setenv("UNSEAL_BENCH_REPORT", report, 1) != 0))
            _exit(127);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) != child)
        return -1;
    const double seconds = now_seconds() - start;
    // Counts of the process and of the children it reaped (unseal's shell commands).
    printf("seconds=%.9f exit=%d maxrss_kib=%ld minflt=%ld\n", seconds,
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss,
           usage.ru_minflt);
    return 0;
}
} // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    int status = -1;
    if (strcmp(mode, "spawn") == 0 && argc > 2)
        status = time_process(argv + 2);
    else if (strcmp(mode, "floor") == 0 && argc == 3)
        status = time_mapping_floor(argv[2]);
    else if (strcmp(mode, "opens") == 0 && argc == 3) {
        open_only = true;
        status = time_mapping_floor(argv[2]);
    } else if (strcmp(mode, "raw") == 0 && argc == 4 && set_key_material(argv[2], argv[3]) == 0)
        status = time_raw_evp();
    else if (argc == 5 && set_key_material(argv[2], argv[3]) == 0) {
        if (strcmp(mode, "file") == 0)
            status = time_unseal_code(false, argv[4]);
        else if (strcmp(mode, "tree") == 0)
            status = time_unseal_code(true, argv[4]);
        else if (strcmp(mode, "limit") == 0)
            status = time_in_place_limit(argv[4]);
    } else {
        fprintf(stderr,
                "usage: unseal_bench file|tree|limit KEY IV PATH | raw KEY IV | floor|opens PATH "
                "| spawn [--log FILE] [--report LIB FILE] CMD ARG...\n");
    }
    return status == 0 ? 0 : 1;
}
