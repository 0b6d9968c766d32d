#!/bin/bash
# Builds unseal and seal (the demo preset), seals a demonstration package with the development
# key and runs unseal's main job on it in a throwaway mount and pid namespace, so the host's
# /mnt, /etc and /usr/bin stay as they are; then compares every file with its plaintext.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_DEMO_BUILD_DIR:-$top/build-demo}"
tables="$top/keys/development.tables"
"$top/scripts/install-deps.sh"
# unseal runs in a private mount and pid namespace, which needs root, and a / that is a mount
# point: in a chroot whose root is a plain folder unshare says no more than "Invalid argument".
if ! said=$(unshare --mount --pid --fork --mount-proc --propagation private true 2>&1); then
    echo "demo: cannot make the private mount and pid namespace unseal runs in (${said:-unshare failed})." >&2
    echo "demo: it needs root, and / must be a mount point: in a chroot, bind-mount its root onto itself first (mount --bind DIR DIR)." >&2
    exit 1
fi
echo "== configuring: cmake --preset demo (note the warning: no deployment tables were given)"
cmake -S "$top" --preset demo -B "$build" 2>&1 | sed 's/^/   /'
echo "== building unseal and seal in $build"
cmake --build "$build" --target unseal seal >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
plain="$work/plain" # the staging area: flash.bin and setup/, in plaintext
mkdir -p "$plain/setup/app"
printf '#!/bin/sh\necho "check: package scripts decrypted, verifying"\n' >"$plain/setup/check"
# shellcheck disable=SC2016 # expanded by the package script when it runs
printf '#!/bin/sh\necho "patch: flash image is $(wc -c < /mnt/ramdisk/flash.bin) bytes of plaintext"\n' \
    >"$plain/setup/patch"
chmod 755 "$plain/setup/check" "$plain/setup/patch"
echo "application configuration v2" >"$plain/setup/app/settings.conf"
echo "release 2.0" >"$plain/setup/release-list" # one of the files shipped in clear
head -c 3145728 /dev/urandom >"$plain/flash.bin"

ramdisk="$work/case/ramdisk"
mkdir -p "$work/case"
echo "== seal --tables keys/development.tables plain case/ramdisk, then seal --verify"
(cd "$work" && "$build/seal" --tables "$tables" plain case/ramdisk) | sed 's/^/   /'
(cd "$work" && "$build/seal" --verify --tables "$tables" --device-binary "$build/unseal" \
    case/ramdisk) | sed 's/^/   /'
touch "$ramdisk/flash.pkg" # the archive the launcher unpacked, which unseal deletes

echo "== sealed package (flash.bin with its 8-byte trailer; the verifier is absent)"
(cd "$ramdisk" && find . -type f -printf '%10s  %p\n' | sort -k2)
"$top/tests/e2e/sandbox.sh" "$work/case" "$build/unseal"
out="$work/case/out"
echo "== unseal exited with status $(cat "$out/status")"
echo "== services stopped:"
sed 's/^/   /' "$out/services"
if [ -e "$out/ramdisk/flash.pkg" ]; then
    echo "== flash.pkg is STILL THERE"
else
    echo "== flash.pkg deleted"
fi
echo "== decrypted in place:"
mismatches=0
while read -r file; do
    if cmp -s "$plain/$file" "$out/ramdisk/$file"; then
        verdict="matches its plaintext"
    else
        verdict="DIFFERS"
        mismatches=$((mismatches + 1))
    fi
    printf '   %-24s %10s bytes, %s\n' "$file" "$(wc -c <"$out/ramdisk/$file")" "$verdict"
done < <(cd "$plain" && find . -type f -printf '%P\n' | sort)
echo "== the hand-over ran \"/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch\":"
sed 's/^/   /' "$out/stdout"
if [ -s "$out/stderr" ]; then
    echo "== standard error:"
    sed 's/^/   /' "$out/stderr"
fi
[ "$mismatches" -eq 0 ]
