#!/bin/bash
# The host tools' Debian package, as root: builds unseal-tools twice, each from a copy of the tree
# at a path of its own, fails on any lintian error or warning and on any byte that differs
# between the two builds' packages; then makes a clean Debian bookworm system (mmdebstrap,
# minbase), installs the package there with apt-get, so its dependencies come from the registry,
# and uses the tools as a user would: a new key, a sealed tree, its verification, one sealed file
# and the flash image decrypted with the system's openssl, the manual pages found by man. Last it
# purges the package and checks that none of its files is left. Everything happens in one
# temporary directory, removed on every way out; the host only gets the build tools installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The tools the package carries: each is run with --version and its page looked up by man.
tools=(seal unseal-keytables unseal-preflight)
# The clean system takes its packages from where this machine's apt does.
sources=/etc/apt/sources.list.d/debian.sources

if [ "$(id -u)" -ne 0 ]; then
    echo "check-deb-package: run as root (it installs packages and makes a chroot)" >&2
    exit 1
fi

started=$(date +%s)
stage_started=$started
# Ends the stage that is running: its name and time, and the total so far.
stage_done() {
    local now
    now=$(date +%s)
    printf 'check-deb-package: %-34s %4d s (total %d s)\n' "$1" $((now - stage_started)) \
        $((now - started))
    stage_started=$now
}

work=$(mktemp -d /tmp/unseal-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp" HOME="$work/home"
mkdir "$TMPDIR" "$HOME"

"$top/scripts/install-deps.sh" build-essential debhelper lintian mmdebstrap
stage_done "build dependencies"

# The checkout's tracked files, as they are in it: nothing of a build.
copy_tree() {
    mkdir -p "$1"
    git -C "$top" ls-files -z | (cd "$top" && tar --null -T - -cf -) | tar -xf - -C "$1"
}

# dpkg-buildpackage writes the package beside the tree it builds, in the copy's directory; further
# arguments are settings of its environment (DEB_BUILD_OPTIONS=nocheck). The compiler is run as a
# Debian builder runs it, without a cache a caller may have set up.
build_package() {
    local dir=$1
    shift
    if ! (cd "$dir/unseal" && env -u CMAKE_CXX_COMPILER_LAUNCHER "$@" \
        dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$dir/build.log" 2>&1
    then
        tail -n 60 "$dir/build.log"
        echo "check-deb-package: the package build failed (log above)" >&2
        exit 1
    fi
}

copy_tree "$work/first/unseal"
# The second build's tree is the first one's, copied before either is built.
mkdir "$work/second-build-elsewhere"
cp -a "$work/first/unseal" "$work/second-build-elsewhere/unseal"
# The source package too, for lintian's checks of debian/ itself (the copyright file's format).
(cd "$work/first/unseal" && dpkg-source --build . >/dev/null)
build_package "$work/first"
grep -E '^[0-9]+% tests passed' "$work/first/build.log"
stage_done "first build (with its tests)"

# Every tag is shown, down to pedantic ones; an error or a warning fails the check.
if ! lintian --info --pedantic --fail-on error,warning "$work"/first/*.changes \
    "$work"/first/*.dsc; then
    echo "check-deb-package: lintian reports errors or warnings" >&2
    exit 1
fi
stage_done "lintian"

# The tests ran in the first build: the second one is only compared, byte for byte.
build_package "$work/second-build-elsewhere" DEB_BUILD_OPTIONS=nocheck
for file in "$work"/first/*.deb; do
    other="$work/second-build-elsewhere/${file##*/}"
    if ! cmp "$file" "$other"; then
        diff <(dpkg-deb --info "$file") <(dpkg-deb --info "$other") || true
        diff <(dpkg-deb --contents "$file") <(dpkg-deb --contents "$other") || true
        diff <(dpkg-deb --ctrl-tarfile "$file" | tar -xOf - ./md5sums) \
            <(dpkg-deb --ctrl-tarfile "$other" | tar -xOf - ./md5sums) || true
        echo "check-deb-package: ${file##*/} differs between two builds of the same tree" >&2
        exit 1
    fi
    echo "check-deb-package: ${file##*/}: both builds byte for byte the same"
done
stage_done "second build (nocheck), compared"

deb=$(cd "$work/first" && echo unseal-tools_*.deb)
dpkg-deb --info "$work/first/$deb" | grep -E '^ (Version|Installed-Size|Depends):'
echo "check-deb-package: $deb, $(stat -c %s "$work/first/$deb") bytes"

root="$work/root"
mirror=()
[ -f "$sources" ] && mirror=("$sources")
mmdebstrap --quiet --variant=minbase bookworm "$root" "${mirror[@]}"
stage_done "clean bookworm system"

# A command in the clean system, in an environment of its own, as after a login there.
in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive "$@"
}
# apt-get in the chroot, which has no /dev/pts for a terminal of dpkg's; its output goes to
# $work/apt.log, shown when it fails.
apt_in_root() {
    if ! in_root apt-get -o Dpkg::Use-Pty=0 -y -qq --no-install-recommends "$@" \
        >"$work/apt.log" 2>&1; then
        cat "$work/apt.log"
        echo "check-deb-package: apt-get $* failed in the clean system" >&2
        exit 1
    fi
}
cp "$work/first/$deb" "$root/tmp/"
chmod 0644 "$root/tmp/$deb"
apt_in_root update
apt_in_root install "./tmp/$deb"
# shellcheck disable=SC2046 # the packages' names, one word each
echo "check-deb-package: apt-get installed" $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' \
    "$work/apt.log")
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
in_root dpkg-query -W -f='${Status}\n' unseal-tools | grep -qx "install ok installed"
in_root dpkg -L unseal-tools >"$work/package-files"
# Not the package's dependencies: the reference decryption and the manual's reader.
apt_in_root install openssl man-db
stage_done "apt-get install ./$deb"

# The tools run as an ordinary user would, not as root.
cat >"$root/tmp/round-trip.sh" <<'EOF'
set -euo pipefail
trial=$(mktemp -d)
cd "$trial"
for tool in "$@"; do
    "$tool" --version | head -n 1
done
unseal-keytables --new -o deployment.tables
mkdir -p staging/setup/data staging/setup/lib
head -c 300000 /dev/urandom >staging/flash.bin
printf '#!/bin/sh\necho checked\n' >staging/setup/check
printf 'a clear file, copied as it is\n' >staging/setup/install
head -c 70000 /dev/urandom >staging/setup/data/payload.bin
printf 'fifteen bytes.\n' >staging/setup/lib/short.txt
seal --tables deployment.tables staging sealed
seal --verify --tables deployment.tables sealed
key_iv=$(unseal-keytables --show deployment.tables --format openssl)
# Each sealed file is what the standard command line gives; flash.bin ends with 8 trailer bytes.
for file in setup/data/payload.bin setup/lib/short.txt; do
    openssl enc -d -aes-256-cbc $key_iv -in "sealed/$file" -out decrypted
    cmp decrypted "staging/$file"
    echo "openssl enc -d: sealed/$file is staging/$file again"
done
head -c -8 sealed/flash.bin | openssl enc -d -aes-256-cbc $key_iv -out decrypted
cmp decrypted staging/flash.bin
echo "openssl enc -d: sealed/flash.bin, less its trailer, is staging/flash.bin again"
cmp sealed/setup/install staging/setup/install
# unseal-preflight takes an ARM program (an ELF header is enough to be taken as one), and says
# what is missing of what it runs: qemu and cpio are only recommended.
printf '\177ELF\001\001\001' >arm.elf
truncate -s 18 arm.elf
printf '\050' >>arm.elf # e_machine 40, ARM
truncate -s 52 arm.elf
if unseal-preflight --device-binary arm.elf sealed 2>preflight.err; then
    echo "unseal-preflight ran without qemu" >&2
    exit 1
fi
grep -F "missing on this machine: qemu-system-arm (package qemu-system-arm)" preflight.err || {
    cat preflight.err >&2
    exit 1
}
if cmp -s sealed/setup/check staging/setup/check; then
    echo "sealed/setup/check was not encrypted" >&2
    exit 1
fi
for tool in "$@"; do
    man "$tool" 2>&1 | grep -qx NAME || { echo "man $tool shows no page" >&2; exit 1; }
    echo "man -w $tool: $(man -w "$tool")"
done
EOF
in_root setpriv --reuid=nobody --regid=nogroup --clear-groups bash /tmp/round-trip.sh "${tools[@]}"
stage_done "tools used on the clean system"

apt_in_root purge unseal-tools
apt_in_root autoremove --purge
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
if in_root dpkg-query -W -f='${Status}\n' unseal-tools 2>/dev/null | grep -q installed; then
    echo "check-deb-package: unseal-tools is still installed after apt-get purge" >&2
    exit 1
fi
# A listed directory may stay only while another package still owns it.
left=0
while IFS= read -r path; do
    [ "$path" != /. ] || continue # the root directory, which dpkg -L lists first
    [ -e "$root$path" ] || [ -L "$root$path" ] || continue
    if [ -d "$root$path" ] && [ ! -L "$root$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1
    then
        continue
    fi
    echo "check-deb-package: left after purge: $path" >&2
    left=$((left + 1))
done <"$work/package-files"
[ "$left" -eq 0 ] || exit 1
echo "check-deb-package: apt-get purge left none of the $(wc -l <"$work/package-files") paths" \
    "dpkg -L listed"
stage_done "purge, nothing left"
echo "check-deb-package: passed"
