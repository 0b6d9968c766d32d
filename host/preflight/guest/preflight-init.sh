#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # BusyBox sh, which dash is closest to; the settings
# come from /preflight.conf
# The device's first process for one preflight: the package from the disk onto the RAM disk, the
# device's services and launchers as an upgrade finds them, unseal -d as root, then what the build
# host needs to judge the run, as records of the guest library (host/preflight/guest_protocol.hpp):
#   BOOT, STAGED ok|failed|launchers_not_started, HEX staging (tar's complaints; after a failed
#   staging, DONE and nothing else),
#   HEX stdout and HEX stderr (what unseal printed), RUN status=S seconds=T peak_rss_kib=K
#   major_faults=F minor_faults=N ramdisk_before_kib=B ramdisk_after_kib=A hung=0|1 limit=L
#   (unseal's own limit, seconds),
#   HEX order (every entry of the RAM disk, "./setup/..." in the walk's order, each ended by a
#   NUL byte), HEX entries (every other entry than a regular file, its type and a link's text:
#   records.sh's say_entries), FILE ramdisk SIZE SHA256 HEXPATH for every regular file, LISTED,
#   SCRIPT check|patch ok|missing|refused|no_interpreter (package-scripts.sh), then with drills
#   each drill's DRILL NAME, the same records from STAGED to LISTED, DRILLED NAME (drills.sh),
#   CIPHER preflight ... (the bare cipher), LIMIT preflight ... (the in-place limit, on
#   flash.bin), DONE.
# /preflight.conf sets ramdisk_size and ramdisk_inodes, verifier (yes|no), limit (seconds),
# cipher_bytes and drills (yes|no: the fault drills on the second disk).

# shellcheck source=guest-lib.sh
. /lib/unseal-guest/guest-lib.sh
# shellcheck source=package-scripts.sh
. /lib/unseal-guest/package-scripts.sh
# shellcheck source=drills.sh
. /lib/unseal-guest/drills.sh
# shellcheck source=/dev/null # written for each preflight
. /preflight.conf

# One run on the RAM disk as mounted: the package staged by the command STAGE (its complaints on
# standard error), then unseal with the words of unseal_args, its records from STAGED to LISTED;
# BEFORE and AFTER, when given, are run just before unseal and just after it.
# Returns 1 when the staging failed, after its records: then nothing was run.
staged_run() { # STAGE RUNS [BEFORE AFTER]
    staging_began=$(uptime_centis)
    if $1 2> /run/staging; then
        say "STAGED ok"
    else
        # A package only partly staged is no run of the device's: nothing is run or measured.
        say_stream staging /run/staging
        say "STAGED failed"
        return 1
    fi
    staging_seconds=$((($(uptime_centis) - staging_began) / 100))
    before_kib=$(ramdisk_kib)
    place_verifier "$verifier"
    mkdir -p /run/out
    start_launchers || say "STAGED launchers_not_started"
    unseal_limit=$(unseal_limit_within "$staging_seconds" "$2")
    ${3:-:}
    run_unseal /run/out
    ${4:-:}
    stop_launchers
    after_kib=$(ramdisk_kib)
    say_run
}

say_boot
drill_count=0
[ "${drills:-no}" = no ] || prepare_drills
mount_ramdisk "$ramdisk_size" "$ramdisk_inodes"
unseal_args=-d
staged_run unpack_package_from_disk $((drill_count + 1)) || power_off
check_script check
check_script patch
[ "$drill_count" -eq 0 ] || run_drills
say_cipher_speed preflight "$cipher_bytes"
say_in_place_limit preflight /mnt/ramdisk/flash.bin
power_off
