#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight --rootfs, no VM: a userland the run cannot use is refused in one line, exit
# status 1, before anything is fetched; one it can use is made into the guest's disk file in the
# work directory before the guest is fetched (a stand-in apt-get lists that directory, notes
# what it was asked for and fails, which ends the run there). Without --device-binary the
# userland's own /usr/sbin/unseal must be there, and the guest is of its /bin/sh's architecture.
#   rootfs_driver_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"

stand_in_device_binary "$work/unseal" || fail "the stand-in device build"
mkdir -p "$work/sealed/setup" "$work/cache" "$work/bin" "$work/tmp" && : > "$work/sealed/flash.bin" ||
    fail "the sealed tree"
for machine in arm x86-64 aarch64; do
    python3 "$top/tests/preflight/make_rootfs.py" "$work/$machine" "$machine" tar.xz dir ||
        fail "make_rootfs.py $machine"
done
cat > "$work/bin/apt-get" << 'EOF_APT' || fail "the stand-in apt-get"
#!/bin/bash
ls "$TMPDIR"/unseal-preflight.* > "$TMPDIR/listed"
echo "$*" >> "$TMPDIR/asked"
exit 1
EOF_APT
chmod 755 "$work/bin/apt-get" || fail chmod

# With the stand-in build, or with none (run_own).
run() { # OPTION...
    run_own --device-binary "$work/unseal" "$@"
}
run_own() { # OPTION...
    status=0
    rm -f -- "$work/tmp/listed" "$work/tmp/asked"
    said=$(PATH="$work/bin:$PATH" TMPDIR="$work/tmp" "$preflight" --cache "$work/cache" \
        "$@" "$work/sealed" 2>&1) || status=$?
}

# Refusals: one line each, exit status 1, nothing fetched.
check_refusal() { # WANT OPTION...
    local want=$1
    shift
    run_own "$@"
    [ "$status" = 1 ] || fail "$*: exit status $status, not 1: $said"
    [ "$said" = "$want" ] || fail "$*: said '$said', not '$want'"
    [ ! -e "$work/tmp/listed" ] || fail "$*: the guest was fetched"
}
x86=$work/x86-64/rootfs.tar.xz arm=$work/arm/rootfs.tar.xz
build=(--device-binary "$work/unseal")
check_refusal "unseal-preflight: $x86: its /bin/sh (/bin/busybox) is x86-64 code, and the device build is armhf: give the userland and the build of one device" \
    "${build[@]}" --rootfs "$x86"
check_refusal "unseal-preflight: $arm: the userland (24576 bytes in whole pages of the guest's tmpfs) and the package (0 bytes) need 769 MiB of the guest's memory, more than the 512 MiB given: give --memory 769 or more" \
    "${build[@]}" --rootfs "$arm" --memory 512
check_refusal "unseal-preflight: $work/none: cannot read the root file system: No such file or directory" \
    "${build[@]}" --rootfs "$work/none"

# Without a build, the userland's own /usr/sbin/unseal: there (links followed inside it), and
# not of another machine than its /bin/sh; --arch is still the guest's.
own_userland() { # NAME MACHINE UNSEAL_LINK_OR_FILE
    rm -rf -- "${work:?}/$1" && cp -a -- "$work/$2/dir" "$work/$1" &&
        mkdir -p "$work/$1/usr/sbin" || fail "the userland $1"
    if [ -f "$3" ]; then
        cp -- "$3" "$work/$1/usr/sbin/unseal" || fail "$1's unseal"
    else
        ln -s -- "$3" "$work/$1/usr/sbin/unseal" || fail "$1's unseal"
    fi
}
own_userland dangling arm ../../bin/gone
own_userland foreign arm "$work/x86-64/dir/bin/busybox"
own_userland own-arm arm /bin/busybox
own_userland own-aarch64 aarch64 ../../bin/busybox
check_refusal "unseal-preflight: $arm: its /usr/sbin/unseal leads to /usr/sbin, which is missing: with no --device-binary the userland's own unseal runs" \
    --rootfs "$arm"
check_refusal "unseal-preflight: $work/dangling: its /usr/sbin/unseal leads to /bin/gone, which is missing: with no --device-binary the userland's own unseal runs" \
    --rootfs "$work/dangling"
check_refusal "unseal-preflight: $work/foreign: its /usr/sbin/unseal is x86-64 code, and its /bin/sh is armhf: give the userland and the build of one device" \
    --rootfs "$work/foreign"
check_refusal "unseal-preflight: $work/own-aarch64: its /bin/sh (/bin/busybox) is aarch64 code, and --arch gives armhf: give the userland and the build of one device" \
    --rootfs "$work/own-aarch64" --arch armhf

# A dynamically linked build: refused for the default guest (no C library there), taken with
# --rootfs (the userland has one).
cp -- "$work/unseal" "$work/dynamic" && printf '\x03' |
    dd of="$work/dynamic" bs=1 seek=52 conv=notrunc status=none || fail "the dynamic build"
check_refusal "unseal-preflight: $work/dynamic: it is dynamically linked, and the guest has no C library or dynamic loader: build the static preset (cmake --preset armhf-static)" \
    --device-binary "$work/dynamic"

# Taken: the guest fetched for the architecture the userland's /bin/sh gives, or the build's.
check_fetched() { # WHAT DEBIAN_ARCH
    [ "$status" = 1 ] || fail "$1: exit status $status, not 1 (the stand-in apt-get's): $said"
    grep -q ":$2\( \|$\)" "$work/tmp/asked" 2> /dev/null ||
        fail "$1: the guest not fetched for $2: $(cat "$work/tmp/asked" 2>&1)"
}
run_own --rootfs "$work/own-aarch64"
check_fetched "the aarch64 userland's own unseal" arm64
run_own --rootfs "$work/own-arm"
check_fetched "the armhf userland's own unseal" armhf
run_own --device-binary "$work/dynamic" --rootfs "$work/own-arm"
check_fetched "a dynamic build in the userland" armhf
run_own --rootfs "$work/own-arm" --device-binary "$work/unseal" --arch aarch64
[ "$status" = 1 ] && [ "$said" = "unseal-preflight: $work/unseal: it is armhf code, not aarch64: give --arch armhf or the aarch64 build" ] ||
    fail "--arch against the build: $status, $said"
run_own
[ "$status" = 2 ] && [[ "$said" == *"--device-binary BINARY is required (or --rootfs, whose own /usr/sbin/unseal runs)"* ]] ||
    fail "neither --device-binary nor --rootfs: $status, $said"

# A userland it can use: its disk file is in the work directory when the guest is fetched, and
# the work directory is gone after.
run --rootfs "$arm"
[ "$status" = 1 ] || fail "a usable userland: exit status $status, not 1 (the stand-in apt-get's)"
grep -qx rootfs.disk "$work/tmp/listed" 2> /dev/null ||
    fail "no rootfs.disk in the work directory when the guest was fetched: $(cat "$work/tmp/listed" 2>&1)"
[ -z "$(find "$work/tmp" -maxdepth 1 -name 'unseal-preflight.*')" ] || fail "the work directory is left"
finish "unseal-preflight --rootfs: each refusal one line before anything is fetched, the disk file made"
