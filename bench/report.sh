# shellcheck shell=bash disable=SC2034,SC2154 # the variables bench/run.sh's parts share
# bench/run.sh's report, sourced: the table of the medians and the goals, from fig alone.

MiB=1048576

# One row of the table: the label, then each figure in a column of its own.
row() {
    local label=$1
    shift
    printf '%-44s' "$label"
    printf ' %10s' "$@"
    echo
}

# The figure of f (MiB, ARGS...) for each image size, one a line.
each_image() {
    local f=$1 mib
    shift
    for mib in "${image_mib[@]}"; do "$f" "$mib" "$@"; done
}

rate() { calc "%.2f" "$1 / $2 / 1e9"; } # GB/s of bytes over seconds
image_rate() { rate $((($1 << 20) + 16)) "$(med "$1,$2")"; }
raw_rate() { rate "$raw_bytes" "$(med raw)"; }
page_us() { calc %.2f "$(med "$1,floor") / ((($1 * $MiB) + 16) / 4096) * 1e6"; }
milliseconds() { calc %.1f "$(med "$1,$2") * 1000"; }
limit_ratio() { calc %.3f "$(med "$1,limit") / $(med "$1,code")"; }
openssl_ratio() { calc %.2f "$(med "$1,openssl") / $(med "$1,whole")"; }
openssl_limit_ratio() { calc %.2f "$(med "$1,openssl") / ($(med "$1,limit") + $(med "$1,startup"))"; }

# shellcheck disable=SC2046 # a figure a word
report_images() {
    printf '\n%-44s %10s %10s %10s\n' "flash image, in place (GB/s of ciphertext)" "${image_mib[@]/%/ MiB}"
    row "unseal's decryption (decrypt_file_in_place)" $(each_image image_rate code)
    row "in-place limit (into the mapping, pad off)" $(each_image image_rate limit)
    row "mapping alone (map, touch pages, unmap)" $(each_image image_rate floor)
    row "  mapping alone, us per 4 KiB page" $(each_image page_us)
    row "raw EVP, in-cache 256 KiB buffer" $(each_image raw_rate)
    row "whole process, ms: unseal -d" $(each_image milliseconds whole)
    row "  unseal -d without the image (start-up)" $(each_image milliseconds startup)
    row "  openssl enc -d to a second file" $(each_image milliseconds openssl)
    row "ratio unseal / in-place limit (speed)" $(each_image limit_ratio)
    row "ratio openssl / unseal, whole process (time)" $(each_image openssl_ratio)
    row "ratio openssl / in-place limit + start-up" $(each_image openssl_limit_ratio)
}

per_file() { calc %.1f "$1 / $tree_files * 1e6"; }

report_tree() {
    tree_code=$(per_file "$(med tree,code)")
    tree_whole=$(per_file "$(med tree,beyond)")
    tree_floor=$(per_file "$(med tree,floor)")
    tree_opens=$(per_file "$(med tree,opens)")
    printf '\nsetup tree: %d files of 4-64 KiB (%d KiB in all), us per file\n' "$tree_files" \
        $((tree_bytes / 1024))
    row "unseal's walk (decrypt_tree)" "$tree_code"
    row "unseal -d, whole process less start-up" "$tree_whole"
    row "mapping alone (map, touch pages, unmap)" "$tree_floor"
    row "  of which open, fstat, close" "$tree_opens"
    row "shell loop of openssl enc -d" "$(per_file "$(med tree,openssl)")"
}

# shellcheck disable=SC2046 # a figure a word
report_memory() {
    local measure mib
    printf '\nmemory of the unseal -d process, at its exit  %10s %10s\n' "${memory_mib[@]/%/ MiB}"
    for measure in hwm:"peak RSS (VmHWM), KiB" anon:"anonymous RSS (RssAnon), KiB" \
        faults:"minor faults" startup_faults:"  minor faults without the image"; do
        row "${measure#*:}" $(for mib in "${memory_mib[@]}"; do med "$mib,${measure%%:*}"; done)
    done
}

ir_per_mib() { calc %.0f "$1 / $callgrind_mib"; }

report_instructions() {
    printf '\ninstructions per MiB (callgrind, %d MiB image less %d MiB)\n' $((2 * callgrind_mib)) \
        "$callgrind_mib"
    row "decrypt_file_in_place (chunk loop)" "$(ir_per_mib "$ir_file")"
    row "  of which EVP_DecryptUpdate (the library)" "$(ir_per_mib "$ir_update")"
    row "  the rest: copy-back, loop, page release" "$(ir_per_mib $((ir_file - ir_update)))"
    row "  ratio whole call / library" "$(calc %.4f "$ir_file / $ir_update")"
}

# The goals, each from this run's figures; one not met says what in the table stands in its way.
goal() { # label, measured text, met (an awk condition), why not
    if awk "BEGIN { exit !($3) }"; then
        echo "  met      $1: $2"
    else
        echo "  NOT MET  $1: $2"
        [ -z "${4:-}" ] || echo "           $4"
    fi
}

measured() { [[ " ${image_mib[*]} " == *" $1 "* ]]; }

report_goals() {
    local mib ratio best big
    echo
    echo "goals"
    for mib in 256 1024; do
        measured "$mib" || continue
        ratio=$(limit_ratio "$mib")
        goal "$mib MiB in place >= 0.85 of the limit" "$ratio" "$ratio >= 0.85"
    done
    if measured 256; then
        ratio=$(openssl_ratio 256)
        best=$(calc %.2f "$(med 256,openssl) / ($(med 256,floor) + $(med 256,startup))")
        goal "256 MiB >= 2.5x openssl enc -d, whole process" "${ratio}x" "$ratio >= 2.5" \
            "even the mapping alone plus start-up is only ${best}x openssl: a page brought into a mapping costs $(page_us 256) us here"
    fi
    goal "<= 20 us per file beyond start-up" "$tree_code us (whole process: $tree_whole us)" \
        "$tree_code <= 20" "the mapping alone costs $tree_floor us per file ($(calc %.1f "$tree_pages / $tree_files") pages on average), and opening and closing it $tree_opens us"
    big=${memory_mib[-1]}
    goal "$big MiB: anonymous RSS <= 2 MiB" "$(med "$big,anon") KiB" "$(med "$big,anon") <= 2048"
    goal "$big MiB: peak RSS <= 16 MiB" "$(med "$big,hwm") KiB" "$(med "$big,hwm") <= 16384"
}
