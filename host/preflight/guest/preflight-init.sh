#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # BusyBox sh, which dash is closest to; the settings
# come from /preflight.conf
# The device's first process for one preflight: the package from the disk onto the RAM disk, the
# device's services and launchers as an upgrade finds them, unseal -d as root, then what the build
# host needs to judge the run, one prefixed line per fact on the console:
#   DEVICE-BOOT    kernel, BusyBox, seconds since boot
#   DEVICE-STAGED  ok | failed
#   DEVICE-OUT     stdout|LINE or stderr|LINE   what unseal printed
#   DEVICE-RUN     status=S seconds=T peak_rss_kib=K peak_vm_kib=V ramdisk_before_kib=B
#                  ramdisk_after_kib=A hung=0|1
#   DEVICE-FILE    SIZE SHA256 HEXPATH    every regular file of the RAM disk, its path in hex
#   DEVICE-SCRIPT  NAME ok | NAME missing | NAME refused|MESSAGE   BusyBox sh -n on the script
#   DEVICE-CIPHER  preflight bytes=N seconds=S mib_per_s=R   the bare cipher, when it is there
#   DEVICE-DONE
# /preflight.conf sets ramdisk_size, verifier (yes|no), limit (seconds) and cipher_bytes.

# shellcheck source=guest-lib.sh
. /lib/unseal-guest/guest-lib.sh
# shellcheck source=/dev/null # written for each preflight
. /preflight.conf

check_script() { # NAME
    file=/mnt/ramdisk/setup/$1
    if [ ! -f "$file" ]; then
        say "SCRIPT $1 missing"
    elif sh -n "$file" > /run/syntax 2>&1; then
        say "SCRIPT $1 ok"
    else
        say "SCRIPT $1 refused|$(tr '\n' ' ' < /run/syntax | sed 's/ *$//')"
    fi
}

say_boot
mount_ramdisk "$ramdisk_size"
if unpack_package_from_disk; then
    say "STAGED ok"
else
    say "STAGED failed"
fi
before_kib=$(ramdisk_kib)
place_verifier "$verifier"
mkdir -p /run/out
start_launchers || say "STAGED launchers_not_started"
unseal_args=-d
unseal_limit=$limit
run_unseal /run/out
stop_launchers
after_kib=$(ramdisk_kib)
sed 's/^/DEVICE-OUT stdout|/' /run/out/stdout
sed 's/^/DEVICE-OUT stderr|/' /run/out/stderr
say "RUN status=$status seconds=$seconds peak_rss_kib=$peak_rss_kib peak_vm_kib=$peak_vm_kib" \
    "ramdisk_before_kib=$before_kib ramdisk_after_kib=$after_kib hung=${hung:-0}"
find /mnt/ramdisk -type f -exec /lib/unseal-guest/describe-file {} \;
check_script check
check_script patch
say_cipher_speed preflight "$cipher_bytes"
power_off
