# shellcheck shell=bash disable=SC2154 # guest_data is the caller's
# The guest of a preflight on the device's own userland (--rootfs), sourced by unseal-preflight
# after guest.sh: an initramfs of the recorder alone, all of it under /recorder
# (guest/rootfs-recorder, guest/rootfs-init.sh and what they source), beside the userland's disk.

# The recorder's image in DIR from the guest in CACHE: its BusyBox, the disk's drivers, the guest
# library, the device build as /opt/unseal when BINARY is given, the bare cipher's program when
# CIPHER is, and /preflight.conf from SETTINGS, one NAME=VALUE a line.
rootfs_guest_image() { # DIR CACHE TOKEN BINARY CIPHER SETTINGS
    local image=$1 recorder=$1/recorder module modules script
    modules=$(guest_kernel_modules "$2") || return 1
    rm -rf -- "$image" &&
        mkdir -p "$recorder"/{bin,lib/modules,lib/unseal-guest,mnt/ramdisk,opt,userland} &&
        cp -- "$2/busybox/bin/busybox" "$recorder/bin/busybox" &&
        install -m 755 -- "$guest_data/guest/rootfs-recorder" "$image/init" || return 1
    for script in guest-lib.sh records.sh device-facts.sh package-scripts.sh preparation.sh \
        rootfs-init.sh; do
        cp -- "$guest_data/guest/$script" "$recorder/lib/unseal-guest/" || return 1
    done
    install -m 755 -- "$guest_data/guest/describe-file" "$recorder/lib/unseal-guest/" || return 1
    while IFS= read -r module; do
        [ -z "$module" ] || cp -- "$module" "$recorder/lib/modules/" || return 1
    done <<< "$modules"
    if [ -n "$4" ]; then
        install -m 755 -- "$4" "$recorder/opt/unseal" || return 1
    fi
    if [ -n "$5" ]; then
        install -m 755 -- "$5" "$recorder/opt/unseal-cipher-speed" || return 1
    fi
    guest_write_token "$recorder" "$3" && printf '%s\n' "$6" > "$recorder/preflight.conf" &&
        guest_pack_initrd "$image" "$image.cpio"
}
