# shellcheck shell=bash
# The device's own root file system as the one disk file the guest gets, and its form word.
# Sourced by unseal-preflight, which sets judge (unseal-preflight-judge, whose rootfs-form finds
# the form from the contents) and has checked the image with rootfs-check first.

# Writes OUT from IMAGE and prints the form word: tar (a plain tar archive: a compressed one
# decompressed, a directory packed with GNU tar, numeric owners as on disk), cpio (a plain newc
# archive), squashfs or ext (the image itself, OUT a link to it). Says why not and returns 1.
rootfs_disk() { # IMAGE OUT
    local image=$1 out=$2 facts line form="" source="" decompressor="" absolute
    facts=$("${judge:?}" rootfs-form -- "$image") || return 1
    while IFS= read -r line; do
        case "$line" in
        rootfs_form=*) form=${line#*=} ;;
        rootfs_source=*) source=${line#*=} ;;
        rootfs_decompressor=*) decompressor=${line#*=} ;;
        esac
    done <<< "$facts"
    if [ -z "$form" ] || [ -z "$source" ]; then
        echo "$judge rootfs-form gave no rootfs_form= or rootfs_source=" >&2
        return 1
    fi
    if [ "$source" = directory ]; then
        LC_ALL=C tar --create --format=gnu --numeric-owner --file="$out" --directory="$image" . ||
            return 1
    elif [ -n "$decompressor" ]; then
        "$decompressor" -dc -- "$image" > "$out" || return 1
    else
        absolute=$(realpath -- "$image") || return 1
        ln -s -- "$absolute" "$out" || return 1
    fi
    printf '%s\n' "$form"
}

# What rootfs-check says of the image, a KEY=VALUE line each, into rootfs_memory (the guest's
# memory for the run), rootfs_disk_mib (the disk file's room in the work directory),
# rootfs_arch (its /bin/sh's), rootfs_shell and rootfs_shown (IMAGE escaped for a terminal);
# every key read here must be there.
rootfs_read_checked() { # CHECKED
    local line
    rootfs_memory="" rootfs_disk_mib="" rootfs_arch="" rootfs_shell="" rootfs_shown=""
    while IFS= read -r line; do
        case "$line" in
        memory_mib=*) rootfs_memory=${line#*=} ;;
        rootfs_disk_mib=*) rootfs_disk_mib=${line#*=} ;;
        rootfs_arch=*) rootfs_arch=${line#*=} ;;
        rootfs_shell=*) rootfs_shell=${line#*=} ;;
        rootfs=*) rootfs_shown=${line#*=} ;;
        esac
    done <<< "$1"
    if [ -z "$rootfs_memory" ] || [ -z "$rootfs_disk_mib" ] || [ -z "$rootfs_arch" ] ||
        [ -z "$rootfs_shell" ] || [ -z "$rootfs_shown" ]; then
        echo "${judge:?} rootfs-check gave no memory_mib=, rootfs_disk_mib=, rootfs_arch=," \
            "rootfs_shell= or rootfs=" >&2
        return 1
    fi
}
