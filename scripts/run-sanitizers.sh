#!/bin/bash
# The unit and end-to-end suites under AddressSanitizer and UndefinedBehaviorSanitizer (build
# type Asan, the asan preset), then the end-to-end suite of the native preset's build once more
# with valgrind around every run of unseal:
#   scripts/run-sanitizers.sh [asan|valgrind]...   (both when none is named)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan valgrind)
"$top/scripts/install-deps.sh" valgrind
jobs=$(nproc)
[ "$jobs" -le 2 ] || jobs=2

for stage in "${stages[@]}"; do
    case "$stage" in
    asan)
        build="${UNSEAL_ASAN_BUILD_DIR:-$top/build-asan}"
        cmake -S "$top" --preset asan -B "$build"
        cmake --build "$build" -j "$jobs"
        ctest --test-dir "$build" --output-on-failure -j "$jobs"
        ;;
    valgrind)
        # The ordinary build; only unseal runs under valgrind, not the tests or the sandbox.
        build="${UNSEAL_BUILD_DIR:-$top/build}"
        cmake -S "$top" --preset native -B "$build"
        cmake --build "$build" -j "$jobs"
        # Debian's valgrind is a /bin/sh script that exports variables the package scripts
        # would inherit, and some cases make /bin/sh unusable: start the launcher itself.
        launcher=$(command -v valgrind.bin || command -v valgrind)
        # Every error fails the run: memory errors, and any block still held at the end but
        # the key blocks (suppressed), reachable or not. The preloaded fault library's calloc
        # stays its own; pids repeat across sandboxes, so no vgdb pipes in the shared /tmp.
        export UNSEAL_TEST_WRAPPER="$launcher -q --error-exitcode=1 --leak-check=full \
--show-leak-kinds=all --errors-for-leak-kinds=all --soname-synonyms=somalloc=nouserintercepts \
--vgdb=no --suppressions=$top/tests/valgrind/key_blocks.supp"
        ctest --test-dir "$build" --output-on-failure -j "$jobs" -L e2e
        ;;
    *)
        echo "run-sanitizers: unknown stage $stage (asan, valgrind)" >&2
        exit 2
        ;;
    esac
done
