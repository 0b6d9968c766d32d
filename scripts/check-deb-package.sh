#!/bin/bash
# The host tools' Debian packages, as root: builds unseal-tools and unseal-preflight twice, each
# from a copy of the tree at a path of its own, fails on any lintian error or warning and on any
# byte that differs between the two builds' packages, and on any spelling lintian finds in them;
# then makes a clean Debian bookworm system (mmdebstrap, minbase), installs the packages there
# with apt-get, so their dependencies come from the registry, checks that they hold the manual
# pages (unseal(8) too), the host-tools guide, NEWS and the bash completions, and runs the
# source's autopkgtests (debian/tests) there as a user would run the tools; it prints what
# installing each package takes, and both, with and without the recommends. Last it purges the
# packages and checks that none of their files is left. Everything happens in one temporary directory,
# removed on every way out; the host only gets the build tools installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The binary packages the source builds.
packages=(unseal-tools unseal-preflight)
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

# The build tools, and what debian/control's Build-Depends names beyond install-deps.sh's own list.
"$top/scripts/install-deps.sh" build-essential debhelper lintian mmdebstrap bash-completion mount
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

# Every tag is shown, with its explanation, down to pedantic and informational ones, but those
# overridden in debian/*.lintian-overrides (lintian counts a shown override against --fail-on);
# an error, a warning or a pedantic tag fails the check, and so does a misspelling, a typo in a
# text or a text the compiler left in pieces in a binary (see report_failure's overloads).
lintian_status=0
lintian --info --display-info --pedantic --fail-on error,warning,pedantic \
    "$work"/first/*.changes "$work"/first/*.dsc >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
if [ "$lintian_status" -ne 0 ]; then
    echo "check-deb-package: lintian reports errors, warnings or pedantic tags" >&2
    exit 1
fi
if grep -E '^[A-Z]: [^ ]+: spelling-error' "$work/lintian.log" >&2; then
    echo "check-deb-package: lintian finds misspelt words (above)" >&2
    exit 1
fi
echo "check-deb-package: lintian: $(grep -cE '^[A-Z]: ' "$work/lintian.log") tags not overridden," \
    "no error, warning, pedantic tag or misspelling"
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

debs=()
for package in "${packages[@]}"; do
    deb=$(cd "$work/first" && echo "${package}"_*.deb)
    dpkg-deb --info "$work/first/$deb" | grep -E '^ (Package|Version|Installed-Size|Depends):'
    echo "check-deb-package: $deb, $(stat -c %s "$work/first/$deb") bytes"
    debs+=("$deb")
done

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
for deb in "${debs[@]}"; do
    cp "$work/first/$deb" "$root/tmp/" && chmod 0644 "$root/tmp/$deb"
done
apt_in_root update
# What installing takes, each package alone and both, with and without the recommends: figures,
# nothing asserted.
for set in "${debs[@]}" "${debs[*]}"; do
    # shellcheck disable=SC2206 # one or both file names, one word each
    files=($set)
    for recommends in --no-install-recommends --install-recommends; do
        in_root apt-get -o Dpkg::Use-Pty=0 --assume-no "$recommends" install \
            "${files[@]/#/./tmp/}" >"$work/size.log" 2>&1 || true
        echo "check-deb-package: apt-get install $recommends ${files[*]%%_*}:" \
            "$(grep -oE '[0-9]+ newly installed' "$work/size.log")," \
            "$(grep -oE '[0-9.,]+ [kMG]?B of additional disk space' "$work/size.log")"
    done
done
apt_in_root install "${debs[@]/#/./tmp/}"
# shellcheck disable=SC2046 # the packages' names, one word each
echo "check-deb-package: apt-get installed" $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' \
    "$work/apt.log")
: >"$work/package-files"
for package in "${packages[@]}"; do
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    in_root dpkg-query -W -f='${Status}\n' "$package" | grep -qx "install ok installed"
    in_root dpkg -L "$package" >>"$work/package-files"
done
# The packages document the tools with the host-tools guide and its examples, the security notes
# and NEWS, not the developer README; each tool has its bash completion, under its name.
for file in unseal-tools:/usr/share/doc/unseal-tools/host-tools.md \
    unseal-tools:/usr/share/doc/unseal-tools/security.md \
    unseal-tools:/usr/share/doc/unseal-tools/NEWS \
    unseal-tools:/usr/share/doc/unseal-tools/examples/staging/flash.bin \
    unseal-tools:/usr/share/doc/unseal-tools/examples/bad.tables \
    unseal-tools:/usr/share/bash-completion/completions/seal \
    unseal-tools:/usr/share/bash-completion/completions/unseal-keytables \
    unseal-preflight:/usr/share/doc/unseal-preflight/host-tools.md \
    unseal-preflight:/usr/share/doc/unseal-preflight/NEWS \
    unseal-preflight:/usr/share/bash-completion/completions/unseal-preflight; do
    in_root dpkg -L "${file%%:*}" | grep -qxE "${file#*:}(\.gz)?" ||
        { echo "check-deb-package: ${file%%:*} lacks ${file#*:}" >&2; exit 1; }
done
if grep -q '/README' "$work/package-files"; then
    echo "check-deb-package: a package holds a README: $(grep /README "$work/package-files")" >&2
    exit 1
fi
# What the tests depend on beyond the packages (debian/tests/control's Depends): the reference
# decryption, the manual's reader, bash-completion.
mapfile -t test_depends < <(sed -n 's/^Depends: *//p' "$top/debian/tests/control" | tr -s ', ' '\n' |
    grep -vxF -e '' "${packages[@]/#/-e}" | sort -u)
apt_in_root install "${test_depends[@]}"
stage_done "apt-get install ${debs[*]}"

# The source's autopkgtests, each run as an ordinary user would run the tools, not as root.
cp -r "$top/debian/tests" "$root/tmp/tests"
chmod -R a+rX "$root/tmp/tests"
mapfile -t tests < <(sed -n 's/^Tests: *//p' "$top/debian/tests/control" | tr -s ' ' '\n')
for test in "${tests[@]}"; do
    echo "check-deb-package: debian/tests/$test"
    in_root setpriv --reuid=nobody --regid=nogroup --clear-groups bash "/tmp/tests/$test"
done
stage_done "autopkgtests on the clean system"

apt_in_root purge "${packages[@]}"
apt_in_root autoremove --purge
for package in "${packages[@]}"; do
    # shellcheck disable=SC2016 # dpkg-query's format, not the shell's
    if in_root dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q installed; then
        echo "check-deb-package: $package is still installed after apt-get purge" >&2
        exit 1
    fi
done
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
