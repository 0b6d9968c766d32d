// Quiets the device before its package is rewritten.
#include "upgrade.hpp"

#include "common/constant_text.hpp"
#include "device_processes.hpp"
#include "package/package.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr char kill_start[] = "killall -9 ";
constexpr char stop_start[] = "/etc/init.d/";
constexpr char quiet_end[] = " >/dev/null 2>&1 ;";
constexpr char stop_quiet_end[] = " stop >/dev/null 2>&1 ;";
// Built at compile time from the device_processes lists: one quiet killall for each process that
// is always killed, then one quiet init-script stop for each service, in list order.
constexpr auto service_shutdown_command =
    joined(each_between<device_processes::killed_always, kill_start, quiet_end>(),
           each_between<device_processes::stopped_services, stop_start, stop_quiet_end>());
constexpr auto launcher_shutdown_command =
    each_between<device_processes::launchers, kill_start, quiet_end>();

// An upgrade started through ONVIF keeps its launcher and its standard input.
bool started_through_onvif() {
    const char* value = getenv("IS_ONVIF");
    // Only the exact value "1" counts, so an unset or other value takes the full shutdown.
    return value != nullptr && std::strcmp(value, "1") == 0;
}
} // namespace

// The services are stopped and the staged archive is deleted in every case, with both results
// ignored; the launchers are killed and stdin is reopened on /dev/null only when ONVIF did not
// start the upgrade.
void prepare_device() {
    (void)system(service_shutdown_command.chars);
    (void)unlink(staging::package_archive);
    if (started_through_onvif())
        return;
    (void)system(launcher_shutdown_command.chars);
    (void)freopen("/dev/null", "r", stdin);
}
