#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154 # BusyBox sh; the settings come from /preflight.conf
# The recorder of one preflight on the device's own userland, in the root /recorder of the
# initramfs (rootfs-recorder): the userland from the last virtio disk into a tmpfs as root, its
# /proc, /sys, /dev and the RAM disk mounted inside it, the package from the first disk onto the
# RAM disk, unseal's preparation tried (preparation.sh), then unseal -d run in the userland with
# chroot, so that its commands are the userland's own. The records are those of
# preflight-init.sh, with STAGED no_userland|no_unseal (and HEX userland, the extraction's
# complaints) when the userland cannot be made ready, MEASURE userland used_kib=U memory_kib=T
# available_kib=A (its tmpfs's use, the guest's memory and what is available once all is in
# place), and those of preparation.sh.
# /preflight.conf sets what preflight-init.sh's does (but verifier: the userland's own
# /usr/bin/verify_pkg decides), userland_form (tar|cpio|squashfs|ext), userland_modules (those
# that mount its image, in /lib/modules, in order), install_unseal (yes: /opt/unseal
# becomes the userland's /usr/sbin/unseal; no: the userland's own runs), start_services (yes|no)
# and prep_limit (seconds).

# shellcheck source=guest-lib.sh
. /lib/unseal-guest/guest-lib.sh
# shellcheck source=preparation.sh
. /lib/unseal-guest/preparation.sh
# shellcheck source=package-scripts.sh
. /lib/unseal-guest/package-scripts.sh
# shellcheck source=/dev/null # written for each preflight
. /preflight.conf
userland=/userland

# The host's packing puts the userland's disk after the package's: /dev/vdb, named "userland".
wait_for_userland_disk() {
    tries=0
    while [ "$(cat /sys/block/vdb/serial 2> /dev/null)" != userland ] && [ $tries -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    [ -b /dev/vdb ] && [ "$(cat /sys/block/vdb/serial 2> /dev/null)" = userland ]
}

# An image the kernel mounts, read-only, with the modules the host picked, copied whole.
copy_userland_image() {
    for module in $userland_modules; do
        insmod "/lib/modules/$module" || return 1
    done
    type=squashfs
    [ "$userland_form" != ext ] || type=ext4
    mkdir -p /image && mount -t "$type" -o ro /dev/vdb /image || return 1
    cp -a /image/. "$userland/"
    copied=$?
    umount /image
    return $copied
}

# The userland into its tmpfs as the image has it: owners, modes, device nodes and links.
extract_userland() {
    wait_for_userland_disk || {
        echo "no userland disk (/dev/vdb)"
        return 1
    }
    mkdir -p "$userland" && mount -t tmpfs -o mode=0755 userland "$userland" || return 1
    case "$userland_form" in
    tar) tar -x -p -f /dev/vdb -C "$userland" ;;
    cpio) (cd "$userland" && cpio -i -d -m -u < /dev/vdb) ;;
    squashfs | ext) copy_userland_image ;;
    *)
        echo "unknown form $userland_form"
        return 1
        ;;
    esac
}

# The device's mounts inside the userland, the RAM disk the recorder's own, bound in.
mount_in_userland() {
    mkdir -p "$userland/proc" "$userland/sys" "$userland/dev" "$userland/mnt/ramdisk" &&
        mount -t proc proc "$userland/proc" && mount -t sysfs sysfs "$userland/sys" &&
        mount -t devtmpfs devtmpfs "$userland/dev" &&
        mount --bind /mnt/ramdisk "$userland/mnt/ramdisk"
}

install_unseal() {
    [ "$install_unseal" = yes ] || return 0
    mkdir -p "$userland/usr/sbin" && rm -f "$userland/usr/sbin/unseal" &&
        cp /opt/unseal "$userland/usr/sbin/unseal" && chmod 755 "$userland/usr/sbin/unseal"
}

say_boot
mount_ramdisk "$ramdisk_size" "$ramdisk_inodes"
if ! extract_userland > /run/userland 2>&1 || ! mount_in_userland >> /run/userland 2>&1; then
    say_stream userland /run/userland
    say "STAGED no_userland"
    power_off
fi
staging_began=$(uptime_centis)
if unpack_package_from_disk 2> /run/staging; then
    say "STAGED ok"
else
    say_stream staging /run/staging
    say "STAGED failed"
    power_off
fi
staging_seconds=$((($(uptime_centis) - staging_began) / 100))
# The userland's own unseal is looked for with its own shell; one installed here is there.
if ! install_unseal ||
    { [ "$install_unseal" != yes ] && ! userland_has "$userland" /usr/sbin/unseal; }; then
    say "STAGED no_unseal"
    power_off
fi
before_kib=$(ramdisk_kib)
# The room the userland takes of the guest's memory, and what is left for the run.
say "MEASURE userland used_kib=$(df -k "$userland" | awk 'NR == 2 { print $3 }')" \
    "memory_kib=$(awk '$1 == "MemTotal:" { print $2 }' /proc/meminfo)" \
    "available_kib=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo)"
[ "$start_services" != yes ] || start_services "$userland" "$prep_limit"
try_preparation "$userland" "$prep_limit" "$ramdisk_size"
mkdir -p /run/out
unseal_args=-d
unseal_root=$userland
unseal_limit=$(unseal_limit_within "$staging_seconds")
run_unseal /run/out
after_kib=$(ramdisk_kib)
say_run
check_script check "$userland"
check_script patch "$userland"
say_cipher_speed preflight "$cipher_bytes"
say_in_place_limit preflight /mnt/ramdisk/flash.bin
power_off
