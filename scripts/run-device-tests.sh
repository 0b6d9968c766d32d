#!/bin/bash
# The device test: the shipped static unseal on an emulated ARM device, Debian's kernel and
# BusyBox userland booted with qemu-system-arm, the cases of tests/device/cases.sh run by the
# guest's /init (tests/device/init.sh), which records each run; unseal-preflight-judge
# device-cases judges them here, every file's digest against the plaintext's included; then, but
# for --large, unseal-preflight's own cases (tests/preflight/preflight_test.sh) with the same
# build. The guest is made and booted by unseal-preflight's machinery (host/preflight/guest.sh).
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
# UNSEAL_DEVICE_UNSEAL_BUILD: a build tree of the ARCH-static preset already made (CI gives the
# cross stage's build-ARCH-static), whose unseal is used instead of a build of its own.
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
guest_program=run-device-tests
guest_data=$top/host/preflight
# shellcheck source=../host/preflight/guest.sh
source "$guest_data/guest.sh"
guest_select_arch "$arch" "$cpu" || exit 2
# A guest still running ends with this script, however it ends.
trap guest_stop EXIT
case "$arch" in
armhf) triplet=arm-linux-gnueabihf ;;
aarch64) triplet=aarch64-linux-gnu ;;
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
    "$top/scripts/install-deps.sh" qemu-system-arm cpio squashfs-tools "g++-$triplet" \
        "libssl-dev:$guest_debian_arch"
}

# The static unseal (the ARCH-static preset, without tests, or the build tree given), installed
# as a root file system build would install it. host_tools: where its build took seal,
# unseal-keytables and unseal-preflight from.
build_unseal() {
    local dir=${UNSEAL_DEVICE_UNSEAL_BUILD:-$build/unseal} prebuilt
    if [ -z "${UNSEAL_DEVICE_UNSEAL_BUILD:-}" ]; then
        cmake -S "$top" --preset "$arch-static" -B "$dir" -DBUILD_TESTING=OFF > "$build/configure.log"
    elif ! grep -q '^UNSEAL_STATIC:BOOL=ON$' "$dir/CMakeCache.txt" 2>/dev/null; then
        echo "run-device-tests: $dir is not a static build tree" >&2
        exit 1
    fi
    cmake --build "$dir" -j "$jobs" --target unseal unseal-cipher-speed
    prebuilt=$(sed -n 's/^UNSEAL_HOST_TOOLS_DIR:PATH=//p' "$dir/CMakeCache.txt")
    host_tools=${prebuilt:-$dir/host-tools}
    unseal_build=$dir
    rm -rf "$build/rootfs"
    DESTDIR="$build/rootfs" cmake --install "$dir" --prefix /usr > /dev/null
    if "$triplet-readelf" -l "$build/rootfs/usr/sbin/unseal" | grep -q INTERP; then
        echo "run-device-tests: unseal is not statically linked" >&2
        exit 1
    fi
    # The judge beside the tools of a build tree, or where an installed unseal-preflight has it.
    judge_program=$host_tools/unseal-preflight-judge
    [ -x "$judge_program" ] || judge_program=$host_tools/../libexec/unseal-preflight/unseal-preflight-judge
    cipher_speed=$dir/unseal-cipher-speed
}

# The guest's root file system, as an initramfs.
make_image() {
    local image=$build/image
    guest_image_base "$image" "$build" || return 1
    cp -a "$build/rootfs/." "$image/" || return 1
    install -m 755 "$top/tests/device/init.sh" "$image/init" || return 1
    install -m 755 "$cipher_speed" "$image/opt/unseal-cipher-speed" || return 1
    mv "$build/stage/cases" "$image/cases" || return 1
    guest_write_token "$image" "$token" || return 1
    guest_pack_initrd "$image" "$build/initrd.cpio"
}

# Nothing shown while the guest runs: the cases' verdicts come once it is off.
# shellcheck disable=SC2317 # called by guest_boot, by its name
no_progress() { :; }

boot_guest() {
    echo "== booting: $(guest_command_text) -smp $smp -m $memory (at most $limit s)"
    guest_qemu_status="" guest_seconds="" # guest_boot's results
    guest_boot "$kernel" "$build/initrd.cpio" "$build/stage/flash-disk.img" "$memory" "$smp" \
        "$limit" "$build/console.log" no_progress guest_qemu_status guest_seconds
}

# The large case once more, alone, with the guest counting instructions: figures that do not
# depend on the host's load.
count_instructions() {
    echo "== large_flash again, counting instructions: $(guest_count_instructions=yes guest_command_text)"
    echo large_flash > "$build/image/cases/order" || return 1
    guest_pack_initrd "$build/image" "$build/initrd-counted.cpio" || return 1
    guest_count_instructions=yes
    guest_boot "$kernel" "$build/initrd-counted.cpio" "$build/stage/flash-disk.img" "$memory" \
        "$smp" "$((limit * 4))" "$build/console-counted.log" no_progress guest_qemu_status \
        guest_seconds
    guest_count_instructions=no
    "$judge_program" device-cases --count-instructions --token "$token" \
        --console "$build/console-counted.log" --cases "$build/stage/expected" \
        --qemu-status "$guest_qemu_status" --timeout "$((limit * 4))" large_flash
}

# The verdict of each case, what the guest left undone and the boot's figures.
judge() {
    "$judge_program" device-cases --token "$token" --console "$build/console.log" \
        --cases "$build/stage/expected" --qemu-status "$guest_qemu_status" --timeout "$limit" \
        --guest "$guest_kernel_version, $guest_busybox_version" \
        --machine "$guest_qemu $guest_cpu" --guest-seconds "$guest_seconds" --elapsed "$SECONDS"
}

"$top/scripts/install-deps.sh"
install_device_deps
echo "== building the static $arch unseal in $build/unseal"
build_unseal
echo "== guest kernel and BusyBox ($SECONDS s)"
# Lists older than the registry's files are brought up to date once.
guest=$(guest_fetch "$build") || { apt-get update -qq >&2 && guest=$(guest_fetch "$build"); } ||
    exit 1
kernel=$(guest_kernel_image "$build") || exit 1
# The guest's two names as judge() shows them.
guest_kernel_version=${guest%%, *} guest_busybox_version=${guest#*, }
echo "== sealing the cases with openssl ($SECONDS s)"
eval "$("$host_tools/unseal-keytables" --show "$top/keys/development.tables" --format shell)"
token=$(guest_new_token) || exit 1
key=$KEY iv=$IV
"$top/tests/device/cases.sh" "$key" "$iv" "$build/stage" "$flash_bytes" || exit 1
make_image || exit 1
boot_guest
status=0
judge || status=1
count_instructions || status=1
if [ -z "$large" ]; then
    echo "== unseal-preflight on small packages ($SECONDS s)"
    "$top/tests/preflight/preflight_test.sh" "$host_tools/unseal-preflight" \
        "$unseal_build/unseal" "$host_tools" "$(dirname "$build")" || status=1
fi
exit $status
