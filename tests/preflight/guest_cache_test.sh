#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# The guest machinery's cache (host/preflight/guest.sh) with stand-ins for the registry's apt-get
# and apt-cache, no VM: runs that fill one cache at once each get a sound guest and fetch each
# package once; a damaged entry is made again once, by one of them; a download cut short leaves
# no package behind for the next run to take; a package whose names cannot be read is a failure.
#   guest_cache_test.sh SOURCE_DIR
set -uo pipefail
top=$1
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"
guest_program=guest_cache_test
guest_data=$top/host/preflight
# shellcheck source=../../host/preflight/guest.sh
source "$guest_data/guest.sh" || exit 1
guest_select_arch armhf "" || exit 1

# A kernel of a few MiB: filling the cache takes long enough for runs beside it to overlap.
stand_in_debs "$work/debs" "$work/trees" $((8 * 1024 * 1024)) &&
    stand_in_apt "$work/bin" "$work/debs" "$work/fetched" || fail "the stand-in packages"
real_path=$PATH
export PATH=$work/bin:$PATH

# RUNS fills of CACHE at once, each in a process of its own; each one's messages and what it
# found go to NAME.N.out, its status to NAME.N.status.
fill_at_once() { # NAME CACHE RUNS
    local i pids=()
    for ((i = 1; i <= $3; i++)); do
        (
            status=0 image=""
            guest=$(guest_fetch "$2") || status=$?
            [ "$status" != 0 ] || image=$(guest_kernel_image "$2")
            echo "${guest/, /; }; ${image##*/}"
            echo "$status" > "$work/$1.$i.status"
        ) > "$work/$1.$i.out" 2>&1 &
        pids+=("$!")
    done
    wait "${pids[@]}"
}

# Every one of RUNS fills of NAME ended with 0 and found the guest of the stand-in packages.
expect_sound() { # NAME RUNS
    local i
    for ((i = 1; i <= $2; i++)); do
        sed "s/^/    $1 $i| /" "$work/$1.$i.out"
        [ "$(cat "$work/$1.$i.status")" = 0 ] || fail "$1 $i: status $(cat "$work/$1.$i.status")"
        grep -qxF "linux-image-6.1.0-0-armmp 1.0; busybox-static 1.0; vmlinuz-6.1.0-0-armmp" \
            "$work/$1.$i.out" || fail "$1 $i: not the guest of the packages"
    done
}

# Nothing half-made is left in the cache: no folder an unpacking or a download was made in.
expect_tidy() { # NAME CACHE
    local left
    left=$(find "$2" -name '*.new.*' -o -name '.fetching.*')
    [ -z "$left" ] || fail "$1: left in the cache: $left"
}

fetched_once_each=$'download busybox-static\ndownload linux-image-6.1.0-0-armmp'

# An empty cache.
fill_at_once empty "$work/cache" 3
expect_sound empty 3
expect_tidy empty "$work/cache"
[ "$(sort "$work/fetched")" = "$fetched_once_each" ] ||
    fail "empty: not each package fetched once: $(cat "$work/fetched")"

# Its kernel cut short: made again from the sound package, once.
kernel=$work/cache/kernel/boot/vmlinuz-6.1.0-0-armmp
head -c 1000 "$kernel" > "$work/cut" && mv "$work/cut" "$kernel" || fail "damaged: cut"
: > "$work/fetched"
fill_at_once damaged "$work/cache" 3
expect_sound damaged 3
expect_tidy damaged "$work/cache"
[ "$(cat "$work"/damaged.*.out | grep -c 'damaged or incomplete, made again')" -eq 1 ] ||
    fail "damaged: not made again once"
[ ! -s "$work/fetched" ] || fail "damaged: fetched again: $(cat "$work/fetched")"

# A download cut short: the run fails, and the next one, the registry answering, fetches the
# package whole.
mkdir -p "$work/cutting" && cp "$work/bin/apt-cache" "$work/cutting/" || fail mkdir
cat > "$work/cutting/apt-get" << EOF_CUTTING || fail "cut_download: the stand-in"
#!/bin/bash
[ "\$2" != --print-uris ] || exec "$work/bin/apt-get" "\$@"
read -r _ file _ < <("$work/bin/apt-get" download --print-uris "\${@: -1}")
head -c 100 /dev/zero > "./\$file"
echo "E: stand-in: cut short" >&2
exit 100
EOF_CUTTING
chmod 755 "$work/cutting/apt-get" || fail chmod
PATH=$work/cutting:$real_path fill_at_once cut_download "$work/cut-cache" 1
sed 's/^/    cut_download| /' "$work/cut_download.1.out"
[ "$(cat "$work/cut_download.1.status")" = 1 ] || fail "cut_download: not a failure"
grep -qF "cannot fetch linux-image-6.1.0-0-armmp:armhf: $work/cut-cache holds no copy and the package registry did not answer: E: stand-in: cut short" \
    "$work/cut_download.1.out" ||
    fail "cut_download: the package is not named"
expect_tidy cut_download "$work/cut-cache"
[ -z "$(ls -A "$work/cut-cache/debs")" ] ||
    fail "cut_download: left as a package: $(ls -A "$work/cut-cache/debs")"
fill_at_once after_cut "$work/cut-cache" 1
expect_sound after_cut 1

# dpkg-deb that cannot read a package's fields: the guest is not used unnamed.
mkdir -p "$work/no-fields" || fail mkdir
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\n[ "$1" != -f ] || { echo "dpkg-deb: error: stand-in" >&2; exit 2; }\nexec %q "$@"\n' \
    "$(command -v dpkg-deb)" > "$work/no-fields/dpkg-deb" && chmod 755 "$work/no-fields/dpkg-deb" ||
    fail "no_fields: the stand-in"
PATH=$work/no-fields:$PATH fill_at_once no_fields "$work/cache" 1
sed 's/^/    no_fields| /' "$work/no_fields.1.out"
[ "$(cat "$work/no_fields.1.status")" = 1 ] || fail "no_fields: not a failure"
grep -qF "cannot read the names and versions of $work/cache/debs/linux-image-6.1.0-0-armmp_1.0_armhf.deb" \
    "$work/no_fields.1.out" || fail "no_fields: not said"
finish "guest cache: filled once by runs at once, made again once, no cut download kept, fields read"
