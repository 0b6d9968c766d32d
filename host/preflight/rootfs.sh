# shellcheck shell=bash
# The device's userland (--rootfs) as the guest takes it: one disk file and its form word.
# (A first reading: a directory packed with GNU tar, a tar archive plain or compressed, a plain
# newc cpio archive, a squashfs or ext2/3/4 image as it is.)

# Writes OUT from IMAGE and prints the form word (tar, cpio, squashfs or ext), or says why not
# and returns 1.
rootfs_disk() { # IMAGE OUT
    local magic
    if [ -d "$1" ]; then
        tar --numeric-owner -C "$1" -cf "$2" . || return 1
        echo tar
        return 0
    fi
    if [ ! -f "$1" ]; then
        echo "${guest_program:-unseal-preflight}: $1: neither a directory nor a file" >&2
        return 1
    fi
    magic=$(od -An -N6 -tx1 -- "$1" 2> /dev/null | tr -d ' \n') || return 1
    # An ext2/3/4 superblock's magic, 1080 bytes in.
    if [ "$(od -An -j1080 -N2 -tx1 -- "$1" 2> /dev/null | tr -d ' \n')" = 53ef ]; then
        cp -- "$1" "$2" && echo ext && return 0
        return 1
    fi
    case "$magic" in
    303730373031) cp -- "$1" "$2" && echo cpio && return 0 ;;
    68737173*) cp -- "$1" "$2" && echo squashfs && return 0 ;;
    1f8b*) gzip -dc -- "$1" > "$2" || return 1 ;;
    fd377a585a00) xz -dc -- "$1" > "$2" || return 1 ;;
    425a68*) bzip2 -dc -- "$1" > "$2" || return 1 ;;
    28b52ffd*) zstd -q -dc -- "$1" > "$2" || return 1 ;;
    *) cp -- "$1" "$2" || return 1 ;;
    esac
    if ! tar -tf "$2" > /dev/null 2>&1; then
        echo "${guest_program:-unseal-preflight}: $1: neither a directory, a tar or cpio archive, nor a squashfs or ext image" >&2
        return 1
    fi
    echo tar
}
