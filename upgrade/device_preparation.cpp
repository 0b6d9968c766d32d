// Quiets the device before its package is rewritten.
#include "upgrade.hpp"

#include "package/package.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr const char service_shutdown_command[] = "killall -9 quillerd >/dev/null 2>&1 ;"
                                                  "/etc/init.d/brantd stop >/dev/null 2>&1 ;"
                                                  "/etc/init.d/fenwick stop >/dev/null 2>&1 ;"
                                                  "/etc/init.d/corvexer stop >/dev/null 2>&1 ;"
                                                  "/etc/init.d/tarn stop >/dev/null 2>&1 ;"
                                                  "/etc/init.d/hollowd stop >/dev/null 2>&1 ;"
                                                  "/etc/init.d/pellad stop >/dev/null 2>&1 ;";
constexpr const char launcher_shutdown_command[] =
    "killall -9 marlow.cgi >/dev/null 2>&1 ;killall -9 krelmond >/dev/null 2>&1 ;";

// An upgrade started through ONVIF keeps its launcher and its standard input.
bool started_through_onvif() {
    const char* value = getenv("IS_ONVIF");
    return value != nullptr && std::strcmp(value, "1") == 0;
}
} // namespace

void prepare_device() {
    (void)system(service_shutdown_command);
    (void)unlink(staging::package_archive);
    if (started_through_onvif())
        return;
    (void)system(launcher_shutdown_command);
    (void)freopen("/dev/null", "r", stdin);
}
