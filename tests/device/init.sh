#!/bin/busybox sh
# shellcheck shell=dash # BusyBox sh, which dash is closest to
# The device's first process. Runs each case staged under /cases, in the order of /cases/order,
# with the shipped /usr/sbin/unseal, and reports on the console in the guest library's records
# (host/preflight/guest/records.sh):
#   BOOT                    kernel, BusyBox, seconds since boot
#   HEX NAME/STREAM ...     what the run printed or recorded (stdout, stderr, ...)
#   FILE NAME SIZE SHA256 HEXPATH   every regular file of the RAM disk (and /var/victim)
#   MEASURE NAME ...        seconds, peak RSS and page faults of unseal
#   CIPHER NAME ...         the bare cipher on as many bytes (cases from the disk)
#   LIMIT NAME ...          the in-place limit on the flash image after the run (the same)
#   CASE NAME PASS|FAIL [WHAT FAILED...]
#   DONE
# then powers off. The build host decodes them with unseal-preflight-judge records and
# compares the digests with the plaintexts'.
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
        say_stream "$name/$stream" "/run/out/$stream"
    done
}

print_digests() {
    say_files "$name" /mnt/ramdisk /mnt/ramdisk
    [ ! -d /var/victim ] || say_files "$name" /var/victim ""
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
    want_kib=$device_ramdisk_kib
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
    [ "$hung" = 1 ] && fail "hung(${limit}s)"
    [ "$status" = "$want_status" ] || fail "status($status,want:$want_status)"
    kib=$(ramdisk_kib)
    [ "$kib" = "$want_kib" ] || fail "ramdisk_kib($kib,want:$want_kib)"
    [ "$kib" != "$staged_kib" ] || [ "$ramdisk_size" = "$device_ramdisk_size" ] || fail "not_remounted($kib)"
    for path in $gone; do
        [ -e "/mnt/ramdisk/$path" ] || [ -L "/mnt/ramdisk/$path" ] && fail "not_gone($path)"
    done
    for stream in stdout stderr record services alive; do
        check_output $stream
    done

    print_outputs
    print_digests
    say "MEASURE $name seconds=$seconds peak_rss_kib=$peak_rss_kib major_faults=$major_faults" \
        "minor_faults=$minor_faults" \
        "flash_bytes=$(stat -c %s /mnt/ramdisk/flash.bin 2> /dev/null || echo none)" \
        "case_seconds=$(seconds_since "$case_started")"
    if [ -n "$disk_bytes" ]; then
        say_cipher_speed "$name" "$disk_bytes"
        say_in_place_limit "$name" /mnt/ramdisk/flash.bin
    fi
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
