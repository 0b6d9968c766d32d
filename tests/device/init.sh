#!/bin/busybox sh
# shellcheck shell=dash # BusyBox sh, which dash is closest to
# The device's first process. Runs each case staged under /cases, in the order of /cases/order,
# with the shipped /usr/sbin/unseal, and records on the console, in the guest library's records
# (host/preflight/guest/records.sh), what each run did:
#   BOOT                    kernel, BusyBox, seconds since boot
#   HEX NAME/STREAM ...     what the run printed or recorded (stdout, stderr, record, services,
#                           alive)
#   RAN NAME status=S hung=0|1 pid=P limit=L staged_kib=K kib=K mounted=1 staged=1
#       launchers_started=1 outputs_kept=1 [disk_copied=1] [exists:PATH=0|1...]
#                           unseal's exit status, killed at the limit, its pid, the limit, the RAM
#                           disk's KiB once mounted and after the run, the guest's own steps (1:
#                           done; outputs_kept: the services' and record's files copied beside the
#                           output), whether each path the run deletes is still there
#   FILE NAME SIZE SHA256 HEXPATH   every regular file of the RAM disk (and /var/victim)
#   MEASURE NAME ...        seconds, peak RSS and page faults of unseal
#   CIPHER NAME ...         the bare cipher on as many bytes (cases from the disk)
#   LIMIT NAME ...          the in-place limit on the flash image after the run (the same)
#   DONE
# then powers off. It judges nothing: unseal-preflight-judge device-cases does, on the build
# host, against what cases.sh expects of each run.
#
# A case directory holds ramdisk/ (copied onto a fresh tmpfs at /mnt/ramdisk), case.conf
# (shell assignments, below), optionally onvif (IS_ONVIF's exact value), stdin and outside/
# (copied to /var/victim).

# shellcheck source=../../host/preflight/guest/guest-lib.sh
. /lib/unseal-guest/guest-lib.sh
export UNSEAL_TEST_RECORD=/run/record

print_outputs() {
    for stream in stdout stderr record services alive; do
        say_stream "$name/$stream" "/run/out/$stream"
    done
}

print_digests() {
    say_files "$name" /mnt/ramdisk /mnt/ramdisk
    [ ! -d /var/victim ] || say_files "$name" /var/victim ""
}

# "exists:PATH=0|1" for each path of gone: whether the run left it.
disk_copied_field() {
    [ -z "$disk_copied" ] || printf ' disk_copied=%s' "$disk_copied"
}

gone_fields() {
    for path in $gone; do
        exists=0
        [ -e "/mnt/ramdisk/$path" ] || [ -L "/mnt/ramdisk/$path" ] && exists=1
        printf ' exists:%s=%s' "$path" "$exists"
    done
}

run_case() {
    name=$1
    dir=/cases/$name
    case_started=$(uptime_centis)
    args=""
    ramdisk_size=64M
    limit=60
    verifier=""
    disk_bytes=""
    gone=""
    # shellcheck source=/dev/null # written by cases.sh for each case
    . "$dir/case.conf"

    mounted=0 staged=0 launchers_started=0 disk_copied=""
    mount_ramdisk "$ramdisk_size" && mounted=1
    staged_kib=$(ramdisk_kib)
    cp -a "$dir/ramdisk/." /mnt/ramdisk/ && staged=1
    if [ -n "$disk_bytes" ]; then
        disk_copied=0
        copy_flash_from_disk "$disk_bytes" && disk_copied=1
    fi
    rm -rf /var/victim
    [ -d "$dir/outside" ] && cp -a "$dir/outside" /var/victim
    place_verifier "${verifier:+yes}"
    rm -rf /run/out
    mkdir -p /run/out
    : > /run/services
    : > /run/record
    start_launchers && launchers_started=1
    unseal_args=$args
    unseal_stdin=/dev/null
    [ -f "$dir/stdin" ] && unseal_stdin="$dir/stdin"
    unseal_onvif_set=0
    [ -f "$dir/onvif" ] && unseal_onvif_set=1 && unseal_onvif=$(cat "$dir/onvif")
    unseal_limit=$limit
    run_unseal /run/out

    list_alive_launchers /run/out/alive
    stop_launchers
    outputs_kept=0
    cp /run/services /run/record /run/out/ && outputs_kept=1
    say "RAN $name status=$status hung=$hung pid=$pid limit=$limit staged_kib=$staged_kib" \
        "kib=$(ramdisk_kib) mounted=$mounted staged=$staged" \
        "launchers_started=$launchers_started outputs_kept=$outputs_kept$(disk_copied_field)$(gone_fields)"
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
}

say_boot
while read -r case_name; do
    run_case "$case_name"
done < /cases/order
power_off
