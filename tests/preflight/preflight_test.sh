#!/bin/bash
# shellcheck disable=SC2317,SC2015 # the cases are functions called by name, case_NAME; "A && B || fail" means either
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
source "$top/tests/preflight/stand_ins.sh"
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

# One byte of FILE turned into its complement: damaged whatever it was.
damage_byte() { # FILE OFFSET
    local byte
    # shellcheck disable=SC2059 # the format is the one octal escape of the byte
    byte=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ') && [ -n "$byte" ] &&
        printf "\\$(printf '%03o' $((255 - byte)))" |
        dd of="$1" bs=1 seek="$2" conv=notrunc status=none || fail "cannot damage $1"
}

output=""
status=0
# capture COMMAND...: its output, both streams, in output, and its exit status in status.
capture() {
    status=0
    output=$("$@" 2>&1) || status=$?
}

show() { # CASE: the output, each line under the case's name
    printf '%s\n' "$output" | sed "s/^/    $1| /"
}

run() { # CASE OPTION...
    local name=$1
    shift
    capture "$preflight" --cache "$cache" "$@"
    show "$name"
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
    run good --device-binary "$binary" --verbose --plain "$work/good.plain" "$work/good"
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

# Hundreds of files under another key: about 1 in 256 ends in a valid padding by chance and is
# rewritten, and the hint names the key all the same.
case_wrong_key_many() {
    local i
    make_plain "$work/many-wrong.plain"
    mkdir -p "$work/many-wrong.plain/setup/many" || fail "wrong_key_many: mkdir"
    for ((i = 0; i < 400; i++)); do
        head -c $((i % 50 + 1)) /dev/urandom > "$work/many-wrong.plain/setup/many/f$i"
    done
    seal_tree "$work/many-wrong.plain" "$work/many-wrong"
    reseal_under_another_key "$work/many-wrong.plain" "$work/many-wrong"
    run wrong_key_many --device-binary "$binary" "$work/many-wrong"
    expect_status wrong_key_many 1
    expect_line wrong_key_many "the package was most likely sealed with another key"
}

# A middle block damaged: the last block still decrypts, so unseal rewrites the file, and only
# the plaintext shows the damage.
case_damaged_block() {
    make_plain "$work/damaged.plain"
    seal_tree "$work/damaged.plain" "$work/damaged"
    damage_byte "$work/damaged/setup/app/lib/small.bin" 20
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
    capture "$preflight" --cache "$work/empty-cache" --device-binary "$tools/seal" "$work/host"
    show host_binary
    expect_status host_binary 1
    expect_line host_binary "is x86-64 code, which the ARM guest cannot run"
    expect_line host_binary "static preset"
    [ -z "$(ls -A "$work/empty-cache")" ] || fail "host_binary: the guest was fetched"
}

# An empty cache and no registry (a network namespace of its own): a message, nothing booted.
case_no_registry() {
    make_plain "$work/offline.plain"
    seal_tree "$work/offline.plain" "$work/offline"
    capture unshare -n "$preflight" --cache "$work/offline-cache" --device-binary "$binary" \
        "$work/offline"
    show no_registry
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
    grep -qF "missing after the run" <<< "$output" && fail "timeout: files named missing"
}

# A correct package with links of every kind: the one seal keeps (a second name of a file), and
# those a package sealed by hand may hold (a link to a directory, to a link, out of the package,
# to nothing, to a clear file). unseal's lines for them are what the walk rules give: a pass.
case_links() {
    make_plain "$work/links.plain"
    ln -s engine.bin "$work/links.plain/setup/app/lib/libengine.so" || fail "links: ln"
    seal_tree "$work/links.plain" "$work/links"
    mkdir -p "$work/links/setup/app/bin" "$work/links.plain/setup/app/bin" &&
        cp "$work/links/setup/app/settings.conf" "$work/links/setup/app/bin/tool" &&
        cp "$work/links.plain/setup/app/settings.conf" "$work/links.plain/setup/app/bin/tool" ||
        fail "links: tool"
    ln -s libengine.so "$work/links/setup/app/lib/libengine.so.1" &&
        ln -s bin "$work/links/setup/app/sbin" &&
        ln -s ../lib/small.bin "$work/links/setup/app/bin/small.bin" &&
        ln -s /bin/busybox "$work/links/setup/app/bin/sh" &&
        ln -s nowhere "$work/links/setup/app/dangling" &&
        ln -s ../install "$work/links/setup/app/install" || fail "links: ln"
    run links --device-binary "$binary" --plain "$work/links.plain" "$work/links"
    expect_status links 0
    expect_line links "unseal-preflight: PASS: 11 files checked"
    expect_line links "as the walk rules say for this tree: Already decrypted"
    expect_line links "as the walk rules say for this tree: Already walked"
    expect_line links "as the walk rules say for this tree: Unable to stat file: /mnt/ramdisk/setup/app/dangling"
    expect_line links "as the walk rules say for this tree: Link to a clear file /mnt/ramdisk/setup/app/install"
}

# Names that try to make a record or move the terminal, beside a damaged middle block: the
# damage is found, and no control byte of theirs reaches the output. The forged record is a
# directory of the setup tree, as a hand-made package may hold one.
case_forged_names() {
    make_plain "$work/forged.plain"
    local forged sum
    sum=$(sha256sum < "$work/forged.plain/setup/app/lib/small.bin") || fail "forged: sha256sum"
    mkdir -p "$work/forged.plain/setup/"$'\e]0;owned\a\e[2J' || fail "forged: mkdir"
    printf 'x\n' > "$work/forged.plain/setup/"$'\e]0;owned\a\e[2J/f'
    printf 'x\n' > "$work/forged.plain/setup/"$'c1-\x9b2J'
    printf 'x\n' > "$work/forged.plain/setup/ends-in-a-newline"$'\n'
    seal_tree "$work/forged.plain" "$work/forged"
    forged=$'x\nDEVICE-FILE 100 '"${sum%% *}"' 73657475702f6170702f6c69622f736d616c6c2e62696e'
    mkdir -p "$work/forged/setup/$forged" || fail "forged: mkdir"
    damage_byte "$work/forged/setup/app/lib/small.bin" 20
    run forged_names --device-binary "$binary" --plain "$work/forged.plain" "$work/forged"
    expect_status forged_names 1
    expect_line forged_names "setup/app/lib/small.bin: differs from its plaintext"
    expect_line forged_names "unseal-preflight: FAIL: 1 problem; 13 files checked"
    [[ "$output" != *$'\e'* ]] && [[ "$output" != *$'\x9b'* ]] && [[ "$output" != *$'\a'* ]] ||
        fail "forged_names: a control byte in the output"
}

# The guest's kernel cut short in the cache, or its packages emptied with their unpacked copies
# intact: named, made again, and the run as it should be.
case_damaged_cache() {
    local how damaged=$work/damaged-cache
    for how in cut_kernel emptied_debs; do
        rm -rf "$damaged" && mkdir -p "$damaged/armhf" &&
            cp -al "$cache/armhf/debs" "$cache/armhf/kernel" "$cache/armhf/busybox" \
                "$damaged/armhf/" || fail "damaged_cache: copy"
        # Every file damaged is a new one: the shared cache keeps its own.
        if [ "$how" = cut_kernel ]; then
            local kernel
            kernel=$(ls "$damaged"/armhf/kernel/boot/vmlinuz-*) &&
                head -c 100000 "$kernel" > "$work/cut" && rm "$kernel" && mv "$work/cut" "$kernel" ||
                fail "damaged_cache: cut"
        else
            local deb
            for deb in "$damaged"/armhf/debs/*.deb; do
                rm "$deb" && : > "$deb" || fail "damaged_cache: empty"
            done
        fi
        make_plain "$work/cache.plain"
        seal_tree "$work/cache.plain" "$work/cache.sealed"
        capture "$preflight" --cache "$damaged" --device-binary "$binary" \
            --plain "$work/cache.plain" "$work/cache.sealed"
        show "damaged_cache $how"
        expect_status "damaged_cache $how" 0
        expect_line "damaged_cache $how" "damaged or incomplete, made again"
        grep -qE -- '^--- guest: linux-image-[^ ]+ [^ ,]+, busybox-static [^ ;]+;' <<< "$output" ||
            fail "damaged_cache $how: the guest is not named"
        rm -rf "$work/cache.plain" "$work/cache.sealed"
    done
}

# INT, TERM and HUP to the tool while qemu runs: the tool ends at once by that signal, and
# leaves no qemu and no work directory. qemu runs under the timeout that holds its limit.
case_signals() {
    make_plain "$work/signals.plain"
    seal_tree "$work/signals.plain" "$work/signals"
    local signal tmp pid limiter qemu tries
    for signal in INT TERM HUP; do
        tmp=$work/signals-tmp-$signal
        mkdir -p "$tmp" || fail "signals: mkdir"
        # A background job of a script starts with INT ignored, and a run under nohup with HUP
        # ignored: the tool gets each as a terminal would give it.
        TMPDIR=$tmp env --default-signal=INT,TERM,HUP "$preflight" --cache "$cache" \
            --device-binary "$binary" "$work/signals" > "$work/signals.out" 2>&1 &
        pid=$!
        qemu=""
        for ((tries = 0; tries < 300; tries++)); do
            limiter=$(pgrep -P "$pid" -x timeout) && qemu=$(pgrep -P "$limiter" qemu-system) &&
                break
            sleep 0.1
        done
        [ -n "$qemu" ] || fail "signals $signal: no qemu started"
        sleep 2
        kill -s "$signal" "$pid"
        status=0
        wait "$pid" || status=$?
        sed "s/^/    signals $signal| /" "$work/signals.out"
        expect_status "signals $signal" $((128 + $(kill -l "$signal")))
        grep -qF "unseal-preflight: interrupted by SIG$signal: the run is not judged" \
            "$work/signals.out" || fail "signals $signal: no line of the interruption"
        [ -z "$qemu" ] || has_ended "$qemu" || fail "signals $signal: qemu $qemu still running"
        [ -z "$(ls -A "$tmp")" ] || fail "signals $signal: left in TMPDIR: $(ls -A "$tmp")"
    done
}

# 17,001 one-byte files beside the package scripts, as the device's 2 GiB RAM disk holds them:
# staged on a RAM disk sized by their pages and inodes, decrypted, and each listed in time.
case_many_small_files() {
    local plain=$work/many.plain i
    mkdir -p "$plain/setup/many" || fail "many_small_files: mkdir"
    for ((i = 0; i < 17001; i++)); do
        printf '%d' $((i % 10)) > "$plain/setup/many/f$i"
    done
    printf '#!/bin/sh\necho check\n' > "$plain/setup/check" &&
        printf '#!/bin/sh\necho patch\n' > "$plain/setup/patch" &&
        head -c 1000 /dev/urandom > "$plain/flash.bin" || fail "many_small_files: the scripts"
    seal_tree "$plain" "$work/many"
    capture "$preflight" --cache "$cache" --device-binary "$binary" --plain "$plain" "$work/many"
    # All but the list of every file after the run.
    grep -vE '^ +[0-9]+  [0-9a-f]{64}  setup/many/' <<< "$output" | sed 's/^/    many_small_files| /'
    expect_status many_small_files 0
    expect_line many_small_files "unseal-preflight: PASS: 17004 files checked"
}

# Sealed files that unseal leaves as they are, by its rules: one cut to nothing, and one that
# is a second name of a clear file. Each fails the run, named with unseal's line for it.
case_left_encrypted() {
    make_plain "$work/left.plain"
    seal_tree "$work/left.plain" "$work/left"
    : > "$work/left/setup/app/lib/small.bin" &&
        ln -f "$work/left/setup/install" "$work/left/setup/app/settings.conf" || fail "left: ln"
    run left_encrypted --device-binary "$binary" --plain "$work/left.plain" "$work/left"
    expect_status left_encrypted 1
    expect_line left_encrypted "setup/app/lib/small.bin: left as it was: unseal does not decrypt it (Mmap file fail /mnt/ramdisk/setup/app/lib/small.bin (22:Invalid argument))"
    expect_line left_encrypted "setup/app/settings.conf: left as it was: unseal does not decrypt it (Link to a clear file /mnt/ramdisk/setup/app/settings.conf)"
    expect_line left_encrypted "unseal-preflight: FAIL: 2 problems; 10 files checked"
}

# A device build that prints a line and then never ends, built for the target of the binary
# under test: the guest stops it within its part of the limit and still reports what it printed
# and every file, so the time-out hides nothing of the run.
case_hung_unseal() {
    local compiler
    case "$(LC_ALL=C readelf -h "$binary" 2> /dev/null | sed -n 's/^ *Machine: *//p')" in
    ARM) compiler=arm-linux-gnueabihf-gcc ;;
    AArch64) compiler=aarch64-linux-gnu-gcc ;;
    *) fail "hung_unseal: $binary is no ARM program" && return ;;
    esac
    printf '%s\n' '#include <stdio.h>' '#include <unistd.h>' \
        'int main(void) { puts("Open file fail /mnt/ramdisk/setup/x (2:No such file or directory)");' \
        'fflush(stdout); for (;;) pause(); }' > "$work/hang.c" &&
        "$compiler" -static -O2 -o "$work/hang" "$work/hang.c" || fail "hung_unseal: $compiler"
    make_plain "$work/hung.plain"
    seal_tree "$work/hung.plain" "$work/hung"
    run hung_unseal --device-binary "$work/hang" --timeout 40 "$work/hung"
    expect_status hung_unseal 1
    grep -qE "^unseal did not finish within [0-9]+ s, its part of the 40 s \(--timeout\)$" <<< "$output" ||
        fail "hung_unseal: no line of unseal's own limit"
    expect_line hung_unseal "Open file fail /mnt/ramdisk/setup/x (2:No such file or directory)"
    expect_line hung_unseal "setup/app/lib/engine.bin: still encrypted"
    grep -qF "the guest did not finish within" <<< "$output" && fail "hung_unseal: the boot's limit ended it"
    grep -qF "another key" <<< "$output" && fail "hung_unseal: the another-key hint for a run that was stopped"
}

# A sealed tree with a file beside flash.bin and setup/: refused before anything is booted.
case_beside_the_package() {
    make_plain "$work/beside.plain"
    seal_tree "$work/beside.plain" "$work/beside"
    cp "$work/beside/setup/app/settings.conf" "$work/beside/extra.bin" || fail "beside: cp"
    run beside_the_package --device-binary "$binary" "$work/beside"
    expect_status beside_the_package 1
    expect_line beside_the_package "holds extra.bin beside flash.bin and setup/: unseal never decrypts it"
    grep -qF -- "--- guest:" <<< "$output" && fail "beside_the_package: a guest was booted"
}

# Three runs at once on an empty cache, the registry's apt-get and apt-cache stand-ins that
# serve the packages of the shared cache's guest and count the downloads: each run passes, and
# each package is fetched once, the cache filled by one run while the others wait.
case_overlapping_runs() {
    local served=$work/overlap-debs bin=$work/overlap-bin entry i pids=()
    mkdir -p "$served" || fail "overlapping_runs: mkdir"
    for entry in kernel busybox; do
        cp "$cache/armhf/debs/$(cat "$cache/armhf/$entry/.unpacked-from")" "$served/" ||
            fail "overlapping_runs: the $entry package"
    done
    stand_in_apt "$bin" "$served" "$work/overlap-fetched" || fail "overlapping_runs: stand-ins"
    mkdir -p "$work/overlap.plain/setup" &&
        printf '#!/bin/sh\necho check\n' > "$work/overlap.plain/setup/check" &&
        printf '#!/bin/sh\necho patch\n' > "$work/overlap.plain/setup/patch" &&
        head -c 1000 /dev/urandom > "$work/overlap.plain/flash.bin" || fail "overlapping_runs: plain"
    seal_tree "$work/overlap.plain" "$work/overlap"
    for ((i = 1; i <= 3; i++)); do
        PATH=$bin:$PATH "$preflight" --cache "$work/overlap-cache" --device-binary "$binary" \
            --plain "$work/overlap.plain" "$work/overlap" > "$work/overlap-$i.out" 2>&1 &
        pids+=("$!")
    done
    for ((i = 1; i <= 3; i++)); do
        status=0
        wait "${pids[i - 1]}" || status=$?
        output=$(cat "$work/overlap-$i.out")
        printf '%s\n' "$output" | sed "s/^/    overlapping_runs $i| /"
        expect_status "overlapping_runs $i" 0
        expect_line "overlapping_runs $i" "unseal-preflight: PASS: 3 files checked"
    done
    [ "$(sort "$work/overlap-fetched")" = $'download busybox-static\ndownload '"$(
        sed 's/_.*//' "$cache/armhf/kernel/.unpacked-from")" ] ||
        fail "overlapping_runs: not each package fetched once: $(cat "$work/overlap-fetched")"
}

# qemu's own words when it cannot start the guest; an option out of its range refused.
case_qemu_message() {
    make_plain "$work/qemu.plain"
    seal_tree "$work/qemu.plain" "$work/qemu"
    run qemu_message --device-binary "$binary" --cpu no-such-cpu "$work/qemu"
    expect_status qemu_message 1
    expect_line qemu_message "no-such-cpu"
    expect_line qemu_message "the guest stopped before unseal's run ended (qemu exited with 1)"
    run memory_range --device-binary "$binary" --memory 99999 "$work/qemu"
    expect_status memory_range 2
    expect_line memory_range "--memory takes a whole number from 256 to 3072, not '99999'"
}

# The failures of a JUnit report as junit_read.py reads it: each failure's problems, a line each.
junit_failures() { # REPORT
    local lines kind result text escaped
    lines=$("$top/tests/preflight/junit_read.py" "$1") || return 1
    while read -r kind _ _ _ _ result _ text; do
        [ "$kind" = case ] && [ "$result" = failure ] || continue
        escaped=""
        while [ -n "$text" ]; do
            escaped+="\\x${text:0:2}" text=${text:2}
        done
        printf '%b\n' "$escaped"
    done <<< "$lines"
}

# --report-junit: the run as JUnit XML, read back with junitparser: a failing run's failures are
# its console report's problems, each once; a passing run's report has none.
case_report_junit() {
    make_plain "$work/junit.plain"
    seal_tree "$work/junit.plain" "$work/junit"
    reseal_under_another_key "$work/junit.plain" "$work/junit"
    run report_junit --device-binary "$binary" --report-junit "$work/junit.xml" "$work/junit"
    expect_status report_junit 1
    local problems reported
    problems=$(awk '/^--- problems:$/ { on = 1; next } /^(--- |unseal-preflight: )/ { on = 0 } on' \
        <<< "$output" | sort)
    reported=$(junit_failures "$work/junit.xml" | sort) || fail "report_junit: the report is not read"
    [ -n "$problems" ] && [ "$problems" = "$reported" ] ||
        fail "report_junit: the report's failures are not the run's problems: $reported"
    seal_tree "$work/junit.plain" "$work/junit-good"
    run report_junit_good --device-binary "$binary" --report-junit "$work/junit.xml" \
        "$work/junit-good"
    expect_status report_junit_good 0
    reported=$(junit_failures "$work/junit.xml") || fail "report_junit: the report is not read"
    [ -z "$reported" ] || fail "report_junit: a passing run's report has failures: $reported"
    grep -q 'name="setup/app/lib/engine.bin"' "$work/junit.xml" ||
        fail "report_junit: no case of setup/app/lib/engine.bin"
}

# The drills in the order they run: on the test's package (a file of 3 blocks and more, a trailer)
# the judge prepares every one.
drills=(another_key cut_by_a_block cut_mid_block damaged_middle_block other_trailer small_ramdisk
    failing_check)

# --drill on the good package: the run passes, and the device build fails safe in every drill.
case_drill() {
    make_plain "$work/drill.plain"
    seal_tree "$work/drill.plain" "$work/drill"
    run drill --device-binary "$binary" --drill --plain "$work/drill.plain" \
        --report-junit "$work/drill.xml" "$work/drill"
    expect_status drill 0
    expect_line drill "unseal-preflight: PASS: 10 files checked"
    local name suites
    for name in "${drills[@]}"; do
        grep -qE "^drill $name: fails safe" <<< "$output" || fail "drill: $name does not fail safe"
    done
    grep -qF "UNSAFE" <<< "$output" && fail "drill: a drill said UNSAFE"
    # The report as CI reads it: the run's suite and one of each drill, in their order, none
    # failing, as the console says.
    suites=$("$top/tests/preflight/junit_read.py" "$work/drill.xml" |
        awk '$1 == "suite" { print $2, $4 }') || fail "drill: the report is not read"
    local want="" hex
    for name in "" "${drills[@]/#/ drill }"; do
        hex=$(printf '%s' "unseal-preflight$name" | od -An -tx1 | tr -d ' \n')
        want+="$hex 0"$'\n'
    done
    [ "$suites" = "${want%$'\n'}" ] || fail "drill: the report's suites are not the drills: $suites"
    [ -z "$(junit_failures "$work/drill.xml")" ] || fail "drill: the report has failures"
}

# A device build of the target of the binary under test, made here from the source tree with the
# one check taken out that mutation-run.sh's row NAME names (its file, the text, what replaces
# it), into mutant_binary. Only the unseal target is built.
mutant_binary=""
build_mutant() { # NAME
    local row preset file old new dir=$work/mutant-$1
    row=$(sed -n "s/^ *\"$1 ~ \(.*\)\"\$/\1/p" "$top/scripts/mutation-run.sh")
    [ -n "$row" ] || { fail "no mutation $1 in mutation-run.sh" && return 1; }
    file=${row%% ~ *} row=${row#* ~ }
    old=${row%% ~ *} new=${row#* ~ }
    case "$(LC_ALL=C readelf -h "$binary" 2> /dev/null | sed -n 's/^ *Machine: *//p')" in
    ARM) preset=armhf-static ;;
    AArch64) preset=aarch64-static ;;
    *) fail "$binary is no ARM program" && return 1 ;;
    esac
    mkdir -p "$dir/src" &&
        (cd "$top" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) |
        tar -xf - -C "$dir/src" || { fail "cannot copy the source tree" && return 1; }
    local content
    content=$(< "$dir/src/$file") && [[ "$content" == *"$old"* ]] &&
        printf '%s\n' "${content/"$old"/"$new"}" > "$dir/src/$file" ||
        { fail "$1: the text is not in $file" && return 1; }
    # Warnings are no errors here: the check taken out leaves its helper unused.
    cmake -S "$dir/src" --preset "$preset" -B "$dir/build" -DBUILD_TESTING=OFF \
        -DUNSEAL_WERROR=OFF -DUNSEAL_HOST_TOOLS_DIR="$tools" > "$dir/configure.log" 2>&1 &&
        cmake --build "$dir/build" --target unseal > "$dir/build.log" 2>&1 ||
        { fail "$1: the build failed: $(tail -n 5 "$dir/build.log")" && return 1; }
    mutant_binary=$dir/build/unseal
}

# A device build that rewrites a file before it knows that the last block will not decrypt: it
# passes the run on the good package, and the drills of another key and of a cut file, which it
# leaves neither as they were nor decrypted, are unsafe, naming those files.
case_drill_unsafe() {
    local path
    build_mutant final_block_check || return
    make_plain "$work/unsafe.plain"
    seal_tree "$work/unsafe.plain" "$work/unsafe"
    run drill_unsafe --device-binary "$mutant_binary" --drill --plain "$work/unsafe.plain" "$work/unsafe"
    expect_status drill_unsafe 1
    expect_line drill_unsafe "unseal-preflight: PASS: 10 files checked"
    grep -qE "^drill another_key: UNSAFE" <<< "$output" || fail "drill_unsafe: another_key not unsafe"
    grep -qE "^drill cut_by_a_block: UNSAFE" <<< "$output" ||
        fail "drill_unsafe: cut_by_a_block not unsafe"
    for path in setup/app/settings.conf setup/app/lib/engine.bin setup/app/lib/small.bin \
        setup/check setup/patch flash.bin; do
        grep -qE "another_key.*$path" <<< "$output" || fail "drill_unsafe: another_key does not name $path"
    done
    grep -qE "cut_by_a_block.*setup/app/lib/engine\.bin" <<< "$output" ||
        fail "drill_unsafe: cut_by_a_block does not name setup/app/lib/engine.bin"
}

# shellcheck source=tests/preflight/userland_cases.sh
source "$top/tests/preflight/userland_cases.sh"

cases=("$@")
[ ${#cases[@]} -gt 0 ] ||
    cases=(good wrong_key wrong_key_many damaged_block check_syntax host_binary no_registry timeout links
        forged_names left_encrypted beside_the_package hung_unseal damaged_cache signals
        qemu_message overlapping_runs drill drill_unsafe many_small_files report_junit
        userland_good userland_without_killall userland_slow_stop userland_own_interpreter)
for name in "${cases[@]}"; do
    echo "== preflight case $name"
    "case_$name"
done
finish "preflight: ${cases[*]} as expected"
