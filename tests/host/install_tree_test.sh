#!/bin/bash
# What this build installs, stripped, into a DESTDIR: by default unseal and its page, with the
# host tools only where this build made them (a cross build's run on the build host and stay out
# of the target's tree), never the figures' program; unseal keeps its key's note and has the
# usual mode of a program. The component "figures" adds the figures' program alone.
#   install_tree_test.sh BUILD_DIR READELF HOST_TOOLS_INSTALLED(ON|OFF)
# READELF reads the target's ELF files (the cross readelf for a cross build). The build must have
# made unseal-cipher-speed (it is in the default build).
set -uo pipefail
build=$1 readelf=$2 host_tools=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"
stage=$work/stage

device=(./usr/sbin/unseal ./usr/share/man/man8/unseal.8)
tools=(./usr/bin/seal ./usr/bin/unseal-keytables ./usr/bin/unseal-preflight
    ./usr/libexec/unseal-preflight/unseal-preflight-judge
    ./usr/share/man/man1/seal.1 ./usr/share/man/man1/unseal-keytables.1
    ./usr/share/man/man1/unseal-preflight.1)
figures=(./usr/libexec/unseal/unseal-cipher-speed)

# install WHAT [OPTION...]: this build into the stage, as a root file system's recipe does.
install_into_stage() {
    local what=$1
    shift
    DESTDIR=$stage cmake --install "$build" --prefix /usr --strip "$@" > "$work/install.log" 2>&1 ||
        fail "$what: cmake --install failed: $(cat "$work/install.log")"
}

# expect_files WHAT FILE...: the stage holds these files and no others; the preflight's guest
# files (PREFIX/share/unseal-preflight) are whatever its folder holds.
expect_files() {
    local what=$1 expected installed
    shift
    expected=$(printf '%s\n' "$@" | sort)
    installed=$(cd "$stage" && find . -type f ! -path './usr/share/unseal-preflight/*' | sort)
    [ "$installed" = "$expected" ] || fail "$what: installs
$installed
not
$expected"
}

# Every ELF file of the stage without its symbol table: stripped.
expect_stripped() { # WHAT
    local file sections elves=0
    while IFS= read -r -d '' file; do
        [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
        elves=$((elves + 1))
        sections=$("$readelf" -S --wide "$file") || { fail "$1: $readelf cannot read $file" && continue; }
        ! grep -qF ' .symtab ' <<< "$sections" || fail "$1: ${file#"$stage"} is not stripped"
    done < <(find "$stage" -type f -print0)
    [ "$elves" -gt 0 ] || fail "$1: no program installed"
}

wanted=("${device[@]}")
[ "$host_tools" != ON ] || wanted+=("${tools[@]}")

install_into_stage "the default install"
expect_files "the default install" "${wanted[@]}"
expect_stripped "the default install"
unseal=$stage/usr/sbin/unseal
if [ -f "$unseal" ]; then
    mode=$(stat -c %a "$unseal")
    [ "$mode" = 755 ] || fail "the installed unseal has mode $mode, not 755"
    "$readelf" -S --wide "$unseal" | grep -qF ' .note.unseal.tables ' ||
        fail "the installed unseal lost the note of its key's fingerprint"
fi

install_into_stage "the component figures" --component figures
expect_files "the component figures, added" "${wanted[@]}" "${figures[@]}"
expect_stripped "the component figures, added"

finish "installed, stripped: ${#wanted[@]} files by default, the figures' program by its component"
