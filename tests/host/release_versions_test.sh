#!/bin/bash
# The project's one version, project() in CMakeLists.txt, is the one NEWS and debian/changelog
# give first; every version the changelog names has its entry in NEWS, newest first in both.
#   release_versions_test.sh SOURCE_DIR PROJECT_VERSION
set -uo pipefail
top=$1 version=$2
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"

# NEWS: "* Version X.Y (DATE)"; debian/changelog: "unseal (X.Y) ...", a native package's.
mapfile -t news < <(sed -n 's/^\* Version \([^ ]*\) (.*)$/\1/p' "$top/NEWS")
mapfile -t changelog < <(sed -n 's/^unseal (\([^)]*\)) .*/\1/p' "$top/debian/changelog")
[ ${#news[@]} -gt 0 ] || fail "NEWS names no version (no line '* Version X.Y (DATE)')"
[ ${#changelog[@]} -gt 0 ] || fail "debian/changelog names no version of unseal"
[ "${news[0]:-}" = "$version" ] || fail "NEWS's newest version is '${news[0]:-}', the project's $version"
[ "${changelog[0]:-}" = "$version" ] ||
    fail "debian/changelog's newest version is '${changelog[0]:-}', the project's $version"
for entry in "${changelog[@]}"; do
    printf '%s\n' "${news[@]}" | grep -qxF -- "$entry" || fail "NEWS has no entry for $entry"
done
sorted=$(printf '%s\n' "${news[@]}" | sort -rV)
[ "$sorted" = "$(printf '%s\n' "${news[@]}")" ] || fail "NEWS's versions are not newest first"
finish "versions: NEWS and debian/changelog start with the project's $version"
