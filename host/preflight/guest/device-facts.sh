# shellcheck shell=sh disable=SC2034 # every name here is read by the files that source it
# The device as unseal knows it, for the shell programs that stand in for it (sourced by bash and
# by the guest's BusyBox sh): the processes unseal kills by name, the first always and the
# launchers unless the upgrade came through ONVIF; the services it stops through /etc/init.d, in
# its order; the size= it remounts the RAM disk with, and that size in KiB as df shows it.
# tests/device_code/device_facts_test.cpp holds every value to the device's own
# (upgrade/device_processes.hpp, package/package.hpp).
device_killed_always="quillerd"
device_launchers="marlow.cgi krelmond"
device_services="brantd fenwick corvexer tarn hollowd pellad"
device_ramdisk_size=2G
device_ramdisk_kib=2097152
# Every process of the device that unseal kills, in its order.
device_processes="$device_killed_always $device_launchers"
