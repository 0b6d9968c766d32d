#!/bin/bash
# Cross-builds unseal for its ARM targets with warnings as errors and runs the test suite under
# qemu-user: unit and end-to-end tests for armhf and aarch64, the end-to-end and install tests for
# a static build (tests/host/install_tree_test.sh: unseal and its page alone, stripped, in a
# DESTDIR; the figures' program by its component). Ends with the stripped size of each unseal.
#   scripts/run-cross-tests.sh [BUILD...]
# BUILD, a configure preset of the same name, built in build-BUILD: armhf, armhf-static, aarch64
# (the default: these three), aarch64-static, static (the host's own static build).
# As root it installs the cross compilers, qemu-user and the targets' libraries from Debian.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(armhf armhf-static aarch64)
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs # also for the host tools' own build inside a cross build

install_cross_deps() {
    # Under emulation the test programs load the run-time libraries of the target's packages.
    "$top/scripts/install-deps.sh" qemu-user \
        g++-arm-linux-gnueabihf libssl-dev:armhf libgtest-dev:armhf libstdc++6:armhf \
        g++-aarch64-linux-gnu libssl-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64
}

# The host tools once for all the cross builds but armhf, which builds its own as a plain
# cross build does; the others take them as a distribution's recipe would.
host_tools="$top/build-host-tools"
host_tools_built=""
prebuilt_host_tools() {
    if [ -z "$host_tools_built" ]; then
        cmake -S "$top" --preset host-tools >/dev/null
        cmake --build "$host_tools" -j "$jobs"
        rm -rf "$host_tools/installed"
        cmake --install "$host_tools" --prefix "$host_tools/installed" >/dev/null
        host_tools_built=1
    fi
    options+=(-DUNSEAL_HOST_TOOLS_DIR="$host_tools/installed/bin")
}

"$top/scripts/install-deps.sh"
install_cross_deps

sizes=()
for build in "${builds[@]}"; do
    case "$build" in
    armhf | armhf-static) triplet=arm-linux-gnueabihf ;;
    aarch64 | aarch64-static) triplet=aarch64-linux-gnu ;;
    static) triplet="" ;;
    *)
        echo "run-cross-tests: unknown build $build" >&2
        exit 2
        ;;
    esac
    options=()
    [ -z "$triplet" ] || [ "$build" = armhf ] || prebuilt_host_tools
    targets=()
    labels=()
    case "$build" in
    *static)
        # The unit tests do not change with the link of unseal: only its end-to-end tests run,
        # and the install's (the figures' program is built for its component).
        targets=(--target e2e_tests unseal-cipher-speed)
        labels=(-L '^(e2e|install)$')
        ;;
    esac
    dir="$top/build-$build" # the preset's own
    echo "== $build: building in $dir ($SECONDS s)"
    cmake -S "$top" --preset "$build" "${options[@]}"
    cmake --build "$dir" -j "$jobs" "${targets[@]}"
    if [[ $build == *static ]] && ! file -b "$dir/unseal" | grep -q 'statically linked'; then
        echo "run-cross-tests: $build: unseal is not statically linked" >&2
        exit 1
    fi
    echo "== $build: testing ($SECONDS s)"
    # Under emulation the tests wait more than they compute: twice as many as cores keep them busy.
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$((jobs * 2))" "${labels[@]}"

    stripped=$(mktemp)
    "${triplet:+$triplet-}strip" -o "$stripped" "$dir/unseal"
    sizes+=("$(printf '%-14s %9s bytes  %s' "$build" "$(stat -c %s "$stripped")" \
        "$(file -b "$stripped" | cut -d, -f1-2)")")
    rm -f "$stripped"
done

echo "== stripped unseal ($SECONDS s)"
printf '   %s\n' "${sizes[@]}"
