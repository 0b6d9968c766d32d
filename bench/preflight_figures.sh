#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail": the failure is meant whichever of A and B fails
# unseal-preflight's figures on packages of the given sizes, for the README: boot time, total
# time, unseal beside the in-place limit and the bare cipher in the guest, by the clock and, on
# a second run, in instructions (--count-instructions), and peak RSS. Figures only.
#   bench/preflight_figures.sh PREFLIGHT BINARY HOST_TOOLS_DIR CACHE MIB...
# Each package is a flash image of MIB MiB less 64 KiB and a small setup tree, sealed with seal
# and the development tables, checked against its plaintext.
set -uo pipefail
preflight=$1 binary=$2 tools=$3 cache=$4
shift 4
top=$(cd "$(dirname "$0")/.." && pwd) || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/preflight-figures.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
die() {
    echo "preflight_figures: $*" >&2
    exit 1
}
for size in "$@"; do
    rm -rf "$work/plain" "$work/sealed" && mkdir -p "$work/plain/setup/app" || die "mkdir"
    head -c $((size * 1048576 - 65536)) /dev/urandom > "$work/plain/flash.bin" &&
        head -c 40000 /dev/urandom > "$work/plain/setup/app/data.bin" &&
        printf '#!/bin/sh\necho check\n' > "$work/plain/setup/check" &&
        printf '#!/bin/sh\necho patch\n' > "$work/plain/setup/patch" || die "the plaintext"
    for clear in install release-list sign.sf manifest.mf; do
        printf 'shipped %s\n' "$clear" > "$work/plain/setup/$clear" || die "the plaintext"
    done
    "$tools/seal" --tables "$top/keys/development.tables" "$work/plain" "$work/sealed" \
        > /dev/null || die "seal"
    for kind in clock instructions; do
        options=()
        [ "$kind" = clock ] || options=(--count-instructions)
        started=$SECONDS
        status=0
        "$preflight" --cache "$cache" --device-binary "$binary" --plain "$work/plain" \
            "${options[@]}" "$work/sealed" > "$work/out" 2>&1 || status=$?
        echo "== $size MiB package, $(basename "$(dirname "$binary")"), by $kind: exit $status," \
            "$((SECONDS - started)) s in all"
        grep -E '^--- exit status|^RAM disk|^--- guest|^unseal-preflight' "$work/out" |
            sed 's/^/   /'
    done
done
