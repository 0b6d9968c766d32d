// calloc and free defined in the executable take the place of the C library's for every caller
// in the process; the real ones stay reachable under glibc's __libc_ names (or, under
// AddressSanitizer, its __interceptor_ names).
#include "calloc_failure.hpp"

#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every block must come from, and go back to, its allocator.
extern "C" void* __interceptor_calloc(size_t count, size_t size);
extern "C" void __interceptor_free(void* block);
#define real_calloc __interceptor_calloc
#define real_free __interceptor_free
#else
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);
#define real_calloc __libc_calloc
#define real_free __libc_free
#endif

namespace {
// Plain globals only: these run inside the allocator, where nothing may allocate.
bool armed = false;
int calls = 0;
int failing_call = 0;
constexpr int tracked_capacity = 16;
void* tracked[tracked_capacity];
} // namespace

extern "C" void* calloc(size_t count, size_t size) noexcept {
    if (!armed)
        return real_calloc(count, size);
    if (++calls == failing_call)
        return nullptr;
    void* block = real_calloc(count, size);
    for (void*& slot : tracked)
        if (slot == nullptr) {
            slot = block;
            break;
        }
    return block;
}

extern "C" void free(void* block) noexcept {
    if (armed && block != nullptr)
        for (void*& slot : tracked)
            if (slot == block)
                slot = nullptr;
    real_free(block);
}

namespace calloc_failure {
void arm(int nth) {
    for (void*& slot : tracked)
        slot = nullptr;
    calls = 0;
    failing_call = nth;
    armed = true;
}

void disarm() {
    armed = false;
}

int outstanding() {
    int count = 0;
    for (void* slot : tracked)
        count += slot != nullptr;
    return count;
}
} // namespace calloc_failure
