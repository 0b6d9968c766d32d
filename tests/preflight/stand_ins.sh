# shellcheck shell=bash
# Sourced by the preflight's shell tests: stand-ins for what unseal-preflight takes from outside,
# each made in a folder the test gives. fail comes from tests/support/script_checks.sh.

# A static ARM program's ELF header and one PT_LOAD program header: all the judge's check reads.
stand_in_device_binary() { # OUT
    zeros() { head -c "$1" /dev/zero; }
    {
        printf '\x7fELF\x01\x01\x01' && zeros 11 && printf '\x28\0' && zeros 8 &&
            printf '\x34\0\0\0' && zeros 10 && printf '\x20\0\x01\0' && zeros 6 &&
            printf '\x01\0\0\0' && zeros 28
    } > "$1"
}

# A kernel's and a BusyBox's packages as guest.sh takes them apart, into DEBS: the kernel's
# configuration with what the guest needs built in, and a kernel image of KERNEL_BYTES random
# bytes (big enough that unpacking it takes a while, where runs side by side are the point).
stand_in_debs() { # DEBS TREES KERNEL_BYTES
    local debs=$1 trees=$2
    mkdir -p "$debs" "$trees/kernel/boot" "$trees/busybox/bin" &&
        printf 'CONFIG_%s=y\n' BLK_DEV_INITRD TMPFS DEVTMPFS VIRTIO VIRTIO_MMIO VIRTIO_BLK \
            > "$trees/kernel/boot/config-6.1.0-0-armmp" &&
        head -c "$3" /dev/urandom > "$trees/kernel/boot/vmlinuz-6.1.0-0-armmp" &&
        echo busybox > "$trees/busybox/bin/busybox" &&
        stand_in_deb linux-image-6.1.0-0-armmp "$trees/kernel" "$debs" &&
        stand_in_deb busybox-static "$trees/busybox" "$debs"
}

stand_in_deb() { # PACKAGE TREE DEBS
    mkdir -p "$2/DEBIAN" &&
        printf 'Package: %s\nVersion: 1.0\nArchitecture: armhf\nMaintainer: test <test@example.org>\nDescription: stand-in\n' \
            "$1" > "$2/DEBIAN/control" &&
        dpkg-deb --root-owner-group -Znone -b "$2" "$3/$1_1.0_armhf.deb" > /dev/null
}

# apt-get and apt-cache in BIN, answering from the packages in DEBS (one of each name, armhf)
# and never from the registry: apt-cache depends names the one linux-image-* package there as
# the kernel's metapackage's, apt-get download --print-uris names a package's file, and
# apt-get download copies it into the current folder and appends "download PACKAGE" to LOG.
stand_in_apt() { # BIN DEBS LOG
    mkdir -p "$1" || return 1
    {
        printf '#!/bin/bash\ndebs=%q log=%q\n' "$2" "$3"
        cat << 'EOF_APT_GET'
[ "$1" = download ] || exit 100
shift
uris=no
[ "$1" != --print-uris ] || { uris=yes && shift; }
[ "$1" != -q ] || shift
deb=$(ls "$debs/${1%%:*}_"*_armhf.deb 2> /dev/null)
[ -f "$deb" ] || { echo "E: Unable to locate package $1" >&2 && exit 100; }
if [ "$uris" = yes ]; then
    echo "'file://$deb' ${deb##*/} $(stat -c %s "$deb") SHA256:$(sha256sum < "$deb" | cut -d ' ' -f 1)"
else
    echo "download ${1%%:*}" >> "$log" && cp "$deb" "./${deb##*/}"
fi
EOF_APT_GET
    } > "$1/apt-get" || return 1
    {
        printf '#!/bin/bash\ndebs=%q\n' "$2"
        cat << 'EOF_APT_CACHE'
[ "$1" = depends ] || exit 100
kernel=$(ls "$debs" | sed -n 's/^\(linux-image-[0-9][^_]*\)_.*_armhf\.deb$/\1/p')
[ -n "$kernel" ] || exit 100
printf '%s\n  Depends: %s:armhf\n' "$2" "$kernel"
EOF_APT_CACHE
    } > "$1/apt-cache" && chmod 755 "$1/apt-get" "$1/apt-cache"
}

# Whether PID is a process that still runs: one killed may linger a moment as a zombie, until
# whoever took it over from its parent reaps it.
still_running() { # PID
    local state
    state=$(sed -n 's/^[0-9]* (.*) \([A-Z]\) .*/\1/p' "/proc/$1/stat" 2> /dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Whether PID, killed, has stopped running: a killed process takes a moment to go, and one
# that still runs after half a minute was not killed.
has_ended() { # PID
    local tries
    for ((tries = 0; tries < 300; tries++)); do
        still_running "$1" || return 0
        sleep 0.1
    done
    return 1
}
