#!/bin/busybox sh
# shellcheck shell=dash # BusyBox sh, which dash is closest to
# The device's first process. Runs each case staged under /cases, in the order of /cases/order,
# with the shipped /usr/sbin/unseal, and reports on the console, one prefixed line per fact:
#   DEVICE-BOOT   kernel, BusyBox, seconds since boot
#   DEVICE-OUT    NAME STREAM| LINE   what the run printed or recorded (stdout, stderr, ...)
#   DEVICE-FILE   NAME SHA256 PATH    every regular file of the RAM disk (and /var/victim)
#   DEVICE-MEASURE NAME ...           seconds, peak RSS and peak size of unseal
#   DEVICE-CIPHER NAME ...            the bare cipher on as many bytes (cases from the disk)
#   DEVICE-CASE   NAME PASS|FAIL [WHAT FAILED...]
#   DEVICE-DONE
# then powers off. The build host compares the digests with the plaintexts'.
#
# A case directory holds ramdisk/ (copied onto a fresh tmpfs at /mnt/ramdisk), case.conf
# (shell assignments, below), optionally onvif (IS_ONVIF's exact value), stdin, outside/
# (copied to /var/victim), and expect/: for each of stdout, stderr, record, services and alive,
# FILE (exact), FILE.sorted (the same lines in any order), FILE.has / FILE.lacks (lines that
# must / must not occur as substrings). "@PID@" in an expectation stands for unseal's pid.

# shellcheck source=../../host/preflight/guest/guest-lib.sh
. /lib/unseal-guest/guest-lib.sh
export UNSEAL_TEST_RECORD=/run/record

failures=""
fail() {
    failures="$failures $*"
}

# Compares one output of the run with the case's expectations of it.
check_output() {
    got=/run/out/$1
    want=$dir/expect/$1
    if [ -f "$want" ]; then
        sed "s/@PID@/$pid/g" "$want" > /run/want
        cmp -s /run/want "$got" || fail "$1"
    fi
    if [ -f "$want.sorted" ]; then
        sort "$got" > /run/got.sorted
        sed "s/@PID@/$pid/g" "$want.sorted" | sort | cmp -s - /run/got.sorted || fail "$1.sorted"
    fi
    if [ -f "$want.has" ]; then
        while IFS= read -r line; do
            grep -qF -- "$line" "$got" || fail "$1.has[$line]"
        done < "$want.has"
    fi
    if [ -f "$want.lacks" ]; then
        while IFS= read -r line; do
            grep -qF -- "$line" "$got" && fail "$1.lacks[$line]"
        done < "$want.lacks"
    fi
}

print_outputs() {
    for stream in stdout stderr record services alive; do
        sed "s/^/DEVICE-OUT $name $stream| /" "/run/out/$stream"
    done
}

print_digests() {
    (cd /mnt/ramdisk && find . -type f | sort) | while IFS= read -r file; do
        sum=$(sha256sum "/mnt/ramdisk/$file")
        say "FILE $name ${sum%% *} ${file#./}"
    done
    [ -d /var/victim ] && find /var/victim -type f | sort | while IFS= read -r file; do
        sum=$(sha256sum "$file")
        say "FILE $name ${sum%% *} $file"
    done
}

run_case() {
    name=$1
    dir=/cases/$name
    case_started=$(uptime_centis)
    failures=""
    args=""
    ramdisk_size=64M
    limit=60
    verifier=""
    disk_bytes=""
    want_status=0
    want_kib=2097152
    gone=""
    # shellcheck source=/dev/null # written by cases.sh for each case
    . "$dir/case.conf"

    mount_ramdisk "$ramdisk_size" || fail mount
    staged_kib=$(ramdisk_kib)
    cp -a "$dir/ramdisk/." /mnt/ramdisk/ || fail staging
    if [ -n "$disk_bytes" ]; then
        copy_flash_from_disk "$disk_bytes" || fail disk_copy
    fi
    rm -rf /var/victim
    [ -d "$dir/outside" ] && cp -a "$dir/outside" /var/victim
    place_verifier "${verifier:+yes}"
    rm -rf /run/out
    mkdir -p /run/out
    : > /run/services
    : > /run/record
    start_launchers || fail not_started
    unseal_args=$args
    unseal_stdin=/dev/null
    [ -f "$dir/stdin" ] && unseal_stdin="$dir/stdin"
    unseal_onvif_set=0
    [ -f "$dir/onvif" ] && unseal_onvif_set=1 && unseal_onvif=$(cat "$dir/onvif")
    unseal_limit=$limit
    run_unseal /run/out

    list_alive_launchers /run/out/alive
    stop_launchers
    cp /run/services /run/record /run/out/
    [ -n "$hung" ] && fail "hung(${limit}s)"
    [ "$status" = "$want_status" ] || fail "status($status,want:$want_status)"
    kib=$(ramdisk_kib)
    [ "$kib" = "$want_kib" ] || fail "ramdisk_kib($kib,want:$want_kib)"
    [ "$kib" != "$staged_kib" ] || [ "$ramdisk_size" = 2G ] || fail "not_remounted($kib)"
    for path in $gone; do
        [ -e "/mnt/ramdisk/$path" ] || [ -L "/mnt/ramdisk/$path" ] && fail "not_gone($path)"
    done
    for stream in stdout stderr record services alive; do
        check_output $stream
    done

    print_outputs
    print_digests
    say "MEASURE $name seconds=$seconds peak_rss_kib=$peak_rss_kib peak_vm_kib=$peak_vm_kib" \
        "flash_bytes=$(stat -c %s /mnt/ramdisk/flash.bin 2> /dev/null || echo none)" \
        "case_seconds=$(seconds_since "$case_started")"
    [ -z "$disk_bytes" ] || say_cipher_speed "$name" "$disk_bytes"
    if [ -z "$failures" ]; then
        say "CASE $name PASS"
    else
        say "CASE $name FAIL$failures"
    fi
}

say_boot
while read -r case_name; do
    run_case "$case_name"
done < /cases/order
power_off
