#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# unseal-preflight's reading of its judge's check, a KEY=VALUE line each, with a stand-in judge:
# a key it does not know is left alone, and each key it reads, missing, ends the run with the
# key named before anything is fetched. No VM: the stand-in's arch=sparc ends a run that read
# every key at the target's choice.
#   check_facts_test.sh PREFLIGHT SOURCE_DIR
set -uo pipefail
preflight=$1 top=$2
source "$top/tests/support/script_checks.sh"
keys=(arch package_bytes ramdisk_mib ramdisk_inodes work_mib memory_mib timeout_seconds sealed)

# The driver with the stand-in in its judge's place; the stand-in prints the keys but DROPPED,
# and a key no driver knows.
sed "s|^judge=.*|judge=$work/judge|" "$preflight" > "$work/unseal-preflight" &&
    chmod 755 "$work/unseal-preflight" || fail "the driver's copy"
cat > "$work/judge" << 'EOF_JUDGE' || fail "the stand-in judge"
#!/bin/bash
[ "$1" = check ] || exit 99
for line in arch=sparc package_bytes=4152 ramdisk_mib=65 ramdisk_inodes=1029 work_mib=65 \
    later_fact=one memory_mib=1024 timeout_seconds=303 sealed=the-tree; do
    [ "${line%%=*}" = "${DROPPED:-}" ] || echo "$line"
done
EOF_JUDGE
chmod 755 "$work/judge" || fail chmod
mkdir -p "$work/sealed" "$work/cache" || fail mkdir

for dropped in - "${keys[@]}"; do
    status=0
    said=$(DROPPED=$dropped "$work/unseal-preflight" --cache "$work/cache" \
        --device-binary "$work/judge" "$work/sealed" 2>&1) || status=$?
    want="unseal-preflight: unknown architecture sparc (armhf or aarch64)"
    [ "$dropped" = - ] || want="unseal-preflight: $work/judge check gave no $dropped="
    [ "$status" = 1 ] || fail "$dropped: exit status $status, not 1"
    [ "$said" = "$want" ] || fail "$dropped: said '$said', not '$want'"
done
[ -z "$(ls -A "$work/cache")" ] || fail "the guest was fetched"
finish "unseal-preflight: the check's keys read by name, an unknown one left alone"
