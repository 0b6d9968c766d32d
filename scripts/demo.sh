#!/bin/bash
# Builds unseal and runs it on a demonstration package sealed with the development key, in a
# throwaway mount and pid namespace, so the host's /mnt, /etc and /usr/bin stay as they are.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="${UNSEAL_DEMO_BUILD_DIR:-$top/build-demo}"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null 2>&1
cmake --build "$build" --target unseal unseal-keytables >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
read -r _ key < <("$build/unseal-keytables" --show "$top/keys/development.tables" | grep '^key')
read -r _ iv < <("$build/unseal-keytables" --show "$top/keys/development.tables" | grep '^iv')
seal() { openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$1" ${2:+-out "$2"}; }

plain="$work/plain"
mkdir -p "$plain/setup/app" "$work/case/ramdisk/setup/app"
printf '#!/bin/sh\necho "check: package scripts decrypted, verifying"\n' > "$plain/setup/check"
printf '#!/bin/sh\necho "patch: flash image is $(wc -c < /mnt/ramdisk/flash.bin) bytes of plaintext"\n' \
    > "$plain/setup/patch"
echo "application configuration v2" > "$plain/setup/app/settings.conf"
head -c 3145728 /dev/urandom > "$plain/flash.bin"
for file in setup/check setup/patch setup/app/settings.conf; do
    seal "$plain/$file" "$work/case/ramdisk/$file"
done
chmod 755 "$work/case/ramdisk/setup/check" "$work/case/ramdisk/setup/patch"
echo "release 2.0" > "$work/case/ramdisk/setup/release-list" # one of the files shipped in clear
{ seal "$plain/flash.bin"; printf 'TRAILER0'; } > "$work/case/ramdisk/flash.bin"
touch "$work/case/ramdisk/flash.pkg"

echo "== sealed package (flash.bin with its 8-byte trailer; the verifier is absent)"
(cd "$work/case/ramdisk" && find . -type f -printf '%10s  %p\n' | sort -k2)
"$top/tests/e2e/sandbox.sh" "$work/case" "$build/unseal"
out="$work/case/out"
echo "== unseal exited with status $(cat "$out/status")"
echo "== services stopped:"; sed 's/^/   /' "$out/services"
echo "== decrypted in place:"
for file in setup/check setup/patch setup/app/settings.conf flash.bin; do
    if cmp -s "$plain/$file" "$out/ramdisk/$file"; then verdict="matches its plaintext"; else verdict="DIFFERS"; fi
    printf '   %-24s %10s bytes, %s\n' "$file" "$(wc -c < "$out/ramdisk/$file")" "$verdict"
done
echo "== the hand-over ran \"/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch\":"
sed 's/^/   /' "$out/stdout"
if [ -s "$out/stderr" ]; then echo "== standard error:"; sed 's/^/   /' "$out/stderr"; fi
