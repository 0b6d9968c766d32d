// fstatat defined in the executable takes the place of the C library's for every caller in the
// process; the real one is the next definition, found with dlsym. Both the plain and the 64-bit
// offset symbols are defined, so whichever a build's callers use is the one watched.
#undef _FILE_OFFSET_BITS
#include "after_fstatat.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace {
std::string watched;
std::function<void()> pending;
bool ran = false;

template <typename Status>
int look_then_act(const char* symbol, int dir, const char* path, Status* status, int flags) {
    using real_call = int (*)(int, const char*, Status*, int);
    static const real_call real = reinterpret_cast<real_call>(dlsym(RTLD_NEXT, symbol));
    const int result = real(dir, path, status, flags);
    if (pending && path != nullptr && watched == path) {
        const std::function<void()> action = std::move(pending);
        pending = nullptr;
        ran = true;
        action();
    }
    return result;
}
} // namespace

extern "C" int fstatat(int dir, const char* path, struct stat* status, int flags) noexcept {
    return look_then_act("fstatat", dir, path, status, flags);
}

extern "C" int fstatat64(int dir, const char* path, struct stat64* status, int flags) noexcept {
    return look_then_act("fstatat64", dir, path, status, flags);
}

namespace after_fstatat {
void arm(const std::string& name, std::function<void()> action) {
    watched = name;
    pending = std::move(action);
    ran = false;
}

bool fired() {
    return ran;
}

void disarm() {
    pending = nullptr;
}
} // namespace after_fstatat
