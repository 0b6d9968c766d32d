#!/bin/bash
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for a while from its
# seed corpus, side by side when there is a core for each:
#   scripts/run-fuzz.sh [SECONDS]   (default 60 per target)
# The corpus grows in build-fuzz/corpus/TARGET, so a later, longer run goes on from there; a
# finding is written to build-fuzz/findings/ and fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds="${1:-60}"
build="${UNSEAL_FUZZ_BUILD_DIR:-$top/build-fuzz}"
"$top/scripts/install-deps.sh" clang libclang-rt-14-dev
cmake -S "$top" --preset fuzz -B "$build"
cmake --build "$build" -j 2 --target decrypt_file_fuzz key_material_fuzz

mkdir -p "$build/findings"
targets=(decrypt_file_fuzz key_material_fuzz)
# A fuzzer runs on one core: with a core for each, the targets run side by side, each for its
# whole time.
side_by_side=""
[ "$(nproc)" -lt ${#targets[@]} ] || side_by_side=1
declare -A pids=()
stop_fuzzers() {
    local pid
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop_fuzzers EXIT

# Runs one target from its corpus; its output in its log.
fuzz() {
    local target=$1 corpus="$build/corpus/${1%_fuzz}"
    mkdir -p "$corpus"
    # The decryptor prints a line per refused file: its output is closed, the fuzzer's is not.
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=20 -close_fd_mask=3 \
        -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
        "$corpus" "$top/tests/fuzz/corpus/${target%_fuzz}" > "$build/findings/$target.log" 2>&1
}

# A target's result, from its status and its log.
judge() {
    local target=$1 status=$2 log="$build/findings/$1.log" corpus="$build/corpus/${1%_fuzz}" runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        echo "$target: FAILED after ${runs:-?} executions; the input is in $build/findings/" >&2
        return 1
    fi
    # shellcheck disable=SC2012 # a count of the fuzzer's files, named by their digests
    echo "$target: ${runs:-?} executions in $seconds s, no finding (corpus $(ls "$corpus" | wc -l) inputs)"
}

failed=0
for target in "${targets[@]}"; do
    if [ -n "$side_by_side" ]; then
        fuzz "$target" &
        pids[$target]=$!
    else
        status=0
        fuzz "$target" || status=$?
        judge "$target" "$status" || failed=1
    fi
done
for target in "${targets[@]}"; do
    [ -n "${pids[$target]:-}" ] || continue
    status=0
    wait "${pids[$target]}" || status=$?
    unset "pids[$target]"
    judge "$target" "$status" || failed=1
done
[ "$failed" -eq 0 ]
