#!/bin/bash
# The manual pages: free of warnings for man, naming every option the tools' --help lists and
# every report of unseal, and installed by cmake --install.
#   man_pages_test.sh SOURCE_DIR BUILD_DIR SEAL KEYTABLES HOST_TOOLS_INSTALLED(ON|OFF)
#                     UNSEAL_INSTALLED(ON|OFF)
set -uo pipefail
top=$1 build=$2 seal=$3 keytables=$4 host_tools=$5 unseal=$6
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"

maintainer=$(sed -n 's/^Maintainer:.*<\(.*\)>$/\1/p' "$top/debian/control")
[ -n "$maintainer" ] || fail "debian/control gives no Maintainer address"
for page in "$top"/man/seal.1 "$top"/man/unseal-keytables.1 "$top"/man/unseal-preflight.1 \
    "$top"/man/unseal.8; do
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" >"$work/text" 2>"$work/warnings"
    [ -s "$work/warnings" ] && fail "$page: $(cat "$work/warnings")"
    grep -q "^NAME" "$work/text" || fail "$page: renders without a NAME section"
    # Where to report a bug: the maintainers' address, the one debian/control gives.
    sed -n '/^REPORTING BUGS/,/^[A-Z]/p' "$work/text" | tr -d '\n ' | grep -qF -- "$maintainer" ||
        fail "$page: no REPORTING BUGS section that gives $maintainer"
done

# Every report the device program prints, its own (reports.hpp holds them all) and the crypto
# library's for a file that does not decrypt, is described in unseal(8).
# The page as one line, so that neither a line break nor justification splits a text.
LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$top/man/unseal.8" 2>/dev/null | tr -s ' \n' '  ' \
    >"$work/unseal.txt"
mapfile -t reports < <(sed -n 's/^inline constexpr char [a-z_]*\[\] = "\(.*\)";$/\1/p' \
    "$top/decrypt/reports.hpp")
[ ${#reports[@]} -ge 10 ] || fail "no report texts read from decrypt/reports.hpp"
for report in "${reports[@]}" "bad decrypt" "wrong final block length"; do
    grep -qF -- "$report" "$work/unseal.txt" || fail "unseal.8 does not describe \"$report\""
done

# Each option of --help, as the page writes it (\-\-name).
pairs=("$seal:seal.1" "$keytables:unseal-keytables.1")
[ "$host_tools" = ON ] && pairs+=("$build/unseal-preflight:unseal-preflight.1")
for pair in "${pairs[@]}"; do
    tool=${pair%%:*} page="$top/man/${pair#*:}"
    options=$("$tool" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+')
    [ -n "$options" ] || fail "$tool --help lists no options"
    for option in $options; do
        grep -qF -- "${option//-/\\-}" "$page" || fail "$page does not describe $option"
    done
done

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
# unseal's page is installed by every build: with unseal, or with the tools that refer to it.
expected=(usr/share/man/man8/unseal.8)
[ "$unseal" = ON ] && expected+=(usr/sbin/unseal)
[ "$host_tools" = ON ] && expected+=(usr/share/man/man1/seal.1 usr/share/man/man1/unseal-keytables.1
    usr/share/man/man1/unseal-preflight.1 usr/bin/unseal-preflight
    usr/share/unseal-preflight/guest.sh usr/share/unseal-preflight/rootfs.sh
    usr/share/unseal-preflight/guest/preflight-init.sh
    usr/share/unseal-preflight/guest/records.sh usr/share/unseal-preflight/guest/device-facts.sh
    usr/share/unseal-preflight/guest/drills.sh
    usr/share/unseal-preflight/rootfs.sh usr/share/unseal-preflight/rootfs-guest.sh
    usr/share/unseal-preflight/guest/rootfs-init.sh usr/share/unseal-preflight/guest/rootfs-recorder
    usr/share/unseal-preflight/guest/preparation.sh usr/share/unseal-preflight/guest/package-scripts.sh
    usr/libexec/unseal-preflight/unseal-preflight-judge)
for file in "${expected[@]}"; do
    [ -f "$work/root/$file" ] || fail "cmake --install did not install $file"
done

finish "manual pages: no warnings, every option described, installed"
