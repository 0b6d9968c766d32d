# shellcheck shell=dash disable=SC2154 # ramdisk_size and ramdisk_inodes come from /preflight.conf
# The fault drills, sourced by the preflight's /init after guest-lib.sh: after the run on the
# package as it is, the same build on copies of it, each with one fault a release can carry. The
# second disk (serial "second") is a tar archive of the drills' folder: drills.conf, a line
# "NAME ramdisk_kib=KIB|- remount=yes|no handover=yes|no" per drill in the order they run, and
# NAME/, the files that replace the package's at the same paths, with their modes. Each drill is
# recorded as DRILL NAME, the main run's records from STAGED to LISTED, DRILLED NAME.

# The disk whose serial is SERIAL, as /dev/vdX, once the kernel has it.
disk_with_serial() { # SERIAL
    tries=0
    while [ $tries -lt 50 ]; do
        for serial in /sys/block/vd*/serial; do
            [ "$(cat "$serial" 2> /dev/null)" = "$1" ] || continue
            serial=${serial%/serial}
            echo "/dev/${serial##*/}"
            return 0
        done
        sleep 0.1
        tries=$((tries + 1))
    done
    return 1
}

# The two disks by their serials (the package's is the other one), and the drills' list in
# /run/drills.conf: sets drills_disk, package_disk and drill_count.
prepare_drills() {
    drills_disk=$(disk_with_serial second) || return 1
    for block in /sys/block/vd*; do
        # shellcheck disable=SC2034 # guest-lib.sh's staging reads it
        [ "/dev/${block##*/}" = "$drills_disk" ] || package_disk=/dev/${block##*/}
    done
    tar -x -O -f "$drills_disk" ./drills.conf > /run/drills.conf || return 1
    drill_count=$(grep -c . /run/drills.conf)
}

# The package staged as for the main run, then the drill's files over it: each truncated and
# written in place (a hard link keeps its other names), with the mode it has in the archive, as
# its directories, which the judge gives the package's modes.
stage_drill() {
    unpack_package_from_disk &&
        tar -x -f "$drills_disk" -C /mnt/ramdisk --overwrite --strip-components=2 "./$drill"
}

# A /bin/sh whose "mount ... remount" fails, as on a device whose RAM disk cannot grow; any
# other command is BusyBox's sh's. unseal remounts through system(), that is /bin/sh -c: a mount
# first in PATH would not do, as BusyBox's sh runs its own applets before it looks at PATH. It
# fails without a word: unseal does not look at the remount's outcome, and what it prints is
# the device build's output, which the judge reads.
make_failing_remount() { # FILE
    cat > "$1" << 'EOF_SH' && chmod 755 "$1"
#!/bin/busybox sh
if [ "$1" = -c ]; then
    case "$2" in
    mount\ *remount*) exit 1 ;;
    esac
fi
exec /bin/busybox sh "$@"
EOF_SH
}

# The failing remount's /bin/sh in place, for unseal's run alone (a script run meanwhile, such as
# a launcher's, would be named after BusyBox instead of itself), and BusyBox's put back.
failing_remount_on() {
    mv /bin/sh /run/sh.kept && cp /run/failing-remount /bin/sh
}

failing_remount_off() {
    mv -f /run/sh.kept /bin/sh
}

# One drill: a fresh RAM disk (the main run's size, or the drill's KiB), the package staged again
# with the drill's files, unseal run with -d (without with the hand-over), its records.
run_drill() { # NAME RAMDISK_KIB REMOUNT HANDOVER RUNS
    drill=$1
    say "DRILL $drill"
    size=$ramdisk_size
    [ "$2" = - ] || size=${2}k
    mount_ramdisk "$size" "$ramdisk_inodes"
    # shellcheck disable=SC2034 # run_unseal's words
    unseal_args=-d
    # shellcheck disable=SC2034 # as above
    [ "$4" = no ] || unseal_args=""
    if [ "$3" = yes ]; then
        staged_run stage_drill "$5"
    else
        staged_run stage_drill "$5" failing_remount_on failing_remount_off
    fi
    say "DRILLED $drill"
}

# Every drill of /run/drills.conf in turn, each line read apart: nothing a run starts reads the
# list as its standard input.
run_drills() {
    make_failing_remount /run/failing-remount || return 1
    done_drills=0
    while [ $done_drills -lt "$drill_count" ]; do
        done_drills=$((done_drills + 1))
        read -r name ramdisk remount handover << EOF_LINE
$(grep . /run/drills.conf | sed -n "${done_drills}p")
EOF_LINE
        run_drill "$name" "${ramdisk#ramdisk_kib=}" "${remount#remount=}" "${handover#handover=}" \
            $((drill_count - done_drills + 1))
    done
}
