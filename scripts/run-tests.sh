#!/bin/bash
# Builds unseal with warnings as errors and runs its whole test suite (the end-to-end tests
# need root, for their private mount and pid namespaces).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_BUILD_DIR:-$top/build}"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNSEAL_WERROR=ON
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
