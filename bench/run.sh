#!/bin/bash
# unseal's speed and memory against the in-place limit and against `openssl enc -d`:
#   bench/run.sh [--quick]
# Builds the bench programs, then, in a private mount and pid namespace with its own tmpfs at
# /mnt/ramdisk, times every case side by side and prints one table (see bench/README.md): the
# parts prepare.sh (cases, RAM disk, inputs), measure.sh (the rounds) and report.sh (the table
# and the goals).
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
source "$top/bench/prepare.sh"
source "$top/bench/measure.sh"
source "$top/bench/report.sh"

choose_cases $quick
prepare_bench
echo "unseal bench: figures are medians of rounds in which every case runs once:" \
    "$(for c in "${!rounds[@]}"; do printf '%s: %s, ' "$c" "${rounds[$c]}"; done | sed 's/, $//')"
measure_raw
measure_images
measure_tree
measure_instructions

report_images
report_tree
report_memory
report_instructions
report_goals
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
