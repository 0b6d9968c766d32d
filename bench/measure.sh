# shellcheck shell=bash disable=SC2034,SC2154 # the variables bench/run.sh's parts share
# bench/run.sh's measures, sourced: every case timed side by side, round by round, into fig.

declare -A fig # fig[case,measure] = the runs' figures, one a line
add() { fig[$1]+="$2"$'\n'; }
med() { printf '%s' "${fig[$1]}" | median; }

# The real unseal, decrypt-only, whole process; its own memory figures go to $work/report.
run_unseal() {
    : >"$work/report"
    "$driver" spawn --log "$log" --report "$report_lib" "$work/report" "$unseal" -d </dev/null
    cat "$work/report"
}

# Raw cipher speed: no memory traffic beyond the cache.
measure_raw() {
    local run
    for ((run = 0; run < rounds[raw]; run++)); do
        add raw "$("$driver" raw "$key" "$iv" | field seconds)"
    done
    raw_bytes=$("$driver" raw "$key" "$iv" | field bytes)
}

# One round of the flash image of MiB: unseal whole and without the image, its decryption alone,
# the mapping alone, the in-place limit, and openssl enc -d.
measure_image_round() {
    local mib=$1 r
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
}

measure_images() {
    local mib run
    for mib in "${image_mib[@]}"; do
        make_image "$mib"
        mkdir -p /mnt/ramdisk/setup
        # shellcheck disable=SC2004 # rounds is keyed by text: the key must be expanded
        for ((run = 0; run < rounds[$mib]; run++)); do
            measure_image_round "$mib"
        done
        rm -f "$work/image"
    done
}

# The setup tree, per round: unseal beyond its start-up, the mapping alone, the opens alone,
# unseal's walk, and a shell loop of openssl enc -d.
measure_tree() {
    local run whole startup r
    make_tree
    # shellcheck disable=SC2016 # a script of its own, expanded where it runs
    local openssl_loop='while read -r name size; do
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
}

# Instructions per MiB, counted rather than timed: unseal's decryption of one file against the
# library's update calls inside it. Two sizes, so what every file costs once drops out.
count_instructions() { # MiB: prints the inclusive counts of decrypt_file_in_place, EVP_DecryptUpdate
    make_image "$1"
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

measure_instructions() {
    local ir_file_small ir_update_small ir_file_big ir_update_big
    read -r ir_file_small ir_update_small <<<"$(count_instructions "$callgrind_mib")"
    read -r ir_file_big ir_update_big <<<"$(count_instructions $((2 * callgrind_mib)))"
    ir_file=$((ir_file_big - ir_file_small))
    ir_update=$((ir_update_big - ir_update_small))
}
