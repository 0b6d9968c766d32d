#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight's --timeout against a guest that never ends, with a stand-in for qemu that
# sleeps until it is killed, no VM. Two runs at once on one cache each end by their limit, with
# the verdict that names it, fetch the guest once and leave no qemu. A run ended by TERM ends its
# qemu with it; a run killed outright (KILL, which no trap sees) leaves a qemu that still ends
# at the limit: the limit is held by the process that runs qemu, not by a loop of the run's shell.
#   hung_guest_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"
limit=2

stand_in_device_binary "$work/unseal" || fail "the device build"
mkdir -p "$work/sealed/setup" && printf '%032d' 0 > "$work/sealed/setup/check" &&
    printf '%032d' 0 > "$work/sealed/flash.bin" || fail "the package"
stand_in_debs "$work/debs" "$work/trees" 7 && stand_in_apt "$work/bin" "$work/debs" "$work/fetched" ||
    fail "the stand-in guest's packages"

# The stand-in qemu notes its PID in the file of the run it belongs to and sleeps until it is
# killed.
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\necho $$ >> "$QEMU_PIDS"\nexec sleep 100000\n' > "$work/bin/qemu-system-arm" &&
    chmod 755 "$work/bin/qemu-system-arm" || fail "the stand-in qemu"
export PATH=$work/bin:$PATH

start_run() { # NAME
    mkdir -p "$work/tmp-$1" || fail mkdir
    : > "$work/$1.pids"
    QEMU_PIDS=$work/$1.pids TMPDIR=$work/tmp-$1 "$preflight" --cache "$work/cache" \
        --device-binary "$work/unseal" --timeout "$limit" "$work/sealed" > "$work/$1.out" 2>&1 &
}

# The PID of the stand-in qemu that run NAME started, once it has.
qemu_of() { # NAME
    local tries
    for ((tries = 0; tries < 300; tries++)); do
        [ ! -s "$work/$1.pids" ] || break
        sleep 0.1
    done
    head -n 1 "$work/$1.pids"
}

pids=()
for name in first second; do
    start_run "$name"
    pids+=("$!")
done
for name in first second; do
    status=0
    wait "${pids[0]}" || status=$?
    pids=("${pids[@]:1}")
    sed "s/^/    $name| /" "$work/$name.out"
    [ "$status" -eq 1 ] || fail "$name: exit status $status, not 1"
    grep -qF "the guest did not finish within $limit s (--timeout)" "$work/$name.out" ||
        fail "$name: the limit is not named"
    [ "$(wc -l < "$work/$name.pids")" -eq 1 ] || fail "$name: not one qemu started"
    qemu=$(qemu_of "$name") && [ -n "$qemu" ] && has_ended "$qemu" ||
        fail "$name: its qemu still ran after the run"
    [ -z "$(ls -A "$work/tmp-$name")" ] || fail "$name: left in TMPDIR: $(ls -A "$work/tmp-$name")"
done
[ "$(sort "$work/fetched")" = $'download busybox-static\ndownload linux-image-6.1.0-0-armmp' ] ||
    fail "the guest's packages not fetched once each: $(cat "$work/fetched")"

for row in "TERM 143" "KILL 137"; do
    read -r signal expected <<< "$row"
    start_run "$signal"
    pid=$!
    qemu=$(qemu_of "$signal")
    [ -n "$qemu" ] || fail "$signal: no qemu started"
    kill -s "$signal" "$pid"
    status=0
    wait "$pid" 2> /dev/null || status=$?
    [ "$status" -eq "$expected" ] || fail "$signal: exit status $status, not $expected"
    [ -z "$qemu" ] || has_ended "$qemu" || {
        fail "$signal: its qemu outlived the run and the limit"
        kill -KILL "$qemu"
    }
done
finish "a guest that never ends: stopped at --timeout, two runs at once or a run killed outright"
