#!/bin/bash
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for a while from its
# seed corpus:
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
for target in decrypt_file_fuzz key_material_fuzz; do
    corpus="$build/corpus/${target%_fuzz}"
    mkdir -p "$corpus"
    log="$build/findings/$target.log"
    # The decryptor prints a line per refused file: its output is closed, the fuzzer's is not.
    status=0
    "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=20 -close_fd_mask=3 \
        -artifact_prefix="$build/findings/$target-" -print_final_stats=1 \
        "$corpus" "$top/tests/fuzz/corpus/${target%_fuzz}" > "$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log"
        echo "$target: FAILED after ${runs:-?} executions; the input is in $build/findings/" >&2
        exit 1
    fi
    # shellcheck disable=SC2012 # a count of the fuzzer's files, named by their digests
    echo "$target: ${runs:-?} executions in $seconds s, no finding (corpus $(ls "$corpus" | wc -l) inputs)"
done
