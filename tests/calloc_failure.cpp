// calloc and free defined in the executable take the place of the C library's for every caller
// in the process; the real ones stay reachable under glibc's __libc_ names.
#include "calloc_failure.hpp"

#include <stdlib.h>

extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void __libc_free(void* block);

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
        return __libc_calloc(count, size);
    if (++calls == failing_call)
        return nullptr;
    void* block = __libc_calloc(count, size);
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
    __libc_free(block);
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
