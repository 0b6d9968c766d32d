#!/bin/bash
# unseal's speed and memory against the in-place limit and against `openssl enc -d`:
#   bench/run.sh [--quick]
# Builds the bench programs, then, in a private mount and pid namespace with its own tmpfs at
# /mnt/ramdisk, times every case side by side and prints one table (see bench/README.md).
# --quick: the 16 MiB image and a 50-file tree, 3 rounds (for CI: it keeps the bench alive).
# Needs root (namespaces, mounts). Inside the namespace the host's file systems are read-only.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_BENCH_BUILD_DIR:-$top/build-bench}"

if [ "${UNSEAL_BENCH_INSIDE:-}" != 1 ]; then
    "$top/scripts/install-deps.sh" valgrind
    cmake -S "$top" --preset bench -B "$build" >/dev/null
    cmake --build "$build" -j 2 --target unseal unseal-keytables unseal_bench unseal_exit_report \
        >/dev/null
    echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
fi
# The sandbox's own namespace set-up: unseal's killall sees no process but the bench's own.
source "$top/tests/e2e/read_only_host.sh"
private_namespace UNSEAL_BENCH_INSIDE "$0" "$@"

quick=0
[ "${1:-}" = --quick ] && quick=1
declare -A rounds # of each image size, and of the tree; more where one run is short
if [ $quick = 1 ]; then
    image_mib=(16) memory_mib=(16) tree_files=50 callgrind_mib=4
    rounds=([16]=3 [tree]=3 [raw]=3)
else
    image_mib=(16 256 1024) memory_mib=(16 1024) tree_files=500 callgrind_mib=16
    rounds=([16]=9 [256]=7 [1024]=5 [tree]=7 [raw]=5)
fi

unseal="$build/unseal"
driver="$build/bench/unseal_bench"
report_lib="$build/bench/libunseal_exit_report.so"
eval "$("$build/unseal-keytables" --show "$top/keys/development.tables" --format shell)"
key=$KEY iv=$IV

private_ramdisk unseal-bench 2G # unseal remounts it with size=2G
mkdir -p /mnt/work
mount -t tmpfs -o size=3G,mode=0755 work /mnt/work # sealed originals, openssl's output
export TMPDIR=/mnt/work
# Nothing but our own mounts can be written from here on.
read_only_host_or_exit bench /mnt
work=/mnt/work
log=$work/log
trailer=1
[ -e /usr/bin/verify_pkg ] && trailer=0

seal() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" "$@"; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# The staged flash image, as the launcher leaves it: ciphertext, then the trailer.
stage_image() {
    cp "$work/image" /mnt/ramdisk/flash.bin
    [ $trailer = 1 ] && printf 'TRAILER8' >>/mnt/ramdisk/flash.bin
    return 0
}

# The real unseal, decrypt-only, whole process; its own memory figures go to $work/report.
run_unseal() {
    : >"$work/report"
    "$driver" spawn --log "$log" --report "$report_lib" "$work/report" "$unseal" -d </dev/null
    cat "$work/report"
}

declare -A fig # fig[case,measure] = the runs' figures, one a line
add() { fig[$1]+="$2"$'\n'; }
med() { printf '%s' "${fig[$1]}" | median; }

echo "unseal bench: figures are medians of rounds in which every case runs once:" \
    "$(for c in "${!rounds[@]}"; do printf '%s: %s, ' "$c" "${rounds[$c]}"; done | sed 's/, $//')"

# Raw cipher speed: no memory traffic beyond the cache.
for ((run = 0; run < rounds[raw]; run++)); do
    add raw "$("$driver" raw "$key" "$iv" | field seconds)"
done
raw_bytes=$("$driver" raw "$key" "$iv" | field bytes)

for mib in "${image_mib[@]}"; do
    head -c $((mib << 20)) /dev/zero | seal >"$work/image"
    mkdir -p /mnt/ramdisk/setup
    for ((run = 0; run < rounds[$mib]; run++)); do
        stage_image
        r=$(run_unseal)
        add "$mib,whole" "$(field seconds <<<"$r")"
        add "$mib,hwm" "$(field hwm_kib <<<"$r")"
        add "$mib,anon" "$(field anon_kib <<<"$r")"
        add "$mib,faults" "$(field own_minflt <<<"$r")"
        rm -f /mnt/ramdisk/flash.bin
        r=$(run_unseal)
        add "$mib,startup" "$(field seconds <<<"$r")"
        add "$mib,startup_faults" "$(field own_minflt <<<"$r")"

        stage_image
        r=$("$driver" file "$key" "$iv" /mnt/ramdisk/flash.bin 2>>"$log" | tail -n 1)
        [ "$(field status <<<"$r")" = 0 ] || { echo "unseal's decryption failed: $r" >&2; exit 1; }
        add "$mib,code" "$(field seconds <<<"$r")"
        stage_image
        add "$mib,floor" "$("$driver" floor /mnt/ramdisk/flash.bin | field seconds)"
        stage_image
        add "$mib,limit" "$("$driver" limit "$key" "$iv" /mnt/ramdisk/flash.bin | field seconds)"
        rm -f /mnt/ramdisk/flash.bin

        r=$("$driver" spawn openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$work/image" \
            -out "$work/plain")
        add "$mib,openssl" "$(field seconds <<<"$r")"
        rm -f "$work/plain"
    done
    rm -f "$work/image"
done

# The setup tree: files of 4-64 KiB in ten directories.
mkdir -p "$work/setup" "$work/plain"
awk -v n="$tree_files" 'BEGIN { srand(5); for (i = 0; i < n; i++)
    printf "d%d/f%03d %d\n", i % 10, i, 4096 + int(rand() * 61441) }' >"$work/tree.list"
while read -r name size; do
    mkdir -p "$work/setup/$(dirname "$name")"
    head -c "$size" /dev/urandom | seal -out "$work/setup/$name"
done <"$work/tree.list"
tree_bytes=$(awk '{ s += $2 } END { print s }' "$work/tree.list")
tree_pages=$(awk '{ p = int(($2 + 16) / 16) * 16 / 4096; s += (p == int(p)) ? p : int(p) + 1 }
    END { print s }' "$work/tree.list")
openssl_loop='while read -r name size; do
    openssl enc -d -aes-256-cbc -K "$0" -iv "$1" -in "$2/setup/$name" -out "$2/plain/${name//\//_}"
done < "$2/tree.list"'
for ((run = 0; run < rounds[tree]; run++)); do
    rm -rf /mnt/ramdisk/setup /mnt/ramdisk/flash.bin
    cp -a "$work/setup" /mnt/ramdisk/setup
    whole=$(run_unseal | field seconds)
    rm -rf /mnt/ramdisk/setup && mkdir /mnt/ramdisk/setup
    startup=$(run_unseal | field seconds)
    add tree,beyond "$(calc %.9f "$whole - $startup")" # paired: the two runs are neighbours

    rm -rf /mnt/ramdisk/setup && cp -a "$work/setup" /mnt/ramdisk/setup
    add tree,floor "$("$driver" floor /mnt/ramdisk/setup | field seconds)"
    add tree,opens "$("$driver" opens /mnt/ramdisk/setup | field seconds)"
    r=$("$driver" tree "$key" "$iv" /mnt/ramdisk/setup 2>>"$log" | tail -n 1)
    add tree,code "$(field seconds <<<"$r")"
    add tree,openssl "$("$driver" spawn bash -c "$openssl_loop" "$key" "$iv" "$work" | field seconds)"
    rm -f "$work"/plain/*
done
rm -rf /mnt/ramdisk/setup "$work/setup" "$work/plain"

# Instructions per MiB, counted rather than timed: unseal's decryption of one file against the
# library's update calls inside it. Two sizes, so what every file costs once drops out.
count_instructions() { # MiB: prints the inclusive counts of decrypt_file_in_place, EVP_DecryptUpdate
    head -c $(($1 << 20)) /dev/zero | seal >"$work/image"
    stage_image
    # glibc's vector copy loop rather than rep movsb, which callgrind counts once per byte.
    GLIBC_TUNABLES=glibc.cpu.x86_rep_movsb_threshold=2147483647 \
        valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
        "$driver" file "$key" "$iv" /mnt/ramdisk/flash.bin >>"$log" 2>&1
    callgrind_annotate --inclusive=yes --threshold=100 "$work/callgrind.out" | awk '
        { gsub(",", "", $1) }
        index($0, ":decrypt_file_in_place(") && !file { file = $1 }
        index($0, ":EVP_DecryptUpdate ") && !update { update = $1 }
        END { print file, update }'
    rm -f "$work/image" /mnt/ramdisk/flash.bin "$work/callgrind.out"
}
read -r ir_file_small ir_update_small <<<"$(count_instructions "$callgrind_mib")"
read -r ir_file_big ir_update_big <<<"$(count_instructions $((2 * callgrind_mib)))"
ir_file=$((ir_file_big - ir_file_small))
ir_update=$((ir_update_big - ir_update_small))

# The table.
MiB=1048576
rate() { calc "%.2f" "$1 / $2 / 1e9"; } # GB/s of bytes over seconds
printf '\n%-44s %10s %10s %10s\n' "flash image, in place (GB/s of ciphertext)" "${image_mib[@]/%/ MiB}"
row() {
    local label=$1 measure=$2 line
    line=$(printf '%-44s' "$label")
    for mib in "${image_mib[@]}"; do
        line+=$(printf ' %10s' "$(rate $(((mib << 20) + 16)) "$(med "$mib,$measure")")")
    done
    echo "$line"
}
row "unseal's decryption (decrypt_file_in_place)" code
row "in-place limit (into the mapping, pad off)" limit
row "mapping alone (map, touch pages, unmap)" floor
printf '%-44s' "  mapping alone, us per 4 KiB page"
for mib in "${image_mib[@]}"; do
    printf ' %10s' "$(calc %.2f "$(med "$mib,floor") / ((($mib * $MiB) + 16) / 4096) * 1e6")"
done
echo
line=$(printf '%-44s' "raw EVP, in-cache 256 KiB buffer")
for mib in "${image_mib[@]}"; do line+=$(printf ' %10s' "$(rate "$raw_bytes" "$(med raw)")"); done
echo "$line"
printf '%-44s' "whole process, ms: unseal -d"
for mib in "${image_mib[@]}"; do printf ' %10s' "$(calc %.1f "$(med "$mib,whole") * 1000")"; done
printf '\n%-44s' "  unseal -d without the image (start-up)"
for mib in "${image_mib[@]}"; do printf ' %10s' "$(calc %.1f "$(med "$mib,startup") * 1000")"; done
printf '\n%-44s' "  openssl enc -d to a second file"
for mib in "${image_mib[@]}"; do printf ' %10s' "$(calc %.1f "$(med "$mib,openssl") * 1000")"; done
printf '\n%-44s' "ratio unseal / in-place limit (speed)"
for mib in "${image_mib[@]}"; do
    printf ' %10s' "$(calc %.3f "$(med "$mib,limit") / $(med "$mib,code")")"
done
printf '\n%-44s' "ratio openssl / unseal, whole process (time)"
for mib in "${image_mib[@]}"; do
    printf ' %10s' "$(calc %.2f "$(med "$mib,openssl") / $(med "$mib,whole")")"
done
printf '\n%-44s' "ratio openssl / in-place limit + start-up"
for mib in "${image_mib[@]}"; do
    printf ' %10s' "$(calc %.2f "$(med "$mib,openssl") / ($(med "$mib,limit") + $(med "$mib,startup"))")"
done
echo

per_file() { calc %.1f "$1 / $tree_files * 1e6"; }
tree_code=$(per_file "$(med tree,code)")
tree_whole=$(per_file "$(med tree,beyond)")
tree_floor=$(per_file "$(med tree,floor)")
tree_opens=$(per_file "$(med tree,opens)")
tree_openssl=$(per_file "$(med tree,openssl)")
printf '\nsetup tree: %d files of 4-64 KiB (%d KiB in all), us per file\n' "$tree_files" \
    $((tree_bytes / 1024))
printf '%-44s %10s\n' "unseal's walk (decrypt_tree)" "$tree_code"
printf '%-44s %10s\n' "unseal -d, whole process less start-up" "$tree_whole"
printf '%-44s %10s\n' "mapping alone (map, touch pages, unmap)" "$tree_floor"
printf '%-44s %10s\n' "  of which open, fstat, close" "$tree_opens"
printf '%-44s %10s\n' "shell loop of openssl enc -d" "$tree_openssl"

printf '\nmemory of the unseal -d process, at its exit  %10s %10s\n' "${memory_mib[@]/%/ MiB}"
for measure in hwm:"peak RSS (VmHWM), KiB" anon:"anonymous RSS (RssAnon), KiB" \
    faults:"minor faults" startup_faults:"  minor faults without the image"; do
    printf '%-44s' "${measure#*:}"
    for mib in "${memory_mib[@]}"; do printf ' %10s' "$(med "$mib,${measure%%:*}")"; done
    echo
done

printf '\ninstructions per MiB (callgrind, %d MiB image less %d MiB)\n' $((2 * callgrind_mib)) \
    "$callgrind_mib"
ir_per_mib() { calc %.0f "$1 / $callgrind_mib"; }
printf '%-44s %10s\n' "decrypt_file_in_place (chunk loop)" "$(ir_per_mib "$ir_file")"
printf '%-44s %10s\n' "  of which EVP_DecryptUpdate (the library)" "$(ir_per_mib "$ir_update")"
printf '%-44s %10s\n' "  the rest: copy-back, loop, page release" "$(ir_per_mib $((ir_file - ir_update)))"
printf '%-44s %10s\n' "  ratio whole call / library" "$(calc %.4f "$ir_file / $ir_update")"

# The goals, each from this run's figures; one not met says what in the table stands in its way.
goal() { # label, measured text, met (an awk condition), why not
    if awk "BEGIN { exit !($3) }"; then
        echo "  met      $1: $2"
    else
        echo "  NOT MET  $1: $2"
        [ -z "${4:-}" ] || echo "           $4"
    fi
}
page_us() { calc %.2f "$(med "$1,floor") / ((($1 * $MiB) + 16) / 4096) * 1e6"; }
echo
echo "goals"
for mib in 256 1024; do
    [[ " ${image_mib[*]} " == *" $mib "* ]] || continue
    ratio=$(calc %.3f "$(med "$mib,limit") / $(med "$mib,code")")
    goal "$mib MiB in place >= 0.85 of the limit" "$ratio" "$ratio >= 0.85"
done
if [[ " ${image_mib[*]} " == *" 256 "* ]]; then
    ratio=$(calc %.2f "$(med 256,openssl) / $(med 256,whole)")
    best=$(calc %.2f "$(med 256,openssl) / ($(med 256,floor) + $(med 256,startup))")
    goal "256 MiB >= 2.5x openssl enc -d, whole process" "${ratio}x" "$ratio >= 2.5" \
        "even the mapping alone plus start-up is only ${best}x openssl: a page brought into a mapping costs $(page_us 256) us here"
fi
goal "<= 20 us per file beyond start-up" "$tree_code us (whole process: $tree_whole us)" \
    "$tree_code <= 20" "the mapping alone costs $tree_floor us per file ($(calc %.1f "$tree_pages / $tree_files") pages on average), and opening and closing it $tree_opens us"
big=${memory_mib[-1]}
goal "$big MiB: anonymous RSS <= 2 MiB" "$(med "$big,anon") KiB" "$(med "$big,anon") <= 2048"
goal "$big MiB: peak RSS <= 16 MiB" "$(med "$big,hwm") KiB" "$(med "$big,hwm") <= 16384"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
