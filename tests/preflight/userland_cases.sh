# shellcheck shell=bash disable=SC2317,SC2015,SC2154 # cases called by name; "A && B || fail" means either; preflight_test.sh sets top, binary, cache, work and output
# unseal-preflight --rootfs cases, sourced by preflight_test.sh (its run, capture, show,
# expect_status, expect_line, make_plain, seal_tree, $work, $cache and $binary): the device's
# userland made of Debian's own packages for the target, fetched into the cache as the guest's are
# and unpacked with dpkg-deb -x, never installed: the dynamic BusyBox with the links unseal and
# the services use, the C library, and the six init scripts' stand-ins.
guest_program=preflight_test
guest_data=$top/host/preflight
# shellcheck source=host/preflight/guest.sh
source "$guest_data/guest.sh" || exit 1
case "$(LC_ALL=C readelf -h "$binary" 2> /dev/null | sed -n 's/^ *Machine: *//p')" in
AArch64) userland_arch=aarch64 ;;
*) userland_arch=armhf ;;
esac
guest_select_arch "$userland_arch" || exit 1

# A userland in DIR: BusyBox, its C library and PACKAGE... unpacked (but documents and the
# character sets' modules), BusyBox's links for the shell and what unseal and the init scripts
# run, the services' stand-ins.
make_userland() { # DIR [PACKAGE...]
    local dir=$1 package deb applet name
    shift
    rm -rf "$dir" && mkdir -p "$dir" || fail "userland: mkdir $dir"
    for package in busybox libc6 "$@"; do
        deb=$(guest_fetch_package "$cache/$userland_arch" "$package:$guest_debian_arch") &&
            dpkg-deb -x "$deb" "$dir" || fail "userland: $package"
    done
    # What no program here reads, left out to keep the guest's copy small.
    rm -rf "${dir:?}"/usr/share "$dir"/usr/lib/*/gconv &&
        mkdir -p "$dir"/etc/init.d "$dir"/run "$dir"/tmp || fail "userland: folders"
    for applet in sh killall mount umount sleep cat echo; do
        ln -s busybox "$dir/bin/$applet" || fail "userland: $applet"
    done
    for name in $device_services; do
        install -m 755 "$top/host/preflight/guest/service" "$dir/etc/init.d/$name" ||
            fail "userland: $name"
    done
}

# The listing of every file after the run: size, digest and path.
file_verdicts() {
    grep -E '^ +[0-9]+  [0-9a-f]{64}  ' <<< "$output"
}

# The good package on the userland as a tar.xz (the other cases give it as a directory and a
# cpio archive), with the device build installed as the userland's own /usr/sbin/unseal and no
# --device-binary (the other cases give it): it passes, every preparation command found, with the
# files the default guest leaves.
case_userland_good() {
    make_plain "$work/ul-good.plain"
    seal_tree "$work/ul-good.plain" "$work/ul-good"
    make_userland "$work/userland"
    mkdir -p "$work/userland/usr/sbin" &&
        install -m 755 -- "$binary" "$work/userland/usr/sbin/unseal" || fail "userland_good: unseal"
    tar --numeric-owner -C "$work/userland" -cJf "$work/userland.tar.xz" . ||
        fail "userland_good: tar"
    run userland_good_default --device-binary "$binary" --verbose --plain "$work/ul-good.plain" \
        "$work/ul-good"
    expect_status userland_good_default 0
    local default_files
    default_files=$(file_verdicts)
    run userland_good --verbose --plain "$work/ul-good.plain" --rootfs "$work/userland.tar.xz" \
        "$work/ul-good"
    expect_status userland_good 0
    expect_line userland_good "unseal-preflight: PASS: 10 files checked"
    expect_line userland_good "/etc/init.d/brantd stop: exit status 0 after"
    expect_line userland_good "mount /mnt/ramdisk -o remount,size=2G: exit status 0"
    grep -qF -- "--- warnings:" <<< "$output" && fail "userland_good: a warning"
    [ "$(file_verdicts)" = "$default_files" ] ||
        fail "userland_good: other files than on the default guest"
}

# No killall in the userland: one warning names the three processes; the verdict stands.
case_userland_without_killall() {
    make_plain "$work/ul-kill.plain"
    seal_tree "$work/ul-kill.plain" "$work/ul-kill"
    make_userland "$work/ul-kill.root"
    rm "$work/ul-kill.root/bin/killall" || fail "userland_without_killall: rm"
    run userland_without_killall --device-binary "$binary" --plain "$work/ul-kill.plain" \
        --rootfs "$work/ul-kill.root" "$work/ul-kill"
    expect_status userland_without_killall 0
    expect_line userland_without_killall "killall is not in the userland: quillerd, marlow.cgi and krelmond would keep running while their files are rewritten"
    expect_line userland_without_killall "unseal-preflight: PASS: 10 files checked"
}

# A brantd whose stop outlasts the limit, on a userland given as a cpio archive: a problem
# names it and its time.
case_userland_slow_stop() {
    make_plain "$work/ul-slow.plain"
    seal_tree "$work/ul-slow.plain" "$work/ul-slow"
    make_userland "$work/ul-slow.root"
    # shellcheck disable=SC2016 # the init script's own "$1"
    printf '#!/bin/sh\n[ "$1" != stop ] || sleep 7\n' > "$work/ul-slow.root/etc/init.d/brantd" &&
        (cd "$work/ul-slow.root" && find . | cpio -o -H newc --quiet) > "$work/ul-slow.cpio" ||
        fail "userland_slow_stop: the userland"
    run userland_slow_stop --device-binary "$binary" --plain "$work/ul-slow.plain" \
        --rootfs "$work/ul-slow.cpio" "$work/ul-slow"
    expect_status userland_slow_stop 1
    grep -qE '^/etc/init.d/brantd stop did not return within 5 s: stopped after 5\.[0-9]{2} s' \
        <<< "$output" || fail "userland_slow_stop: no problem naming brantd's stop and its time"
    expect_line userland_slow_stop "unseal-preflight: FAIL: 1 problem; 10 files checked"
}

# A check whose interpreter only the userland has, on a userland given as a squashfs image: it
# passes there, and fails on the default guest with the interpreter named as missing.
case_userland_own_interpreter() {
    # shellcheck disable=SC2016 # bash's own expansion, in the check script
    make_plain "$work/ul-bash.plain" 'set -o pipefail; [[ -n ${BASH_VERSION} ]] && echo check'
    sed -i '1s|.*|#!/bin/bash|' "$work/ul-bash.plain/setup/check" || fail "userland_own_interpreter: sed"
    seal_tree "$work/ul-bash.plain" "$work/ul-bash"
    make_userland "$work/ul-bash.root" bash libtinfo6
    mksquashfs "$work/ul-bash.root" "$work/ul-bash.squashfs" -quiet -no-progress > /dev/null ||
        fail "userland_own_interpreter: mksquashfs"
    run userland_own_interpreter --device-binary "$binary" --plain "$work/ul-bash.plain" \
        --rootfs "$work/ul-bash.squashfs" "$work/ul-bash"
    expect_status userland_own_interpreter 0
    expect_line userland_own_interpreter "unseal-preflight: PASS: 10 files checked"
    run userland_own_interpreter_default --device-binary "$binary" --plain "$work/ul-bash.plain" \
        "$work/ul-bash"
    expect_status userland_own_interpreter_default 1
    expect_line userland_own_interpreter_default "setup/check: /bin/bash, which its first line names, is missing on the device"
}
