#!/bin/bash
# shellcheck disable=SC2317 # the cases are functions called by name, case_NAME
# unseal-preflight on small packages, with a static device build of unseal, in the emulated
# device: a good package passes, and each broken one fails with a line that names the cause.
#   preflight_test.sh PREFLIGHT BINARY HOST_TOOLS_DIR CACHE [CASE...]
# HOST_TOOLS_DIR holds seal and unseal-keytables; CACHE the guests' kernels and BusyBox (as
# CACHE/ARCH); CASE names the cases to run (all by default).
set -uo pipefail
preflight=$1 binary=$2 tools=$3 cache=$4
shift 4
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/tests/support/script_checks.sh"
tables=$top/keys/development.tables
eval "$("$tools/unseal-keytables" --show "$tables" --format shell)" # KEY=... IV=...

# The plaintext staging area: a few files, one over the 1 MiB chunk, the four clear files, the
# package scripts and a flash image.
make_plain() { # DIR [CHECK_BODY]
    mkdir -p "$1/setup/app/lib"
    printf 'mode=upgrade\n' > "$1/setup/app/settings.conf"
    head -c $((1024 * 1024 + 100)) /dev/urandom > "$1/setup/app/lib/engine.bin"
    head -c 100 /dev/urandom > "$1/setup/app/lib/small.bin"
    for clear in install release-list sign.sf manifest.mf; do
        printf 'shipped %s\n' "$clear" > "$1/setup/$clear"
    done
    printf '#!/bin/sh\n%s\n' "${2:-echo check}" > "$1/setup/check"
    printf '#!/bin/sh\necho patch\n' > "$1/setup/patch"
    chmod 755 "$1/setup/check" "$1/setup/patch"
    head -c 300000 /dev/urandom > "$1/flash.bin"
}

seal_tree() { # PLAIN SEALED
    "$tools/seal" --tables "$tables" "$1" "$2" > /dev/null || fail "seal $1"
}

# Every sealed file sealed again with the openssl command line under a key one digit away.
reseal_under_another_key() { # PLAIN SEALED
    # shellcheck disable=SC2155 # printf cannot fail here
    local other=${KEY:0:63}$(printf '%x' $(((16#${KEY:63:1} + 1) % 16))) path
    (cd "$1" && find . -type f -printf '%P\n') | while IFS= read -r path; do
        case "$path" in
        setup/install | setup/release-list | setup/sign.sf | setup/manifest.mf) continue ;;
        esac
        openssl enc -aes-256-cbc -K "$other" -iv "$IV" -in "$1/$path" -out "$2/$path"
    done
    printf '\0\0\0\0\0\0\0\0' >> "$2/flash.bin"
}

output=""
status=0
run() { # CASE OPTION...
    local name=$1
    shift
    status=0
    output=$("$preflight" --cache "$cache" "$@" 2>&1) || status=$?
    printf '%s\n' "$output" | sed "s/^/    $name| /"
}

expect_status() { # CASE STATUS
    [ "$status" -eq "$2" ] || fail "$1: exit status $status, not $2"
}

expect_line() { # CASE TEXT: a line of the output holds TEXT
    grep -qF -- "$2" <<< "$output" || fail "$1: no line with \"$2\""
}

case_good() {
    make_plain "$work/good.plain"
    seal_tree "$work/good.plain" "$work/good"
    run good --device-binary "$binary" --plain "$work/good.plain" "$work/good"
    expect_status good 0
    expect_line good "unseal-preflight: PASS: 10 files checked"
    expect_line good "--- exit status 0 after"
    expect_line good "RAM disk:"
    expect_line good "MiB after"
    grep -qE '^ +[0-9]+  [0-9a-f]{64}  setup/app/lib/engine\.bin$' <<< "$output" ||
        fail "good: no size and digest of setup/app/lib/engine.bin"
    # shellcheck disable=SC2015 # either test failing is the fault
    [[ "$output" != *$'\r'* ]] && [[ "$output" != *$'\e'* ]] || fail "good: a progress line off a terminal"
}

case_wrong_key() {
    make_plain "$work/wrong.plain"
    seal_tree "$work/wrong.plain" "$work/wrong"
    reseal_under_another_key "$work/wrong.plain" "$work/wrong"
    run wrong_key --device-binary "$binary" "$work/wrong"
    expect_status wrong_key 1
    expect_line wrong_key "bad decrypt"
    local path
    for path in setup/app/settings.conf setup/app/lib/engine.bin setup/app/lib/small.bin \
        setup/check setup/patch flash.bin; do
        expect_line wrong_key "$path: still encrypted"
    done
    expect_line wrong_key "unseal-preflight: FAIL:"
}

# A middle block damaged: the last block still decrypts, so unseal rewrites the file, and only
# the plaintext shows the damage.
case_damaged_block() {
    make_plain "$work/damaged.plain"
    seal_tree "$work/damaged.plain" "$work/damaged"
    printf '\xff' | dd of="$work/damaged/setup/app/lib/small.bin" bs=1 seek=20 conv=notrunc \
        status=none
    run damaged_block --device-binary "$binary" --plain "$work/damaged.plain" "$work/damaged"
    expect_status damaged_block 1
    expect_line damaged_block "setup/app/lib/small.bin: differs from its plaintext"
    grep -qF "engine.bin: differs" <<< "$output" && fail "damaged_block: engine.bin reported"
}

case_check_syntax() {
    make_plain "$work/syntax.plain" 'if true; then echo check'
    seal_tree "$work/syntax.plain" "$work/syntax"
    run check_syntax --device-binary "$binary" "$work/syntax"
    expect_status check_syntax 1
    expect_line check_syntax "setup/check: the device's BusyBox sh refuses it:"
    grep -qF "setup/patch: the device" <<< "$output" && fail "check_syntax: patch reported"
}

# Refused from its ELF header: nothing is fetched or booted.
case_host_binary() {
    mkdir -p "$work/empty-cache"
    make_plain "$work/host.plain"
    seal_tree "$work/host.plain" "$work/host"
    status=0
    output=$("$preflight" --cache "$work/empty-cache" --device-binary "$tools/seal" \
        "$work/host" 2>&1) || status=$?
    printf '%s\n' "$output" | sed 's/^/    host_binary| /'
    expect_status host_binary 1
    expect_line host_binary "is x86-64 code, which the ARM guest cannot run"
    expect_line host_binary "static preset"
    [ -z "$(ls -A "$work/empty-cache")" ] || fail "host_binary: the guest was fetched"
}

# An empty cache and no registry (a network namespace of its own): a message, nothing booted.
case_no_registry() {
    make_plain "$work/offline.plain"
    seal_tree "$work/offline.plain" "$work/offline"
    status=0
    output=$(unshare -n "$preflight" --cache "$work/offline-cache" --device-binary "$binary" \
        "$work/offline" 2>&1) || status=$?
    printf '%s\n' "$output" | sed 's/^/    no_registry| /'
    expect_status no_registry 1
    expect_line no_registry "holds no copy and the package registry did not answer"
    grep -qF -- "--- guest:" <<< "$output" && fail "no_registry: a guest was booted"
}

case_timeout() {
    make_plain "$work/slow.plain"
    seal_tree "$work/slow.plain" "$work/slow"
    run timeout --device-binary "$binary" --timeout 3 "$work/slow"
    expect_status timeout 1
    expect_line timeout "the guest did not finish within 3 s (--timeout)"
}

cases=("$@")
[ ${#cases[@]} -gt 0 ] ||
    cases=(good wrong_key damaged_block check_syntax host_binary no_registry timeout)
for name in "${cases[@]}"; do
    echo "== preflight case $name"
    "case_$name"
done
finish "preflight: ${cases[*]} as expected"
