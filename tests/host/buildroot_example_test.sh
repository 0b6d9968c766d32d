#!/bin/bash
# shellcheck disable=SC2015 # "A && B || fail": the failure is meant whichever of A and B fails
# The Buildroot example (packaging/buildroot/unseal) against this tree: every licence file it
# names has a line in its .hash, each hash there is that of the tree's file, each CMake option
# it passes is one that CMakeLists.txt defines, and its .mk opens with Buildroot's banner and
# nothing else in it.
#   buildroot_example_test.sh SOURCE_DIR
set -uo pipefail
top=$1
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
package=$top/packaging/buildroot/unseal
mk=$package/unseal.mk hash=$package/unseal.hash

mapfile -t licence_files < <(sed -n 's/^UNSEAL_LICENSE_FILES *= *//p' "$mk" | tr ' ' '\n' | sed '/^$/d')
[ ${#licence_files[@]} -gt 0 ] || fail "unseal.mk names no licence file"
for file in "${licence_files[@]}"; do
    grep -qE "^sha256 +[0-9a-f]{64} +$file\$" "$hash" || fail "unseal.hash has no sha256 of $file"
done
hashed=0
while read -r type digest file; do
    [ -n "$type" ] && [ "${type:0:1}" != "#" ] || continue
    [ "$type" = sha256 ] || { fail "unseal.hash: $type for $file, not sha256" && continue; }
    [ -f "$top/$file" ] || continue # a release tarball's line: not in the tree
    hashed=$((hashed + 1))
    actual=$(sha256sum < "$top/$file" | cut -d ' ' -f 1)
    [ "$digest" = "$actual" ] || fail "unseal.hash: $file's sha256 is $actual, not $digest"
done < "$hash"
[ "$hashed" -gt 0 ] || fail "unseal.hash holds no file of the tree"

mapfile -t options < <(grep -oE -- '-D[A-Z_]+=' "$mk" | sed 's/^-D//; s/=$//' | sort -u)
[ ${#options[@]} -gt 0 ] || fail "unseal.mk passes no CMake option"
for name in "${options[@]}"; do
    grep -qE "^ *(option\($name( |$)|set\($name .*CACHE)" "$top/CMakeLists.txt" ||
        fail "unseal.mk passes -D$name, which CMakeLists.txt does not define"
done

rule=$(printf '#%.0s' {1..80})
banner=$(printf '%s\n#\n# unseal\n#\n%s\n' "$rule" "$rule")
[ "$(head -n 5 "$mk")" = "$banner" ] && [ -z "$(sed -n 6p "$mk")" ] ||
    fail "unseal.mk does not open with the 5 lines of Buildroot's banner and a blank line"

finish "the Buildroot example: licence hashes, CMake options and banner match the tree"
