// Bench-only, preloaded into the real unseal: at its exit, its own memory figures and faults
// (not its shell commands'), appended to the file named by UNSEAL_BENCH_REPORT.
#include "proc_status.hpp"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {
// A plain array: C++ static destructors have run by the time this library's destructor does.
char report_path[4096];

// The commands unseal runs through the shell must not report as well.
__attribute__((constructor)) void take_report_path() {
    const char* path = getenv("UNSEAL_BENCH_REPORT");
    if (path != nullptr)
        snprintf(report_path, sizeof report_path, "%s", path);
    unsetenv("UNSEAL_BENCH_REPORT");
    unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) void report_at_exit() {
    if (report_path[0] == '\0')
        return;
    FILE* out = fopen(report_path, "a");
    if (out == nullptr)
        return;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    fprintf(out, "hwm_kib=%ld anon_kib=%ld shmem_kib=%ld own_minflt=%ld\n", status_kib("VmHWM"),
            status_kib("RssAnon"), status_kib("RssShmem"), usage.ru_minflt);
    fclose(out);
}
} // namespace
