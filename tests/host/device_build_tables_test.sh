#!/bin/bash
# The device build and irregular tables: refused by default, each problem listed; built with a
# warning under -DUNSEAL_ALLOW_IRREGULAR_TABLES=ON; an empty tables file refused either way.
#   device_build_tables_test.sh SOURCE_DIR HOST_TOOLS_DIR GENERATOR
# Configures SOURCE_DIR in a fresh directory with the host tools given, and builds only the
# generated tables source, which is made for the owner alone.
set -uo pipefail
top=$1 tools=$2 generator=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"

# Tables for the key 0123456789abcdef four times (digit d at key positions d, d+16, d+32, d+48),
# whose key row 1 (line 3) also gives position 16, which row 0 (line 2) gives too.
"$tools/unseal-keytables" --key "$(printf '0123456789abcdef%.0s' 1 2 3 4)" \
    --iv "$(printf '0123456789abcdef%.0s' 1 2)" -o - 2>/dev/null |
    sed '/^key 1:/s/$/ 16/' >"$work/irregular.tables" || fail "unseal-keytables --key failed"
echo "# nothing" >"$work/empty.tables"

configure() {
    cmake -S "$top" -B "$work/build" -G "$generator" -DBUILD_TESTING=OFF \
        -DUNSEAL_HOST_TOOLS_DIR="$tools" "$@" >"$work/configure.log" 2>&1
}
build_tables() {
    cmake --build "$work/build" --target unseal_tables_source >"$work/build.log" 2>&1
}
problem="irregular.tables:2: key position 16 is given 2 times, on lines 2 and 3"

configure -DUNSEAL_KEY_TABLES="$work/irregular.tables" || fail "configure: $(cat "$work/configure.log")"
if build_tables; then
    fail "irregular tables were compiled in without UNSEAL_ALLOW_IRREGULAR_TABLES"
fi
grep -q "$problem" "$work/build.log" || fail "the problem is not named: $(cat "$work/build.log")"
grep -q -- "-DUNSEAL_ALLOW_IRREGULAR_TABLES=ON" "$work/build.log" ||
    fail "the way out is not named: $(cat "$work/build.log")"

configure -DUNSEAL_ALLOW_IRREGULAR_TABLES=ON || fail "configure: $(cat "$work/configure.log")"
grep -q "UNSEAL_ALLOW_IRREGULAR_TABLES is ON" "$work/configure.log" ||
    fail "no warning when configuring: $(cat "$work/configure.log")"
build_tables || fail "allowed irregular tables did not build: $(cat "$work/build.log")"
grep -q "warning: .*$problem" "$work/build.log" ||
    fail "the build does not warn of the problem: $(cat "$work/build.log")"
# The generated source holds the tables: as secret as they are.
mode=$(stat -c %a "$work/build/generated/deployment_tables.cpp")
[ "$mode" = 600 ] || fail "the generated source has mode $mode"

configure -DUNSEAL_KEY_TABLES="$work/empty.tables" || fail "configure: $(cat "$work/configure.log")"
if build_tables; then
    fail "an empty tables file was compiled in"
fi
grep -q "empty.tables: empty" "$work/build.log" || fail "empty not named: $(cat "$work/build.log")"

finish "device build: irregular and empty tables handled as expected"
