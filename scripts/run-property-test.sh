#!/bin/bash
# Runs the property test (tests/e2e/property_test.cpp: generated hostile setup trees through the
# real unseal, each held against what the README's rules say of it) for longer than CI does, or
# replays one tree. As root: the sandbox needs its namespaces.
#   scripts/run-property-test.sh [--trees N] [--minutes M] [--first-seed N] [--batch N]
#   scripts/run-property-test.sh --seed N
#     --trees N       run N trees (CI runs 300; 40 under an emulator)
#     --minutes M     stop after M minutes; without --trees, as many trees as fit
#     --first-seed N  the first tree's seed; tree i has seed N+i (default: a random one, printed)
#     --batch N       trees to a namespace (default 24)
#     --seed N        only the tree of seed N, printed with what unseal printed and the oracle
#                     expected, whether it passes or not
# Builds the native preset first, in build/ (UNSEAL_BUILD_DIR: elsewhere). Ends with the figures
# line of the test (trees, files, links, seconds) and its exit status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_BUILD_DIR:-$top/build}"

usage() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}
die_usage() {
    echo "run-property-test: $1" >&2
    echo "Try 'scripts/run-property-test.sh --help'." >&2
    exit 2
}
# A whole number; minutes may have a fraction.
number() {
    local form='^[0-9]+$'
    [ "$1" != --minutes ] || form='^[0-9]+(\.[0-9]+)?$'
    [[ $2 =~ $form ]] || die_usage "$1 takes a number, not '$2'"
    echo "$2"
}

trees="" minutes="" first_seed="" batch="" seed=""
while [ $# -gt 0 ]; do
    [ "$1" = --help ] || [ "$1" = -h ] && { usage; exit 0; }
    [ $# -ge 2 ] || die_usage "$1 needs a value"
    case "$1" in
    --trees) trees=$(number "$1" "$2") ;;
    --minutes) minutes=$(number "$1" "$2") ;;
    --first-seed) first_seed=$(number "$1" "$2") ;;
    --batch) batch=$(number "$1" "$2") ;;
    --seed) seed=$(number "$1" "$2") ;;
    *) die_usage "unknown option $1" ;;
    esac
    shift 2
done
if [ "$(id -u)" -ne 0 ]; then
    echo "run-property-test: needs root (the sandbox's namespaces)" >&2
    exit 1
fi
[ -n "$first_seed" ] || first_seed=$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')

"$top/scripts/install-deps.sh"
cmake -S "$top" --preset native -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target unseal e2e_tests >/dev/null

export UNSEAL_PROPERTY_FIRST_SEED="$first_seed"
[ -z "$trees" ] || export UNSEAL_PROPERTY_TREES="$trees"
[ -z "$minutes" ] || export UNSEAL_PROPERTY_MINUTES="$minutes"
[ -z "$batch" ] || export UNSEAL_PROPERTY_BATCH="$batch"
[ -z "$seed" ] || export UNSEAL_PROPERTY_SEED="$seed"
exec "$build/tests/e2e_tests" --gtest_filter='random_packages.*'
