#!/bin/bash
# The device test: the shipped static unseal on an emulated ARM device, Debian's kernel and
# BusyBox userland booted with qemu-system-arm, the cases of tests/device/cases.sh run by the
# guest's /init (tests/device/init.sh), every file's digest compared here with the plaintext's.
#   scripts/run-device-tests.sh [--large] [--arch armhf|aarch64] [--cpu CPU] [--smp N]
#                             [--timeout SECONDS]
# --large   the flash image of the large case is 2 GiB less 8 bytes (the most the device takes,
#           trailer included) instead of 256 MiB less 8; the guest gets 3 GiB of memory
# --arch    armhf (the default: qemu-system-arm -M virt,highmem=off, Debian's armmp kernel) or
#           aarch64 (qemu-system-aarch64 -M virt, Debian's arm64 kernel)
# --cpu     the emulated CPU (cortex-a15 for armhf, like most ARMv7 devices without the AES
#           instructions; cortex-a53 for aarch64)
# --smp     emulated cores (default 1: unseal is single-threaded)
# --timeout a hard limit on the whole boot (default: 240 s and 1 s per MiB of the large image)
# As root it installs what it needs from Debian's packages; the guest's kernel and BusyBox are
# fetched with apt-get download into the build directory (build-device/ARCH, or
# $UNSEAL_DEVICE_BUILD_DIR/ARCH) and unpacked there with dpkg-deb, never installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=armhf
large=""
cpu=""
smp=1
limit=""
while [ $# -gt 0 ]; do
    case "$1" in
    --large) large=1 ;;
    --arch) arch=$2 && shift ;;
    --cpu) cpu=$2 && shift ;;
    --smp) smp=$2 && shift ;;
    --timeout) limit=$2 && shift ;;
    *)
        echo "run-device-tests: unknown argument $1" >&2
        exit 2
        ;;
    esac
    shift
done
case "$arch" in
armhf)
    triplet=arm-linux-gnueabihf
    debian_arch=armhf
    kernel_metapackage=linux-image-armmp
    qemu=qemu-system-arm
    # The kernel has no LPAE: the machine must keep its devices and memory below 4 GiB.
    machine=virt,highmem=off
    : "${cpu:=cortex-a15}"
    ;;
aarch64)
    triplet=aarch64-linux-gnu
    debian_arch=arm64
    kernel_metapackage=linux-image-arm64
    qemu=qemu-system-aarch64
    machine=virt
    : "${cpu:=cortex-a53}"
    ;;
*)
    echo "run-device-tests: unknown architecture $arch" >&2
    exit 2
    ;;
esac
mib=1048576
flash_bytes=$((256 * mib - 8))
memory=1024
if [ -n "$large" ]; then
    flash_bytes=$((2048 * mib - 8))
    memory=3072
fi
: "${limit:=$((240 + flash_bytes / mib))}"
build=${UNSEAL_DEVICE_BUILD_DIR:-$top/build-device}/$arch
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
mkdir -p "$build"

install_device_deps() {
    "$top/scripts/install-deps.sh" qemu-system-arm cpio "g++-$triplet" "libssl-dev:$debian_arch"
}

# The static unseal (the ARCH-static preset, without tests), installed as a root file system
# build would install it.
build_unseal() {
    local dir=$build/unseal
    cmake -S "$top" --preset "$arch-static" -B "$dir" -DBUILD_TESTING=OFF > "$build/configure.log"
    cmake --build "$dir" -j "$jobs"
    rm -rf "$build/rootfs"
    DESTDIR="$build/rootfs" cmake --install "$dir" --prefix /usr > /dev/null
    if "$triplet-readelf" -l "$build/rootfs/usr/sbin/unseal" | grep -q INTERP; then
        echo "run-device-tests: unseal is not statically linked" >&2
        exit 1
    fi
    keytables=$dir/host-tools/unseal-keytables
}

# A package of the target, into the cache unless it is there; prints the .deb's path. Package
# lists older than the registry's files are brought up to date once.
fetch_package() {
    local uri file
    read -r uri file _ < <(apt-get download --print-uris "$1")
    if [ ! -f "$build/debs/$file" ]; then
        mkdir -p "$build/debs"
        if ! (cd "$build/debs" && apt-get download -q "$1" > /dev/null 2>&1); then
            apt-get update -qq
            read -r uri file _ < <(apt-get download --print-uris "$1")
            (cd "$build/debs" && apt-get download -q "$1" > /dev/null)
        fi
    fi
    echo "$build/debs/$file"
}

unpack() { # DEB DIR: unless DIR already holds that package
    [ "$(cat "$2/.unpacked-from" 2> /dev/null)" = "${1##*/}" ] && return 0
    rm -rf "$2"
    dpkg-deb -x "$1" "$2"
    echo "${1##*/}" > "$2/.unpacked-from"
}

fetch_guest() {
    local kernel_package
    kernel_package=$(apt-cache depends "$kernel_metapackage:$debian_arch" |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    if [ -z "$kernel_package" ]; then
        echo "run-device-tests: $kernel_metapackage:$debian_arch names no kernel" >&2
        exit 1
    fi
    kernel_deb=$(fetch_package "$kernel_package")
    busybox_deb=$(fetch_package "busybox-static:$debian_arch")
    unpack "$kernel_deb" "$build/kernel"
    unpack "$busybox_deb" "$build/busybox"
    kernel_version="$(dpkg-deb -f "$kernel_deb" Package) $(dpkg-deb -f "$kernel_deb" Version)"
    busybox_version="busybox-static $(dpkg-deb -f "$busybox_deb" Version)"
    kernel_image=$(ls "$build"/kernel/boot/vmlinuz-*)
}

# What the guest needs of the kernel: built in, or a module loaded by /init from the image.
kernel_modules=()
check_kernel_config() {
    local config option value
    config=$(ls "$build"/kernel/boot/config-*)
    for option in BLK_DEV_INITRD TMPFS DEVTMPFS VIRTIO; do
        if ! grep -q "^CONFIG_$option=y" "$config"; then
            echo "run-device-tests: the guest kernel lacks CONFIG_$option" >&2
            exit 1
        fi
    done
    for option in VIRTIO_MMIO:drivers/virtio/virtio_mmio VIRTIO_BLK:drivers/block/virtio_blk; do
        value=$(sed -n "s/^CONFIG_${option%%:*}=//p" "$config")
        case "$value" in
        y) ;;
        m)
            local module
            module=$(ls "$build"/kernel/lib/modules/*/kernel/"${option#*:}".ko)
            # Loaded with insmod, without modprobe's dependency resolution.
            if strings "$module" | grep -q '^depends=.'; then
                echo "run-device-tests: $module depends on other modules" >&2
                exit 1
            fi
            kernel_modules+=("$module")
            ;;
        *)
            echo "run-device-tests: the guest kernel has no CONFIG_${option%%:*}" >&2
            exit 1
            ;;
        esac
    done
}

# The guest's root file system, as an initramfs.
make_image() {
    local image=$build/image name module
    rm -rf "$image"
    mkdir -p "$image"/{bin,etc/init.d,opt/launchers,lib/modules,mnt/ramdisk}
    cp -a "$build/rootfs/." "$image/"
    cp "$build/busybox/bin/busybox" "$image/bin/busybox"
    install -m 755 "$top/tests/device/init.sh" "$image/init"
    for name in brantd fenwick corvexer tarn hollowd pellad; do
        install -m 755 "$top/tests/device/service" "$image/etc/init.d/$name"
    done
    "$triplet-gcc" -static -Os -s -o "$build/idle" "$top/tests/device/idle.c"
    for name in quillerd marlow.cgi krelmond; do
        install -m 755 "$build/idle" "$image/opt/launchers/$name"
    done
    install -m 755 "$top/tests/device/verify_pkg" "$image/opt/verify_pkg"
    for module in "${kernel_modules[@]}"; do
        cp "$module" "$image/lib/modules/"
    done
    # mount finds the RAM disk by its mount point alone in the kernel's table.
    ln -s /proc/mounts "$image/etc/mtab"
    mv "$build/stage/cases" "$image/cases"
    (cd "$image" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$build/initrd.cpio"
}

boot_guest() {
    local args=(-M "$machine" -cpu "$cpu" -smp "$smp" -m "$memory" -nic none
        -kernel "$kernel_image" -initrd "$build/initrd.cpio"
        -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=1"
        -drive "if=none,id=flash,format=raw,readonly=on,file=$build/stage/flash-disk.img"
        -device virtio-blk-device,drive=flash
        -nographic -no-reboot)
    echo "== booting: $qemu -M $machine -cpu $cpu -smp $smp -m $memory (at most $limit s)"
    local started=$SECONDS
    set +e
    timeout -k 5 "$limit" "$qemu" "${args[@]}" < /dev/null 2>&1 | tr -d '\r' |
        tee "$build/console.log" | grep --line-buffered -E '^DEVICE-(BOOT|CASE|DONE)'
    qemu_status=${PIPESTATUS[0]}
    set -e
    guest_seconds=$((SECONDS - started))
}

# The verdict of each case: the guest's line, and the digests against the plaintexts'.
judge() {
    local console=$build/console.log name verdict passed=0 failed=0 got
    while read -r name; do
        verdict=$(grep -c "^DEVICE-CASE $name " "$console" || true)
        got=$(sed -n "s/^DEVICE-FILE $name \([0-9a-f]*\) \(.*\)$/\1  \2/p" "$console" |
            LC_ALL=C sort -k2)
        local why=""
        if [ "$verdict" -ne 1 ]; then
            why="no verdict line from the guest"
        else
            verdict=$(grep "^DEVICE-CASE $name " "$console")
            [ "$verdict" = "DEVICE-CASE $name PASS" ] || why="guest: ${verdict#DEVICE-CASE $name }"
            if [ "$got" != "$(LC_ALL=C sort -k2 "$build/stage/expected/$name.sha256")" ]; then
                why="${why:+$why; }file digests differ"
            fi
        fi
        if [ -z "$why" ]; then
            passed=$((passed + 1))
            echo "PASS $name"
        else
            failed=$((failed + 1))
            echo "FAIL $name: $why"
            grep "^DEVICE-OUT $name " "$console" | sed 's/^/    /' || true
            if [[ $why == *digests* ]]; then
                diff <(LC_ALL=C sort -k2 "$build/stage/expected/$name.sha256") <(echo "$got") |
                    sed -n 's/^\([<>]\)/    \1/p' | sed 's/</expected:/; s/>/got:     /' || true
            fi
        fi
    done < "$build/stage/order"
    if ! grep -q '^DEVICE-DONE' "$console"; then
        failed=$((failed + 1))
        if [ "$qemu_status" -eq 124 ] || [ "$qemu_status" -eq 137 ]; then
            echo "FAIL the guest did not finish within $limit s"
        else
            echo "FAIL the guest stopped before the end (qemu exited with $qemu_status):"
            tail -n 20 "$console" | sed 's/^/    /'
        fi
    fi
    echo "== guest: $kernel_version, $busybox_version"
    grep '^DEVICE-BOOT' "$console" | sed 's/^DEVICE-BOOT /   /' || true
    grep '^DEVICE-MEASURE large_flash' "$console" | sed 's/^DEVICE-MEASURE /   /' || true
    echo "   $qemu $cpu: $guest_seconds s from power on to power off; $SECONDS s in all"
    echo "device: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}

"$top/scripts/install-deps.sh"
install_device_deps
echo "== building the static $arch unseal in $build/unseal"
build_unseal
echo "== guest kernel and BusyBox ($SECONDS s)"
fetch_guest
check_kernel_config
echo "== sealing the cases with openssl ($SECONDS s)"
eval "$("$keytables" --show "$top/keys/development.tables" --format shell)"
key=$KEY iv=$IV
"$top/tests/device/cases.sh" "$key" "$iv" "$build/stage" "$flash_bytes"
cp "$build/stage/cases/order" "$build/stage/order"
make_image
boot_guest
judge
