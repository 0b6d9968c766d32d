#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight --rootfs, no VM: a userland the run cannot use is refused in one line, exit
# status 1, before anything is fetched; one it can use is made into the guest's disk file in the
# work directory before the guest is fetched (a stand-in apt-get lists that directory and
# fails, which ends the run there).
#   rootfs_driver_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"

stand_in_device_binary "$work/unseal" || fail "the stand-in device build"
mkdir -p "$work/sealed/setup" "$work/cache" "$work/bin" "$work/tmp" && : > "$work/sealed/flash.bin" ||
    fail "the sealed tree"
for machine in arm x86-64; do
    python3 "$top/tests/preflight/make_rootfs.py" "$work/$machine" "$machine" tar.xz ||
        fail "make_rootfs.py $machine"
done
cat > "$work/bin/apt-get" << 'EOF_APT' || fail "the stand-in apt-get"
#!/bin/bash
ls "$TMPDIR"/unseal-preflight.* > "$TMPDIR/listed"
exit 1
EOF_APT
chmod 755 "$work/bin/apt-get" || fail chmod

run() { # OPTION...
    status=0
    said=$(PATH="$work/bin:$PATH" TMPDIR="$work/tmp" "$preflight" --cache "$work/cache" \
        --device-binary "$work/unseal" "$@" "$work/sealed" 2>&1) || status=$?
}

# Refusals: one line each, exit status 1, nothing fetched.
check_refusal() { # WANT OPTION...
    local want=$1
    shift
    run "$@"
    [ "$status" = 1 ] || fail "$*: exit status $status, not 1: $said"
    [ "$said" = "$want" ] || fail "$*: said '$said', not '$want'"
    [ ! -e "$work/tmp/listed" ] || fail "$*: the guest was fetched"
}
x86=$work/x86-64/rootfs.tar.xz arm=$work/arm/rootfs.tar.xz
check_refusal "unseal-preflight: $x86: its /bin/sh (/bin/busybox) is x86-64 code, and the device build is armhf: give the userland and the build of one device" \
    --rootfs "$x86"
check_refusal "unseal-preflight: $arm: the userland (24576 bytes in whole pages of the guest's tmpfs) and the package (0 bytes) need 769 MiB of the guest's memory, more than the 512 MiB given: give --memory 769 or more" \
    --rootfs "$arm" --memory 512
check_refusal "unseal-preflight: $work/none: cannot read the root file system: No such file or directory" \
    --rootfs "$work/none"

# A userland it can use: its disk file is in the work directory when the guest is fetched, and
# the work directory is gone after.
run --rootfs "$arm"
[ "$status" = 1 ] || fail "a usable userland: exit status $status, not 1 (the stand-in apt-get's)"
grep -qx rootfs.disk "$work/tmp/listed" 2> /dev/null ||
    fail "no rootfs.disk in the work directory when the guest was fetched: $(cat "$work/tmp/listed" 2>&1)"
[ -z "$(find "$work/tmp" -maxdepth 1 -name 'unseal-preflight.*')" ] || fail "the work directory is left"
finish "unseal-preflight --rootfs: each refusal one line before anything is fetched, the disk file made"
