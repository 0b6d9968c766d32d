#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail" means either
# A device build under a umask of 022 leaves nothing that holds the key readable by group or
# others: the generated tables source, its object and unseal, and each folder from the build
# folder down to them, once built and again once the tables changed.
#   key_file_modes_test.sh SOURCE_DIR HOST_TOOLS_DIR GENERATOR
# Configures SOURCE_DIR in a fresh directory with the host tools given and builds unseal alone.
set -uo pipefail
top=$1 tools=$2 generator=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
umask 022
build=$work/build
cp "$top/keys/development.tables" "$work/deployment.tables" || fail "copy the tables"

build_unseal() { # WHAT
    cmake --build "$build" -j 2 --target unseal > "$work/build.log" 2>&1 ||
        fail "$1: the build failed: $(cat "$work/build.log")"
}

# expect_owner_only WHAT: each file that holds the key and each folder on the way to it are
# closed to group and others.
expect_owner_only() {
    local objects path mode
    mapfile -t objects < <(find "$build" -name 'deployment_tables*.o')
    [ ${#objects[@]} -eq 1 ] || fail "$1: not one object of the tables: ${objects[*]}"
    for path in "$build/generated/deployment_tables.cpp" "$build/unseal" "${objects[@]}"; do
        [ -f "$path" ] || { fail "$1: no ${path#"$work"/}" && continue; }
        while [ "$path" != "$work" ]; do
            mode=$(stat -c %a "$path")
            [ $((8#$mode & 8#077)) -eq 0 ] || fail "$1: ${path#"$work"/} has mode $mode"
            path=$(dirname "$path")
        done
    done
}

cmake -S "$top" -B "$build" -G "$generator" -DBUILD_TESTING=OFF -DUNSEAL_HOST_TOOLS_DIR="$tools" \
    -DUNSEAL_KEY_TABLES="$work/deployment.tables" > "$work/configure.log" 2>&1 ||
    fail "configure: $(cat "$work/configure.log")"
build_unseal "built"
expect_owner_only "built"

# New tables: the source is made again, compiled again and linked again.
touch "$work/deployment.tables" || fail "touch the tables"
build_unseal "rebuilt"
grep -q "Compiling the position tables" "$work/build.log" || fail "rebuilt: the tables were not compiled again"
expect_owner_only "rebuilt"

finish "a device build under umask 022: the key's source, object and unseal for the owner alone"
