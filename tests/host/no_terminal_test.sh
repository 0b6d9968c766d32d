#!/bin/bash
# Where the system gives no pseudo-terminal (a package build's chroot without /dev/pts), the
# progress tests skip, saying why, instead of failing. As root: in a mount namespace of its own,
# with /dev/pts and /dev/ptmx hidden there; otherwise exit 77, skipped.
#   no_terminal_test.sh [EMULATOR...] HOST_TESTS   (a cross build's emulator and its options first)
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
[ "$(id -u)" -eq 0 ] || { echo "not root: no mount namespace to hide /dev/pts in"; exit 77; }
unshare --mount true 2>/dev/null || { echo "no mount namespace to hide /dev/pts in"; exit 77; }

# shellcheck disable=SC2016 # expanded by the inner shell, from its arguments
unshare --mount --propagation private bash -c '
    mount -t tmpfs none /dev/pts && mount --bind /dev/null /dev/ptmx &&
        exec "$@" --gtest_filter="seal_progress.*"' hide-terminals "$@" \
    >"$work/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "seal_progress exited with $status without a terminal: $(cat "$work/out")"
for test in on_a_terminal_a_line_redrawn_in_place_then_cleared_before_the_summary \
    fits_a_narrow_terminal; do
    grep -qF "[  SKIPPED ] seal_progress.$test " "$work/out" ||
        fail "seal_progress.$test did not skip: $(cat "$work/out")"
done
grep -qF "no pseudo-terminal to run seal on: openpty: " "$work/out" ||
    fail "the skip does not say why: $(cat "$work/out")"
finish "without a pseudo-terminal the progress tests skip, saying why"
