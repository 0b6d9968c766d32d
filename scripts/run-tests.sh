#!/bin/bash
# Builds unseal with warnings as errors (the native preset) and runs its whole test suite (the
# end-to-end tests need root, for their private mount and pid namespaces). UNSEAL_BUILD_DIR
# builds elsewhere than build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh"
cmake -S "$top" --preset native -B "$build"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
