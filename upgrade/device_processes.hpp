// What the device runs while an upgrade starts, by name: the services unseal stops through their
// init scripts and the processes it kills. The tests' stand-ins are made from these lists (the
// shell's copy, host/preflight/guest/device-facts.sh, is checked against them).
#pragma once

namespace device_processes {
// Killed first, however the upgrade was started.
inline constexpr const char* const killed_always[] = {"quillerd"};
// Stopped through /etc/init.d, in this order.
inline constexpr const char* const stopped_services[] = {"brantd", "fenwick", "corvexer",
                                                         "tarn",   "hollowd", "pellad"};
// Killed unless the upgrade came through ONVIF, which keeps its launcher.
inline constexpr const char* const launchers[] = {"marlow.cgi", "krelmond"};
} // namespace device_processes
