# shellcheck shell=bash
# Sourced by the test scripts: a work directory removed on exit, failures counted as they come,
# and the script's result.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# Says what was checked when nothing failed; exits 0 then, 1 otherwise.
finish() {
    [ "$failures" -eq 0 ] && echo "$*"
    exit $((failures > 0))
}
