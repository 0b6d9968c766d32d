# shellcheck shell=bash disable=SC2034,SC2154 # the variables bench/run.sh's parts share
# bench/run.sh's preparation, sourced inside its namespace: the case sizes, the key, the RAM disk
# and work area, and the inputs every measure starts from.

# The sizes and rounds of a run: --quick, or the full one.
choose_cases() {
    declare -gA rounds # of each image size, and of the tree; more where one run is short
    if [ "$1" = 1 ]; then
        image_mib=(16) memory_mib=(16) tree_files=50 callgrind_mib=4
        rounds=([16]=3 [tree]=3 [raw]=3)
    else
        image_mib=(16 256 1024) memory_mib=(16 1024) tree_files=500 callgrind_mib=16
        rounds=([16]=9 [256]=7 [1024]=5 [tree]=7 [raw]=5)
    fi
}

# The programs, the key, a private RAM disk and work area; the host read-only from here on.
prepare_bench() {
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
    return 0
}

seal() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" "$@"; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# A sealed flash image of MiB zeros, in the work area.
make_image() {
    head -c $(($1 << 20)) /dev/zero | seal >"$work/image"
}

# The staged flash image, as the launcher leaves it: ciphertext, then the trailer.
stage_image() {
    cp "$work/image" /mnt/ramdisk/flash.bin
    [ "$trailer" = 1 ] && printf 'TRAILER8' >>/mnt/ramdisk/flash.bin
    return 0
}

# The sealed setup tree in the work area: files of 4-64 KiB in ten directories, listed with their
# sizes in tree.list; tree_bytes and tree_pages (4 KiB pages once sealed) of them all.
make_tree() {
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
}
