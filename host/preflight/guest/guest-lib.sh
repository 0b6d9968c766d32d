# shellcheck shell=dash disable=SC2034,SC2154 # variables shared with the /init sourcing it
# What every /init of the emulated device shares, sourced by BusyBox sh: the device's mounts,
# the report lines on the console, the RAM disk, the staged package, the launchers' stand-ins and
# one run of unseal as the upgrade would start it. Report lines are "DEVICE-WHAT ...".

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

say() {
    echo "DEVICE-$*"
}

uptime_centis() {
    read -r up idle < /proc/uptime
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

# A fresh tmpfs of the given size at /mnt/ramdisk, as the launcher leaves it.
mount_ramdisk() { # SIZE
    umount /mnt/ramdisk 2> /dev/null
    mount -t tmpfs -o "size=$1,mode=0755" ramdisk /mnt/ramdisk
}

wait_for_disk() {
    tries=0
    while [ ! -b /dev/vda ] && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -b /dev/vda ]
}

# The package as the launcher unpacked it: a tar archive on the disk, onto the RAM disk.
unpack_package_from_disk() {
    wait_for_disk && tar -x -f /dev/vda -C /mnt/ramdisk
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
    [ -r "/proc/$1/stat" ] && read -r stat_pid stat_rest 2> /dev/null < "/proc/$1/stat" &&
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
    for launcher in quillerd marlow.cgi krelmond; do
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

# Runs /usr/sbin/unseal as the device's upgrade would, with the words of unseal_args, standard
# input from unseal_stdin, IS_ONVIF from unseal_onvif when unseal_onvif_set is 1, and output to
# OUT/stdout and OUT/stderr; polls its VmHWM and VmPeak from /proc and kills it after
# unseal_limit seconds. Sets pid, status, peak_rss_kib, peak_vm_kib, seconds and hung.
run_unseal() { # OUT
    started=$(uptime_centis)
    (
        if [ "${unseal_onvif_set:-0}" = 1 ]; then
            IS_ONVIF=$unseal_onvif
            export IS_ONVIF
        else
            unset IS_ONVIF
        fi
        cd /
        # shellcheck disable=SC2086 # the words of the arguments
        exec /usr/sbin/unseal $unseal_args < "${unseal_stdin:-/dev/null}" > "$1/stdout" \
            2> "$1/stderr"
    ) &
    pid=$!
    peak_rss_kib=0
    peak_vm_kib=0
    hung=""
    while alive $pid; do
        # Only while it is unseal: after the hand-over the same pid is the shell.
        if [ "$(cat /proc/$pid/comm 2> /dev/null)" = unseal ]; then
            while read -r key value unit; do
                case "$key" in
                VmHWM:) [ "$value" -gt "$peak_rss_kib" ] && peak_rss_kib=$value ;;
                VmPeak:) [ "$value" -gt "$peak_vm_kib" ] && peak_vm_kib=$value ;;
                esac
            done 2> /dev/null < /proc/$pid/status
        fi
        if [ $(($(uptime_centis) - started)) -gt $((unseal_limit * 100)) ]; then
            kill -9 $pid
            hung=1
        fi
        sleep 0.1
    done
    wait $pid
    status=$?
    seconds=$(seconds_since "$started")
}

# The bare cipher on as many bytes in whole blocks, in memory, when the image carries the program.
say_cipher_speed() { # NAME BYTES
    [ -x /opt/unseal-cipher-speed ] || return 0
    blocks=$(($2 / 16))
    [ $blocks -gt 0 ] || blocks=1
    say "CIPHER $1 $(/opt/unseal-cipher-speed $((blocks * 16)) 2>&1 | head -n 1)"
}

power_off() {
    say DONE
    sync
    poweroff -f
}
