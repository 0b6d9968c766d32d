#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight without the figures' program: a run that found no unseal-cipher-speed, beside
# the device build, in its ../libexec/unseal or given, ends with a line that says what was left
# unmeasured and which target to build; a run that found one says nothing of it. No VM: the
# stand-in qemu ends at once.
#   cipher_program_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"
note="no unseal-cipher-speed beside the device build"

mkdir -p "$work/sealed/setup" && printf '%032d' 0 > "$work/sealed/setup/check" &&
    printf '%032d' 0 > "$work/sealed/flash.bin" || fail "the package"
stand_in_debs "$work/debs" "$work/trees" 7 && stand_in_apt "$work/bin" "$work/debs" "$work/fetched" ||
    fail "the stand-in guest's packages"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/qemu-system-arm" && chmod 755 "$work/bin/qemu-system-arm" ||
    fail "the stand-in qemu"
export PATH=$work/bin:$PATH

# NAME BINARY CIPHER_PROGRAM OPTION NOTE: the device build's path and the figures' program's
# under the case's folder (- for none), the option that names it (or -), and whether the note is
# wanted.
rows=(
    "none unseal - - yes"
    "beside unseal unseal-cipher-speed - no"
    "installed sbin/unseal libexec/unseal/unseal-cipher-speed - no"
    "given unseal elsewhere/cipher --cipher-program no"
)
for row in "${rows[@]}"; do
    read -r name binary cipher option wanted <<< "$row"
    dir=$work/$name
    mkdir -p "$(dirname "$dir/$binary")" "$work/tmp-$name" && stand_in_device_binary "$dir/$binary" ||
        fail "$name: the device build"
    options=(--device-binary "$dir/$binary")
    if [ "$cipher" != - ]; then
        mkdir -p "$(dirname "$dir/$cipher")" && printf '#!/bin/sh\n' > "$dir/$cipher" &&
            chmod 755 "$dir/$cipher" || fail "$name: the figures' program"
        [ "$option" = - ] || options+=("$option" "$dir/$cipher")
    fi
    output=$(TMPDIR=$work/tmp-$name "$preflight" --cache "$work/cache" "${options[@]}" \
        "$work/sealed" 2>&1)
    printf '%s\n' "$output" | sed "s/^/    $name| /"
    grep -q "^unseal-preflight: FAIL: " <<< "$output" || fail "$name: the run did not reach its verdict"
    line=$(grep -F "$note" <<< "$output")
    if [ "$wanted" = yes ]; then
        [[ "$line" == "unseal-preflight: $note"*"not measured"*"build that target"*--cipher-program* ]] ||
            fail "$name: no line that names what is not measured and what to build"
    else
        [ -z "$line" ] || fail "$name: the note, though the figures' program was there"
    fi
done
finish "no figures' program: one line names the target; found or given: no such line"
