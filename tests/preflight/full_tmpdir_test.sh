#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight with a full TMPDIR, no VM: TMPDIR is a small tmpfs mounted in a mount namespace
# of the test's own. Too small from the start, or filled by another writer while the package is
# packed (tar) or the guest's image is made (cpio), the run ends with exit 1 and one whole line
# that names the folder and the room the run needs, leaves nothing there, boots nothing, and
# fetches nothing: the first two with an empty cache, the third with a stand-in guest in one.
# As root; otherwise exit 77, skipped.
#   full_tmpdir_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
[ "$(id -u)" -eq 0 ] || { echo "not root: no mount namespace for a small TMPDIR"; exit 77; }
unshare --mount true 2> /dev/null || { echo "no mount namespace for a small TMPDIR"; exit 77; }

source "$top/tests/preflight/stand_ins.sh"
stand_in_device_binary "$work/unseal" || fail "the device build"

# The package of the report: 14 MiB.
mkdir -p "$work/sealed/setup" && printf '%032d' 0 > "$work/sealed/setup/check" &&
    truncate -s 14M "$work/sealed/flash.bin" || fail "the package"

# Stand-ins, first on PATH: a qemu that must not run, and the writers that another writer beats
# to the room left. Without cpio on this machine, cat writes the archive's list in its place.
mkdir -p "$work/bin" "$work/tar-bin" "$work/cpio-bin" || fail mkdir
printf '#!/bin/sh\ntouch %q\nexit 99\n' "$work/qemu-ran" > "$work/bin/qemu-system-arm"
real_cpio=$(command -v cpio || command -v cat)
for tool in tar cpio; do
    real=$(command -v "$tool") || real=$real_cpio
    # shellcheck disable=SC2016 # expanded by the stand-in
    printf '#!/bin/sh\ncat /dev/zero > "$TMPDIR/another-writer" 2> /dev/null\nexec %q "$@"\n' \
        "$real" > "$work/$tool-bin/$tool"
done
[ -n "$(command -v cpio)" ] || cp "$work/cpio-bin/cpio" "$work/bin/cpio"
chmod 755 "$work"/bin/* "$work"/*-bin/* || fail chmod

# A guest in the cache, as guest.sh unpacks and checks it: only the image is made of it.
stand_in_debs "$work/guest-cache/armhf/debs" "$work" 7 || fail "the stand-in guest's packages"
(
    guest_program=full_tmpdir_test guest_data=$top/host/preflight
    # shellcheck source=../../host/preflight/guest.sh
    source "$guest_data/guest.sh" &&
        guest_unpack "$work/guest-cache/armhf/debs/linux-image-6.1.0-0-armmp_1.0_armhf.deb" \
            "$work/guest-cache/armhf/kernel" &&
        guest_unpack "$work/guest-cache/armhf/debs/busybox-static_1.0_armhf.deb" \
            "$work/guest-cache/armhf/busybox"
) || fail "the stand-in guest's cache"

room='[0-9]+ KiB free, and the run needs about [0-9]+ MiB there \(set TMPDIR to a folder with more room\)$'
# NAME SIZE WRITERS CACHE WHAT: the tmpfs's size, the folder of stand-in writers (or -), the
# cache, and what the line says ran out of room, before the figures.
rows=(
    "too_small 1m - empty"
    "filled_while_packing 100m tar-bin empty no room left while packing $work/sealed for the guest's disk:"
    "filled_while_making_the_image 100m cpio-bin guest-cache no room left while making the guest's image:"
)
for row in "${rows[@]}"; do
    read -r name size writers cache what <<< "$row"
    tmp=$work/tmp-$name
    path=$work/bin
    [ "$writers" = - ] || path=$work/$writers:$path
    mkdir -p "$tmp" "$work/empty" || fail mkdir
    status=0
    # shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
    output=$(unshare --mount --propagation private bash -c '
        tmp=$1 size=$2 path=$3
        shift 3
        mount -t tmpfs -o "size=$size" none "$tmp" || exit 125
        TMPDIR=$tmp PATH=$path:$PATH "$@"
        status=$?
        ls -A "$tmp" > "$tmp.left"
        exit $status' full-tmpdir "$tmp" "$size" "$path" \
        "$preflight" --cache "$work/$cache" --device-binary "$work/unseal" "$work/sealed" 2>&1) ||
        status=$?
    printf '%s\n' "$output" | sed "s/^/    $name| /"
    [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
    [ "$(wc -l <<< "$output")" -eq 1 ] || fail "$name: not one line"
    [[ "$output" =~ ^unseal-preflight:\ "$tmp: ${what:+$what }"$room ]] ||
        fail "$name: not the line expected"
    grep -qvx another-writer "$tmp.left" && fail "$name: left in TMPDIR: $(cat "$tmp.left")"
    [ -z "$(ls -A "$work/empty")" ] || fail "$name: the guest was fetched"
    [ ! -e "$work/qemu-ran" ] || fail "$name: qemu ran"
done
finish "a full TMPDIR: exit 1 and one line with the folder and the room needed, nothing left"
