#!/bin/bash
# The sandbox's read-only step while mounts vanish. In a mount namespace of its own, the test
# mounts a tmpfs on each of many folders and starts the sandbox, whose namespace copies those
# mounts; as soon as the sandbox starts making mounts read-only, the folders are unmounted and
# removed here, which takes their copies out of the sandbox's namespace too (as the host's
# package builds do with the chroots they mount and then delete), so that the mount table
# changes while the sandbox reads it. The sandbox must still make the rest read-only and run.
#   sandbox_vanishing_mounts_test.sh SANDBOX_DIR [ROUNDS]
# Exits 77 (skipped) where no mount namespace can be made, as the end-to-end tests skip there.
set -uo pipefail
if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "sandbox_vanishing_mounts_test: cannot make a mount namespace here (not root?): skipped"
    exit 77
fi
if [ "${UNSEAL_VANISHING_INSIDE:-}" != 1 ]; then
    UNSEAL_VANISHING_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi
sandbox_dir=$1 rounds=${2:-3}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
mounts=30

# A stand-in for unseal, and mount(8) saying when the first remount comes.
mkdir -p "$work/bin"
cat >"$work/unseal" <<'EOF'
#!/bin/sh
: >"$UNSEAL_VANISHING_CASE/unseal-ran"
EOF
cat >"$work/bin/mount" <<'EOF'
#!/bin/sh
case "$*" in
"-o remount,bind,ro "*) [ -e "$UNSEAL_VANISHING_CASE/remounting" ] || : >"$UNSEAL_VANISHING_CASE/remounting" ;;
esac
PATH=${PATH#*:} exec mount "$@"
EOF
chmod 755 "$work/unseal" "$work/bin/mount"

for ((round = 1; round <= rounds; round++)); do
    case_dir=$work/case$round
    mkdir -p "$case_dir" "$work/vanishing$round"
    for ((i = 0; i < mounts; i++)); do
        mkdir "$work/vanishing$round/$i"
        mount -t tmpfs "vanishing$i" "$work/vanishing$round/$i" || fail "mount tmpfs"
    done
    UNSEAL_VANISHING_CASE=$case_dir PATH="$work/bin:$PATH" \
        "$sandbox_dir/sandbox.sh" "$case_dir" "$work/unseal" >"$work/log$round" 2>&1 &
    sandbox=$!
    for ((wait = 0; wait < 600; wait++)); do
        [ -e "$case_dir/remounting" ] && break
        sleep 0.05
    done
    for ((i = 0; i < mounts; i++)); do
        umount "$work/vanishing$round/$i" || fail "umount $work/vanishing$round/$i"
        rmdir "$work/vanishing$round/$i" || fail "rmdir $work/vanishing$round/$i"
    done
    status=0
    wait "$sandbox" || status=$?
    if [ "$status" -ne 0 ] || [ ! -e "$case_dir/unseal-ran" ]; then
        fail "round $round: the sandbox exited with status $status without running unseal:"
        sed 's/^/    /' "$work/log$round"
    fi
done
finish "sandbox: $rounds rounds of $mounts mounts vanishing while it made the host read-only"
