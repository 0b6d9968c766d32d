#!/bin/bash
# The guest machinery's boot (host/preflight/guest.sh) with a stand-in for qemu, no VM: its exit
# status and output kept, the time limit kept and told by the status (124 or 137, as the judge's
# guest_timed_out takes it) without a word on standard error, the qemu it starts gone after, and
# the caller's shell options as they were, errexit on or off.
#   guest_boot_test.sh SOURCE_DIR
set -u
top=$1
source "$top/tests/support/script_checks.sh"
source "$top/tests/preflight/stand_ins.sh"
guest_program=guest_boot_test
guest_data=$top/host/preflight
# shellcheck source=../../host/preflight/guest.sh
source "$guest_data/guest.sh" || exit 1
guest_select_arch armhf "" || exit 1

# The stand-in: says it ran, notes its PID, then sleeps or ends with the status asked for.
cat > "$work/qemu" << 'EOF_QEMU'
#!/bin/bash
echo "stand-in qemu: $*"
echo "qemu-system-arm: its own complaint" >&2
echo $$ > "$STAND_IN_PID"
[ -z "${STAND_IN_SLEEP:-}" ] || exec sleep "$STAND_IN_SLEEP"
exit "${STAND_IN_STATUS:-0}"
EOF_QEMU
chmod 755 "$work/qemu"
guest_qemu=$work/qemu
# shellcheck disable=SC2317 # guest_boot calls it by its name
quiet() { :; }

for errexit in off on; do
    [ "$errexit" = off ] || set -e
    before=$(set -o)
    export STAND_IN_STATUS=3 STAND_IN_SLEEP="" STAND_IN_PID=$work/pid
    guest_qemu_status="" seconds=""
    guest_boot /dev/null /dev/null "" 256 1 30 "$work/log" quiet guest_qemu_status seconds
    [ "$guest_qemu_status" = 3 ] || fail "errexit $errexit: status $guest_qemu_status, not 3"
    [[ $seconds =~ ^[0-9]+$ ]] || fail "errexit $errexit: the boot's seconds '$seconds'"
    grep -q "^stand-in qemu: -M virt,highmem=off" "$work/log" || fail "errexit $errexit: no output"
    grep -q "its own complaint" "$work/log" || fail "errexit $errexit: qemu's message not kept"
    STAND_IN_SLEEP=60 STAND_IN_STATUS=0
    started=$SECONDS
    rm -f "$STAND_IN_PID"
    guest_boot /dev/null /dev/null "" 256 1 2 "$work/log" quiet guest_qemu_status seconds \
        2> "$work/boot.err"
    case "$guest_qemu_status" in
    124 | 137) ;;
    *) fail "errexit $errexit: at the limit $guest_qemu_status" ;;
    esac
    [ "$seconds" -ge 2 ] || fail "errexit $errexit: $seconds s to the limit of 2 s"
    [ $((SECONDS - started)) -le 5 ] || fail "errexit $errexit: the limit took $((SECONDS - started)) s"
    [ -z "$guest_qemu_pid" ] || fail "errexit $errexit: a qemu PID kept after the boot"
    [ -s "$STAND_IN_PID" ] || fail "errexit $errexit: the stand-in did not run"
    has_ended "$(cat "$STAND_IN_PID")" || fail "errexit $errexit: the stand-in left running"
    [ ! -s "$work/boot.err" ] || fail "errexit $errexit: said at the limit: $(cat "$work/boot.err")"
    [ "$(set -o)" = "$before" ] || fail "errexit $errexit: the caller's options changed"
    set +e
done
finish "guest_boot: status, output, limit and the caller's options as they should be"
