#!/bin/bash
# Installs what building and testing unseal needs, from Debian's packages, when it is missing;
# further package names given as arguments (NAME or NAME:ARCH) are installed too.
set -euo pipefail
packages=(cmake ninja-build g++ libssl-dev openssl libgtest-dev psmisc util-linux man-db groff-base
    python3 squashfs-tools e2fsprogs zstd xz-utils bzip2 "$@")
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# A name:arch package needs its architecture known to dpkg first.
for package in "${missing[@]}"; do
    [[ "$package" != *:* ]] || dpkg --add-architecture "${package##*:}"
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
