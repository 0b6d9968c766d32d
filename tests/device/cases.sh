#!/bin/bash
# The device test's cases, as a table: for each, the sealed package, how unseal is run, what the
# run must print and leave, and the digest each file must have afterwards.
#   tests/device/cases.sh KEY IV OUT FLASH_BYTES
# Writes OUT/cases/ (NAME/ per case, laid out as init.sh reads it, and order), for the guest
# image; OUT/expected/, for unseal-preflight-judge device-cases (host/preflight/
# device_case_files.hpp): order, NAME.conf (the assignments of NAME's case.conf), NAME/ (what
# the run must print and record) and NAME.sha256, "SHA256  PATH" for every regular file of the
# RAM disk (PATH relative to it) and of /var/victim after the run; OUT/flash-disk.img, the flash
# image of the large case, FLASH_BYTES long once sealed with its trailer (so 8 more than a
# multiple of 16), padded to whole MiB for the guest's disk. Files are sealed with the openssl
# command line.
set -euo pipefail
key=$1
iv=$2
out=$3
flash_bytes=$4
if [ $(((flash_bytes - 8) % 16)) -ne 0 ] || [ "$flash_bytes" -lt 24 ]; then
    echo "cases.sh: a sealed flash image with its trailer is 8 more than a multiple of 16" >&2
    exit 2
fi
mib=1048576
# shellcheck source=../../host/preflight/guest/device-facts.sh
source "$(dirname "$0")/../../host/preflight/guest/device-facts.sh"
# shellcheck disable=SC2086 # a list of names, a word each
all_services=$(printf '%s stop\n' $device_services)$'\n'
# shellcheck disable=SC2086 # the same
both_launchers=$(printf '%s\n' $device_launchers)$'\n'

scratch=$out/plain
rm -rf "$out/cases" "$out/expected" "$scratch" "$out/flash-disk.img"
mkdir -p "$out/cases" "$out/expected" "$scratch"
: > "$out/cases/order"
: > "$out/expected/order"

name=""
case_dir=""
# Every run stops the six services, in order; the launchers are killed unless a case says not.
new_case() {
    name=$1
    case_dir=$out/cases/$name
    mkdir -p "$case_dir/ramdisk" "$out/expected/$name"
    : > "$case_dir/case.conf"
    : > "$out/expected/$name.conf"
    : > "$out/expected/$name.sha256"
    echo "$name" >> "$out/cases/order"
    echo "$name" >> "$out/expected/order"
    expect services "$all_services"
    expect alive ""
}
# The run's settings: for the guest, which sources them, and for the judge.
conf() {
    printf '%s\n' "$@" >> "$case_dir/case.conf"
    printf '%s\n' "$@" >> "$out/expected/$name.conf"
}
# expect STREAM[.sorted|.has|.lacks] TEXT: exact, the same lines in any order, lines that must /
# must not occur within it; "@PID@" stands for unseal's pid.
expect() {
    printf '%s' "$2" > "$out/expected/$name/$1"
}
staged() {
    echo "$case_dir/ramdisk/$1"
}

text_file() {
    local file
    file=$(mktemp -p "$scratch")
    printf '%s' "$1" > "$file"
    echo "$file"
}
random_file() {
    local file
    file=$(mktemp -p "$scratch")
    head -c "$1" /dev/urandom > "$file"
    echo "$file"
}

openssl_seal() { # IN OUT [KEY]
    mkdir -p "$(dirname "$2")"
    openssl enc -aes-256-cbc -K "${3:-$key}" -iv "$iv" -in "$1" -out "$2"
}
# Seals IN into OUT under a key one digit away from the build's whose last block, decrypted
# with the build's key, has a bad padding (as almost every other key gives).
seal_under_another_key() { # IN OUT
    local digits=0123456789abcdef i digit other
    for ((i = 0; i < 64; i++)); do
        digit=$((16#${key:i:1}))
        other=${key:0:i}${digits:$(((digit + 1) % 16)):1}${key:i+1}
        openssl_seal "$1" "$2" "$other"
        openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" -in "$2" -out /dev/null 2> /dev/null ||
            return 0
    done
    echo "cases.sh: no other key gives a bad padding" >&2
    return 1
}

# After the run PATH must hold the bytes of FILE.
expect_digest() { # PATH FILE
    printf '%s  %s\n' "$(sha256sum < "$2" | cut -d' ' -f1)" "$1" >> "$out/expected/$name.sha256"
}
# After the run PATH must hold what was staged there.
expect_kept() {
    expect_digest "$1" "$(staged "$1")"
}
sealed() { # PATH PLAINTEXT_FILE: decrypted in place
    openssl_seal "$2" "$(staged "$1")"
    expect_digest "$1" "$2"
}
sealed_under_another_key() { # PATH PLAINTEXT_FILE: left byte for byte
    seal_under_another_key "$2" "$(staged "$1")"
    expect_kept "$1"
}
# An executable package script, decrypted in place and then run by the hand-over.
script() { # PATH BODY
    sealed "$1" "$(text_file "#!/bin/sh
$2")"
    chmod 755 "$(staged "$1")"
}
# flash.bin sealed, with or without the 8-byte trailer, and decrypted or left as staged.
flash_image() { # PLAINTEXT_FILE trailer|no_trailer decrypted|kept
    openssl_seal "$1" "$(staged flash.bin)"
    [ "$2" = no_trailer ] || printf 'TRAILER!' >> "$(staged flash.bin)"
    if [ "$3" = decrypted ]; then
        expect_digest flash.bin "$1"
    else
        expect_kept flash.bin
    fi
}
# check and patch record that they ran, print a line and exit with the given statuses.
package_scripts() { # CHECK_STATUS PATCH_STATUS
    script setup/check "echo check >> \"\$UNSEAL_TEST_RECORD\"
echo 'check: running'
exit $1"
    script setup/patch "echo patch >> \"\$UNSEAL_TEST_RECORD\"
echo 'patch: running'
exit $2"
}
# Ordinary files of a setup tree (one over a 1 MiB chunk, one empty), the four bookkeeping
# files (real ciphertext, so a decryption would show), a flash image with its trailer, and the
# archive the launcher unpacked, which the run deletes.
standard_package() {
    sealed setup/app/settings.conf "$(text_file $'mode=upgrade\nretries=3\n')"
    sealed setup/app/lib/engine.bin "$(random_file $((mib + 100)))"
    sealed setup/app/empty.dat "$(text_file "")"
    sealed setup/.hidden "$(text_file $'a name that begins with a dot\n')"
    local clear
    for clear in install release-list sign.sf manifest.mf; do
        openssl_seal "$(text_file "shipped $clear")" "$(staged "setup/$clear")"
        expect_kept "setup/$clear"
    done
    flash_image "$(random_file $((3 * mib + 5)))" trailer decrypted
    printf 'the archive the launcher unpacked' > "$(staged flash.pkg)"
    conf "gone=flash.pkg"
}

# The whole upgrade: the hand-over through BusyBox sh to check && patch. check records the
# shell that runs it: the pid unseal had, now BusyBox's sh with the hand-over command.
new_case full_run
standard_package
script setup/check "exe=\$(readlink /proc/\$PPID/exe)
command=\$(tr '\\0' ' ' < /proc/\$PPID/cmdline | sed 's/ \$//')
echo \"check by \$PPID: \$exe [\$command]\" >> \"\$UNSEAL_TEST_RECORD\"
echo 'check: running'"
script setup/patch "echo patch >> \"\$UNSEAL_TEST_RECORD\"
echo 'patch: running'"
expect record "check by @PID@: /bin/busybox [sh -c /mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch]
patch
"
expect stdout $'check: running\npatch: running\n'
expect stderr ""

# The statuses of the package scripts, and -d, against the run's exit status.
#   name          arguments  check  patch  exit status
while read -r case_name arguments check patch status; do
    new_case "$case_name"
    standard_package
    package_scripts "$check" "$patch"
    [ "$arguments" = - ] || conf "args='$arguments'"
    conf "want_status=$status"
    if [ "$arguments" = -d ]; then
        expect record ""
        expect stdout ""
    elif [ "$check" -ne 0 ]; then
        expect record $'check\n'
        expect stdout $'check: running\n'
    else
        expect record $'check\npatch\n'
        expect stdout $'check: running\npatch: running\n'
    fi
    expect stderr ""
done << 'EOF'
check_fails     -   3  5  3
patch_fails     -   0  5  5
decrypt_only    -d  3  5  0
EOF

# IS_ONVIF: exactly "1" keeps the launchers and standard input, anything else does not.
# Pairs of name and value ("unset": not in the environment).
onvif_cases=(
    onvif_exactly_1 "1"
    onvif_unset unset
    onvif_zero "0"
    onvif_empty ""
    onvif_trailing_blank "1 "
)
for ((i = 0; i < ${#onvif_cases[@]}; i += 2)); do
    new_case "${onvif_cases[i]}"
    value=${onvif_cases[i + 1]}
    script setup/check "printf 'stdin<%s>\\n' \"\$(cat)\" >> \"\$UNSEAL_TEST_RECORD\""
    script setup/patch "echo patch >> \"\$UNSEAL_TEST_RECORD\""
    flash_image "$(random_file 5000)" trailer decrypted
    printf 'archive' > "$(staged flash.pkg)"
    conf "gone=flash.pkg"
    printf 'sent by the launcher\n' > "$case_dir/stdin"
    [ "$value" = unset ] || printf '%s' "$value" > "$case_dir/onvif"
    if [ "$value" = 1 ]; then
        expect alive "$both_launchers"
        expect record $'stdin<sent by the launcher>\npatch\n'
    else
        expect record $'stdin<>\npatch\n'
    fi
    expect stdout ""
    expect stderr ""
done

# Whether /usr/bin/verify_pkg exists decides whether flash.bin ends in an 8-byte trailer.
#   name                                  verifier  staged      outcome    library's reason
while read -r case_name verifier staged outcome reason; do
    new_case "$case_name"
    conf "args=-d"
    [ "$verifier" = no ] || conf "verifier=1"
    sealed setup/app.conf "$(text_file $'app\n')"
    flash_image "$(random_file 5000)" "$staged" "$outcome"
    expect stdout ""
    if [ "$reason" = - ]; then
        expect stderr ""
    else
        expect stderr.has "${reason//_/ }"$'\n'
    fi
done << 'EOF'
trailer_no_verifier_dropped            no   trailer     decrypted  -
trailer_verifier_whole_file            yes  no_trailer  decrypted  -
trailer_verifier_trailer_is_no_cipher  yes  trailer     kept       wrong_final_block_length
trailer_no_verifier_last_8_bytes_kept  no   no_trailer  kept       wrong_final_block_length
EOF

# A package sealed under another key: found out from each file's last block, every file left
# byte for byte.
new_case wrong_key
conf "args=-d"
sealed_under_another_key setup/app/settings.conf "$(text_file $'mode=upgrade\n')"
sealed_under_another_key setup/app/lib/engine.bin "$(random_file $((mib + mib / 2)))"
sealed_under_another_key setup/check "$(text_file $'#!/bin/sh\necho check\n')"
seal_under_another_key "$(random_file 5000)" "$(staged flash.bin)"
printf 'TRAILER!' >> "$(staged flash.bin)"
expect_kept flash.bin
expect stdout ""
expect stderr.has $'bad decrypt\n'
expect stderr.lacks $'wrong final block length\n'

# Links that lead out of the setup tree, to files that hold real ciphertext.
new_case links_out
conf "args=-d"
mkdir -p "$case_dir/outside/etc" "$(staged setup/conf)" "$(staged setup/sub)"
openssl_seal "$(text_file $'root:x:0:0\n')" "$case_dir/outside/shadow"
openssl_seal "$(text_file $'root::0:0\n')" "$case_dir/outside/etc/passwd"
expect_digest /var/victim/shadow "$case_dir/outside/shadow"
expect_digest /var/victim/etc/passwd "$case_dir/outside/etc/passwd"
ln -s /var/victim/shadow "$(staged setup/shadow)"
ln -s /var/victim/etc "$(staged setup/conf/etc)"
ln -s ../../../../var/victim/shadow "$(staged setup/sub/up)"
ln -s ../flash.bin "$(staged setup/flash.lnk)"
sealed setup/good.conf "$(text_file $'good\n')"
flash_image "$(random_file 4000)" trailer decrypted # once, not through the link
expect stdout.sorted "Outside the setup tree /mnt/ramdisk/setup/conf/etc
Outside the setup tree /mnt/ramdisk/setup/flash.lnk
Outside the setup tree /mnt/ramdisk/setup/shadow
Outside the setup tree /mnt/ramdisk/setup/sub/up
"
expect stderr ""

# A large flash image, from the guest's disk, in one shared mapping of the 3 GiB address space.
new_case large_flash
flash_mib=$((flash_bytes / mib))
ramdisk_size=$device_ramdisk_size
[ "$flash_bytes" -ge $((512 * mib)) ] || ramdisk_size=512M
conf "args=-d" "disk_bytes=$flash_bytes" "ramdisk_size=$ramdisk_size" "limit=$((120 + flash_mib))"
mkdir -p "$(staged setup)" # no files: at the top size the image alone fills a 2 GiB tmpfs
plain=$(random_file $((flash_bytes - 9))) # one byte of padding: the image is FLASH_BYTES long
openssl_seal "$plain" "$out/flash-disk.img"
printf 'TRAILER!' >> "$out/flash-disk.img"
expect_digest flash.bin "$plain"
rm -f "$plain"
truncate -s $(((flash_bytes + mib - 1) / mib * mib)) "$out/flash-disk.img"
expect stdout ""
expect stderr ""

rm -rf "$scratch"
