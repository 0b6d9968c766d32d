#!/bin/busybox sh
# The device's first process. Runs each case staged under /cases, in the order of /cases/order,
# with the shipped /usr/sbin/unseal, and reports on the console, one prefixed line per fact:
#   DEVICE-BOOT   kernel, BusyBox, seconds since boot
#   DEVICE-OUT    NAME STREAM| LINE   what the run printed or recorded (stdout, stderr, ...)
#   DEVICE-FILE   NAME SHA256 PATH    every regular file of the RAM disk (and /var/victim)
#   DEVICE-MEASURE NAME ...           seconds, peak RSS and peak size of unseal
#   DEVICE-CASE   NAME PASS|FAIL [WHAT FAILED...]
#   DEVICE-DONE
# then powers off. The build host compares the digests with the plaintexts'.
#
# A case directory holds ramdisk/ (copied onto a fresh tmpfs at /mnt/ramdisk), case.conf
# (shell assignments, below), optionally onvif (IS_ONVIF's exact value), stdin, outside/
# (copied to /var/victim), and expect/: for each of stdout, stderr, record, services and alive,
# FILE (exact), FILE.sorted (the same lines in any order), FILE.has / FILE.lacks (lines that
# must / must not occur as substrings). "@PID@" in an expectation stands for unseal's pid.

/bin/busybox mkdir -p /proc /sys /dev /run /tmp /var /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
dmesg -n 1
# The flash image of a large case comes on a virtio disk; both drivers are modules.
for module in /lib/modules/virtio_mmio.ko /lib/modules/virtio_blk.ko; do
    [ -f "$module" ] && insmod "$module"
done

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

ramdisk_kib() {
    df -k /mnt/ramdisk | awk 'NR == 2 { print $2 }'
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
            [ $tries -lt 250 ] || {
                fail "not_started(${entry%%:*})"
                break
            }
            sleep 0.02
            tries=$((tries + 1))
        done
    done
}

# Those still running after the run, once the killed ones have had 2 s to go.
list_alive_launchers() {
    tries=0
    while :; do
        : > /run/out/alive
        for entry in $launchers; do
            alive "${entry#*:}" && echo "${entry%%:*}" >> /run/out/alive
        done
        [ -s /run/out/alive ] && [ $tries -lt 40 ] || break
        sleep 0.05
        tries=$((tries + 1))
    done
}

stop_launchers() {
    for entry in $launchers; do
        kill -9 "${entry#*:}" 2> /dev/null
    done
    wait
}

# Runs unseal as the device's upgrade would, polling its VmHWM and VmPeak from /proc; kills it
# after $limit seconds. Sets status, peak_rss_kib, peak_vm_kib, seconds.
run_unseal() {
    stdin=/dev/null
    [ -f "$dir/stdin" ] && stdin="$dir/stdin"
    started=$(uptime_centis)
    (
        if [ -f "$dir/onvif" ]; then
            IS_ONVIF=$(cat "$dir/onvif")
            export IS_ONVIF
        else
            unset IS_ONVIF
        fi
        export UNSEAL_TEST_RECORD=/run/record
        cd /
        # shellcheck disable=SC2086 # the case's arguments, split into words
        exec /usr/sbin/unseal $args < "$stdin" > /run/out/stdout 2> /run/out/stderr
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
        if [ $(($(uptime_centis) - started)) -gt $((limit * 100)) ]; then
            kill -9 $pid
            hung=1
        fi
        sleep 0.1
    done
    wait $pid
    status=$?
    seconds=$(seconds_since "$started")
}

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

# Copies the flash image of a large case from the disk, which holds it padded to whole MiB.
copy_flash_from_disk() {
    tries=0
    while [ ! -b /dev/vda ] && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    whole=$((disk_bytes / 1048576))
    rest=$((disk_bytes % 1048576))
    dd if=/dev/vda of=/mnt/ramdisk/flash.bin bs=1M count=$whole iflag=direct 2> /dev/null
    [ $rest -eq 0 ] || dd if=/dev/vda bs=1M skip=$whole count=1 iflag=direct 2> /dev/null |
        head -c $rest >> /mnt/ramdisk/flash.bin
    [ "$(stat -c %s /mnt/ramdisk/flash.bin)" = "$disk_bytes" ]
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
    . "$dir/case.conf"

    umount /mnt/ramdisk 2> /dev/null
    mount -t tmpfs -o "size=$ramdisk_size,mode=0755" ramdisk /mnt/ramdisk || fail mount
    staged_kib=$(ramdisk_kib)
    cp -a "$dir/ramdisk/." /mnt/ramdisk/ || fail staging
    if [ -n "$disk_bytes" ]; then
        copy_flash_from_disk || fail disk_copy
    fi
    rm -rf /var/victim
    [ -d "$dir/outside" ] && cp -a "$dir/outside" /var/victim
    rm -f /usr/bin/verify_pkg
    [ -n "$verifier" ] && cp -a /opt/verify_pkg /usr/bin/verify_pkg
    rm -rf /run/out
    mkdir -p /run/out
    : > /run/services
    : > /run/record
    start_launchers

    run_unseal

    list_alive_launchers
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
    if [ -z "$failures" ]; then
        say "CASE $name PASS"
    else
        say "CASE $name FAIL$failures"
    fi
}

ln -sf /proc/mounts /etc/mtab
say "BOOT kernel=$(uname -r) machine=$(uname -m) busybox=$(busybox | head -n 1 | cut -d' ' -f2)" \
    "uptime=$(seconds_since 0)"
while read -r case_name; do
    run_case "$case_name"
done < /cases/order
say DONE
sync
poweroff -f
