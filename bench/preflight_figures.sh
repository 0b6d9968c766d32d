#!/bin/bash
# unseal-preflight's figures on packages of the given sizes, for the README: boot time, total
# time, unseal's MiB/s against the bare cipher's in the guest, peak RSS. Figures only.
#   bench/preflight_figures.sh PREFLIGHT BINARY HOST_TOOLS_DIR CACHE MIB...
# Each package is a flash image of MIB MiB less 64 KiB and a small setup tree, sealed with seal
# and the development tables, checked against its plaintext.
set -euo pipefail
preflight=$1 binary=$2 tools=$3 cache=$4
shift 4
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/preflight-figures.XXXXXX")
trap 'rm -rf "$work"' EXIT
for size in "$@"; do
    rm -rf "$work/plain" "$work/sealed"
    mkdir -p "$work/plain/setup/app"
    head -c $((size * 1048576 - 65536)) /dev/urandom > "$work/plain/flash.bin"
    head -c 40000 /dev/urandom > "$work/plain/setup/app/data.bin"
    printf '#!/bin/sh\necho check\n' > "$work/plain/setup/check"
    printf '#!/bin/sh\necho patch\n' > "$work/plain/setup/patch"
    for clear in install release-list sign.sf manifest.mf; do
        printf 'shipped %s\n' "$clear" > "$work/plain/setup/$clear"
    done
    "$tools/seal" --tables "$top/keys/development.tables" "$work/plain" "$work/sealed" > /dev/null
    started=$SECONDS
    status=0
    "$preflight" --cache "$cache" --device-binary "$binary" --plain "$work/plain" "$work/sealed" \
        > "$work/out" 2>&1 || status=$?
    echo "== $size MiB package, $(basename "$(dirname "$binary")"): exit $status, $((SECONDS - started)) s in all"
    grep -E '^--- exit status|^RAM disk|^--- guest|^unseal-preflight' "$work/out" | sed 's/^/   /'
done
