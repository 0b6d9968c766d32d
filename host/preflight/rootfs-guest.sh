# shellcheck shell=bash disable=SC2154 # guest_data is the caller's
# The guest of a preflight on the device's own userland (--rootfs), sourced by unseal-preflight
# after guest.sh: an initramfs of the recorder alone, all of it under /recorder
# (guest/rootfs-recorder, guest/rootfs-init.sh and what they source), beside the userland's disk.

# The modules of the kernel in CACHE that mount a userland of FORM (squashfs or ext), each after
# those it depends on, a path a line; none for an archive, or where the kernel has it built in.
rootfs_guest_modules() { # CACHE FORM
    local config entry value module depends loaded=""
    # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
    config=$(ls "$1"/kernel/boot/config-* 2> /dev/null | head -n 1)
    [ -n "$config" ] || {
        guest_say "$1/kernel holds no kernel configuration (boot/config-*)"
        return 1
    }
    local needed=()
    case "$2" in
    squashfs) needed=(SQUASHFS:fs/squashfs/squashfs) ;;
    ext)
        needed=(CRC16:lib/crc16 FS_MBCACHE:fs/mbcache JBD2:fs/jbd2/jbd2
            CRYPTO_CRC32C:crypto/crc32c_generic EXT4_FS:fs/ext4/ext4)
        ;;
    esac
    for entry in "${needed[@]}"; do
        value=$(sed -n "s/^CONFIG_${entry%%:*}=//p" "$config")
        [ "$value" != y ] || continue
        # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
        module=$(ls "$1"/kernel/lib/modules/*/kernel/"${entry#*:}".ko 2> /dev/null | head -n 1)
        if [ "$value" != m ] || [ -z "$module" ]; then
            guest_say "the guest kernel cannot mount a $2 image: no CONFIG_${entry%%:*}"
            return 1
        fi
        # insmod resolves nothing: what it depends on must come before it.
        depends=$(tr '\0' '\n' < "$module" | sed -n 's/^depends=//p' | tr ',' ' ')
        for value in $depends; do
            case " $loaded " in
            *" $value "*) ;;
            *)
                guest_say "$module depends on $value, which the guest does not load before it"
                return 1
                ;;
            esac
        done
        value=${module##*/}
        loaded+=" ${value%.ko}"
        echo "$module"
    done
}

# The recorder's image in DIR from the guest in CACHE: its BusyBox, the disk's drivers, the guest
# library, the device build as /opt/unseal when BINARY is given, the bare cipher's program when
# CIPHER is, the modules that mount a userland of FORM, and /preflight.conf from SETTINGS, one
# NAME=VALUE a line, and userland_modules (those modules' names, in their order).
rootfs_guest_image() { # DIR CACHE TOKEN BINARY CIPHER SETTINGS FORM
    local image=$1 recorder=$1/recorder module modules script mounting names=""
    modules=$(guest_kernel_modules "$2") && mounting=$(rootfs_guest_modules "$2" "$7") ||
        return 1
    modules+=$'\n'$mounting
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
    while IFS= read -r module; do
        [ -z "$module" ] || names+="${names:+ }${module##*/}"
    done <<< "$mounting"
    guest_write_token "$recorder" "$3" &&
        printf '%s\nuserland_modules="%s"\n' "$6" "$names" > "$recorder/preflight.conf" &&
        guest_pack_initrd "$image" "$image.cpio"
}
