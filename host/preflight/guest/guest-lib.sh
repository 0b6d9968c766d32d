# shellcheck shell=dash
# What every /init of the emulated device shares, sourced by BusyBox sh: the device's mounts,
# the report records on the console (records.sh, with /token, made by the build host for this
# boot alone), the RAM disk, the staged package, the launchers' stand-ins and one run of unseal
# as the upgrade would start it.

/bin/busybox mkdir -p /proc /sys /dev /run /tmp /var /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
dmesg -n 1
# A package or a large flash image comes on a virtio disk; both drivers may be modules.
for module in /lib/modules/virtio_mmio.ko /lib/modules/virtio_blk.ko; do
    [ -f "$module" ] && insmod "$module"
done
# mount finds the RAM disk by its mount point alone in the kernel's table.
ln -sf /proc/mounts /etc/mtab

read -r guest_token < /token
# shellcheck source=host/preflight/guest/device-facts.sh
. /lib/unseal-guest/device-facts.sh
guest_describe_file=/lib/unseal-guest/describe-file
# shellcheck source=records.sh
. /lib/unseal-guest/records.sh

uptime_centis() {
    read -r up _ < /proc/uptime
    echo $((${up%.*} * 100 + 1${up#*.} - 100))
}

seconds_since() {
    now=$(uptime_centis)
    printf '%d.%02d' $(((now - $1) / 100)) $(((now - $1) % 100))
}

say_boot() {
    say "BOOT kernel=$(uname -r) machine=$(uname -m)" \
        "busybox=$(busybox | head -n 1 | cut -d' ' -f2) uptime=$(seconds_since 0)"
}

ramdisk_kib() {
    df -k /mnt/ramdisk | awk 'NR == 2 { print $2 }'
}

# A fresh tmpfs of the given size at /mnt/ramdisk, as the launcher leaves it; with INODES, it
# holds that many files, however few pages they take.
mount_ramdisk() { # SIZE [INODES]
    umount /mnt/ramdisk 2> /dev/null
    mount -t tmpfs -o "size=$1${2:+,nr_inodes=$2},mode=0755" ramdisk /mnt/ramdisk
}

wait_for_disk() { # [DISK]
    tries=0
    while [ ! -b "${1:-/dev/vda}" ] && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -b "${1:-/dev/vda}" ]
}

# The package as the launcher unpacked it: a tar archive on the disk (package_disk, when a second
# disk has made it another than /dev/vda), onto the RAM disk.
unpack_package_from_disk() {
    wait_for_disk "${package_disk:-}" && tar -x -f "${package_disk:-/dev/vda}" -C /mnt/ramdisk
}

# A flash image alone on the disk, padded to whole MiB: its first BYTES bytes.
copy_flash_from_disk() { # BYTES
    wait_for_disk || return 1
    whole=$(($1 / 1048576))
    rest=$(($1 % 1048576))
    dd if=/dev/vda of=/mnt/ramdisk/flash.bin bs=1M count=$whole iflag=direct 2> /dev/null
    [ $rest -eq 0 ] || dd if=/dev/vda bs=1M skip=$whole count=1 iflag=direct 2> /dev/null |
        head -c $rest >> /mnt/ramdisk/flash.bin
    [ "$(stat -c %s /mnt/ramdisk/flash.bin)" = "$1" ]
}

# The state letter of a process, empty once it is gone.
process_state() {
    state=""
    [ -r "/proc/$1/stat" ] && read -r _ stat_rest 2> /dev/null < "/proc/$1/stat" &&
        state=${stat_rest##*) } && state=${state%% *}
    echo "$state"
}

alive() {
    state=$(process_state "$1")
    [ -n "$state" ] && [ "$state" != Z ]
}

# The device's long-running processes that unseal stops by name (stand-ins of those names).
# Sets launchers to "NAME:PID ..."; returns 1 if one did not start.
start_launchers() {
    launchers=""
    for launcher in $device_processes; do
        "/opt/launchers/$launcher" &
        launchers="$launchers $launcher:$!"
    done
    # unseal finds them by name: wait until each has become its program.
    for entry in $launchers; do
        tries=0
        while [ "$(cat "/proc/${entry#*:}/comm" 2> /dev/null)" != "${entry%%:*}" ]; do
            [ $tries -lt 250 ] || return 1
            sleep 0.02
            tries=$((tries + 1))
        done
    done
}

# Those still running after the run, once the killed ones have had 2 s to go, into FILE.
list_alive_launchers() { # FILE
    tries=0
    while :; do
        : > "$1"
        for entry in $launchers; do
            alive "${entry#*:}" && echo "${entry%%:*}" >> "$1"
        done
        # shellcheck disable=SC2015 # either test failing leads on
        [ -s "$1" ] && [ $tries -lt 40 ] || break
        sleep 0.05
        tries=$((tries + 1))
    done
}

stop_launchers() {
    for entry in $launchers; do
        kill -9 "${entry#*:}" 2> /dev/null
    done
}

# The device's package verifier is there or not.
place_verifier() { # yes|no
    rm -f /usr/bin/verify_pkg
    [ "$1" = yes ] && cp -a /opt/verify_pkg /usr/bin/verify_pkg
}

# unseal's own limit, within the boot's (limit, the /init's setting): room left after it for the
# records of a run that hung (a hand-over that never ends), a listing of every file taking about
# as long as the staging; the boot's time left shared among the RUNS still to come (this one, and
# each drill's).
# shellcheck disable=SC2154 # limit is the /init's
unseal_limit_within() { # STAGING_SECONDS [RUNS]
    left=$(((limit - $(uptime_centis) / 100) / ${2:-1} - 3 * $1 - 10))
    [ $left -ge 1 ] || left=1
    echo $left
}

# The records of one run of unseal, after it, from run_unseal's results and before_kib and
# after_kib: what it printed, RUN, and every entry and file of the RAM disk, then LISTED.
# shellcheck disable=SC2154 # before_kib, after_kib and unseal_limit are the /init's
say_run() {
    say_stream stdout /run/out/stdout
    say_stream stderr /run/out/stderr
    say "RUN status=$status seconds=$seconds peak_rss_kib=$peak_rss_kib major_faults=$major_faults" \
        "minor_faults=$minor_faults ramdisk_before_kib=$before_kib ramdisk_after_kib=$after_kib" \
        "hung=$hung limit=$unseal_limit"
    (cd /mnt/ramdisk && find . -print0) > /run/order 2> /dev/null
    say_stream order /run/order
    say_entries entries /mnt/ramdisk
    say_files ramdisk /mnt/ramdisk /mnt/ramdisk
    say LISTED
}

# Runs /usr/sbin/unseal as the device's upgrade would (in the userland unseal_root, when it is
# set, with chroot), with the words of unseal_args, standard input from unseal_stdin, IS_ONVIF
# from unseal_onvif when unseal_onvif_set is 1, and output to OUT/stdout and OUT/stderr, killed after unseal_limit seconds. Nothing polls it while it runs:
# BusyBox time gives its peak RSS (the kernel's maximum of unseal's process, in KiB, whatever
# BusyBox's time prints; with the hand-over it execs where there is one) and page faults once it
# has ended. Sets pid, status, peak_rss_kib, major_faults, minor_faults, seconds and hung: BusyBox
# sh has no other way to hand a caller seven results.
# shellcheck disable=SC2034,SC2154 # its results, and the unseal_* its caller sets: the /init's
run_unseal() { # OUT
    started=$(uptime_centis)
    rm -f "$1/pid" "$1/time"
    (
        if [ "${unseal_onvif_set:-0}" = 1 ]; then
            IS_ONVIF=$unseal_onvif
            export IS_ONVIF
        else
            unset IS_ONVIF
        fi
        cd /
        # time's child keeps its pid through timeout and sh (and chroot into unseal_root, the
        # userland, when it is set) into unseal, and so into the hand-over's shell: the pid
        # recorded is unseal's.
        # shellcheck disable=SC2016,SC2086 # $$ is the inner shell's; the words of the arguments
        exec time -v -o "$1/time" timeout -s KILL "$unseal_limit" \
            sh -c 'echo $$ > "$0/pid" && exec "$@"' "$1" \
            ${unseal_root:+chroot "$unseal_root"} /usr/sbin/unseal $unseal_args \
            < "${unseal_stdin:-/dev/null}" > "$1/stdout" 2> "$1/stderr"
    )
    status=$?
    seconds=$(seconds_since "$started")
    pid=$(cat "$1/pid" 2> /dev/null)
    hung=0
    ! grep -q "terminated by signal 9" "$1/time" 2> /dev/null || hung=1
    [ -n "${guest_rss_factor:-}" ] || guest_rss_factor=$(rss_factor) # once a boot
    peak_rss_kib=$(($(time_field "$1/time" "Maximum resident set size") / guest_rss_factor))
    major_faults=$(time_field "$1/time" "Major")
    minor_faults=$(time_field "$1/time" "Minor")
}

# BusyBox time takes the kernel's maximum RSS, already in KiB, for a count of pages: Debian's
# 1.35 prints 4 times the figure (the page size in KiB). A dd whose 32 MiB buffer is resident
# gives the factor of this BusyBox, 1 where its time is right. (A process's own VmHWM cannot:
# the kernel adds up a small process's pages only now and then.)
rss_factor() {
    time -v -o /tmp/rss-time dd if=/dev/zero of=/dev/null bs=32M count=1 2> /dev/null
    factor=$(($(time_field /tmp/rss-time "Maximum resident set size") / 32768))
    rm -f /tmp/rss-time
    [ "$factor" -ge 1 ] || factor=1
    echo "$factor"
}

# A figure of BusyBox time -v's report, 0 when it is not there.
time_field() { # FILE LABEL
    value=$(sed -n "s/^[[:space:]]*$2[^:]*: *\([0-9]*\).*/\1/p" "$1" 2> /dev/null | head -n 1)
    echo "${value:-0}"
}

# The bare cipher on as many bytes in whole blocks, in memory, when the image carries the program.
say_cipher_speed() { # NAME BYTES
    [ -x /opt/unseal-cipher-speed ] || return 0
    blocks=$(($2 / 16))
    [ $blocks -gt 0 ] || blocks=1
    say "CIPHER $1 $(/opt/unseal-cipher-speed $((blocks * 16)) 2>&1 | head -n 1)"
}

# The in-place limit on FILE, whose bytes are lost, when the image carries the program.
say_in_place_limit() { # NAME FILE
    [ -x /opt/unseal-cipher-speed ] || return 0
    say "LIMIT $1 $(/opt/unseal-cipher-speed --in-place "$2" 2>&1 | head -n 1)"
}

power_off() {
    say DONE
    sync
    poweroff -f
}
