# shellcheck shell=bash
# The emulated device on the build host, sourced by bash: Debian's ARM kernel and BusyBox fetched
# into a cache and never installed, an initramfs of the guest's files, a package staged on a
# virtio disk, one boot under qemu-system with a hard time limit, and its serial console.
# The caller sets guest_program (the name its messages start with) and guest_data (the folder
# of this file), and may set guest_count_instructions to yes. Functions print their results or
# set the variables they are given the names of; they return 1 after saying why on standard
# error; none changes the caller's shell options or leans on errexit. What this file keeps:
# the target's facts, which guest_select_arch sets and every later step reads (guest_debian_arch,
# guest_kernel_metapackage, guest_qemu, guest_machine, guest_cpu), and a running guest,
# guest_qemu_pid, the timeout that holds qemu's limit, in a process group of its own with qemu:
# the caller's traps end both with guest_stop. Runs that share a cache fill it one at a time,
# under CACHE/.lock.
guest_qemu_pid=""
guest_count_instructions=no
# shellcheck disable=SC2154 # guest_data is the caller's
# shellcheck source=host/preflight/guest/device-facts.sh
. "$guest_data/guest/device-facts.sh" || return 1

guest_say() {
    # shellcheck disable=SC2154 # guest_program is the caller's
    echo "$guest_program: $*" >&2
}

# The target: sets its facts, guest_debian_arch, guest_kernel_metapackage, guest_qemu,
# guest_machine and guest_cpu (the CPU given, or the target's usual one), which the functions
# below read.
guest_select_arch() { # armhf|aarch64 [CPU]
    case "$1" in
    armhf)
        guest_debian_arch=armhf
        guest_kernel_metapackage=linux-image-armmp
        guest_qemu=qemu-system-arm
        # The kernel has no LPAE: the machine must keep its devices and memory below 4 GiB.
        guest_machine=virt,highmem=off
        # Like most ARMv7 devices: NEON, no AES instructions.
        guest_cpu=${2:-cortex-a15}
        ;;
    aarch64)
        guest_debian_arch=arm64
        guest_kernel_metapackage=linux-image-arm64
        guest_qemu=qemu-system-aarch64
        guest_machine=virt
        guest_cpu=${2:-cortex-a53}
        ;;
    *)
        guest_say "unknown architecture $1 (armhf or aarch64)"
        return 1
        ;;
    esac
}

# A package of the target into CACHE/debs unless a copy is there; prints the .deb's path. It is
# downloaded into a folder of its own and renamed into place, so that a cut download is never
# taken for the package.
guest_fetch_package() { # CACHE PACKAGE
    local cache=$1 name=${2%%:*} file cached error partial
    # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
    cached=$(ls "$cache/debs/${name}_"*"_$guest_debian_arch.deb" 2> /dev/null | tail -n 1)
    if read -r _ file _ < <(apt-get download --print-uris "$2" 2> /dev/null) &&
        [ -n "$file" ]; then
        if [ -f "$cache/debs/$file" ]; then
            echo "$cache/debs/$file"
            return 0
        fi
        if ! mkdir -p "$cache/debs" || ! partial=$(mktemp -d "$cache/debs/.fetching.XXXXXX"); then
            guest_say "cannot make a folder for $2 in $cache/debs"
            return 1
        fi
        if error=$(cd "$partial" && apt-get download -q "$2" 2>&1 > /dev/null) &&
            mv -- "$partial/$file" "$cache/debs/$file"; then
            rm -rf -- "$partial"
            echo "$cache/debs/$file"
            return 0
        fi
        rm -rf -- "$partial"
        error="${error##*$'\n'} (lists older than the registry's files? as root: apt-get update)"
    else
        error="apt knows no package $2 (for a foreign architecture, as root: dpkg --add-architecture $guest_debian_arch && apt-get update)"
    fi
    if [ -n "$cached" ]; then
        echo "$cached" # what an earlier run fetched, while the registry does not answer
        return 0
    fi
    guest_say "cannot fetch $2: $cache holds no copy and the package registry did not answer: $error"
    return 1
}

# DEB unpacked into DIR afresh, with the digests of the deb and of the files the guest is made
# of (the kernel, its config, the disk's drivers, BusyBox), so that a later run can tell a
# damaged or cut cache entry from a sound one. It is made in a folder beside DIR and renamed
# into place: a run cut short leaves no half-made DIR, only a DIR.new.* the next one removes.
guest_unpack() { # DEB DIR
    local made
    rm -rf -- "$2".new.* && made=$(mktemp -d "$2.new.XXXXXX") || return 1
    if chmod 755 "$made" && dpkg-deb -x "$1" "$made" &&
        (set -o pipefail && cd "$made" && find . \( -path './boot/*' -o -path ./bin/busybox \
            -o -name virtio_mmio.ko -o -name virtio_blk.ko \) -type f -print0 |
            xargs -0 -r sha256sum -- && sha256sum -- "../debs/${1##*/}") > "$made/.unpacked-sums" &&
        echo "${1##*/}" > "$made/.unpacked-from" && rm -rf -- "$2" && mv -T -- "$made" "$2"; then
        return 0
    fi
    rm -rf -- "$made"
    return 1
}

# Whether DIR holds its package unpacked and undamaged. A damaged entry is named, and its deb
# removed unless the deb itself is sound, so that it is fetched or unpacked again.
guest_cached() { # DIR
    local failed deb
    deb=$(cat "$1/.unpacked-from" 2> /dev/null) && [ -n "$deb" ] && [ -s "$1/.unpacked-sums" ] ||
        return 1
    failed=$(cd "$1" && sha256sum --quiet -c .unpacked-sums 2>&1) && return 0
    guest_say "$1: damaged or incomplete, made again: ${failed//$'\n'/; }"
    (cd "$1" && grep -F "  ../debs/$deb" .unpacked-sums | sha256sum --quiet -c > /dev/null 2>&1) ||
        rm -f -- "$(dirname -- "$1")/debs/$deb"
    rm -rf -- "$1"
    return 1
}

# The guest's kernel and BusyBox, cached in CACHE and checked; prints the guest's name, the
# kernel's package and version and BusyBox's ("linux-image-V VERSION, busybox-static VERSION").
guest_fetch() { # CACHE
    local cache=$1 name
    if ! mkdir -p "$cache" || ! : >> "$cache/.lock"; then
        guest_say "cannot make the cache's lock $cache/.lock"
        return 1
    fi
    guest_fill "$cache" 9>> "$cache/.lock" || return 1
    name=$(guest_name "$cache/debs/$(cat "$cache/kernel/.unpacked-from")" \
        "$cache/debs/$(cat "$cache/busybox/.unpacked-from")") &&
        guest_kernel_image "$cache" > /dev/null && guest_kernel_modules "$cache" > /dev/null ||
        return 1
    echo "$name"
}

# The cache's entries checked, and each one that is missing or damaged fetched and unpacked,
# while this run holds the lock open on descriptor 9: runs beside it wait, and then find the
# entries it made. A guest fetched before is used as it is, without asking the registry: the
# same guest for every run until the cache is removed.
guest_fill() { # CACHE
    local cache=$1 kernel_package deb
    if ! flock -n 9; then
        guest_say "waiting for another run that fills $cache"
        flock 9 || {
            guest_say "cannot lock $cache/.lock"
            return 1
        }
    fi
    rm -rf -- "$cache/debs"/.fetching.* || return 1
    if ! guest_cached "$cache/kernel"; then
        kernel_package=$(guest_kernel_package "$cache") &&
            deb=$(guest_fetch_package "$cache" "$kernel_package:$guest_debian_arch") || return 1
        guest_unpack "$deb" "$cache/kernel" || {
            guest_say "cannot unpack $deb"
            return 1
        }
    fi
    if ! guest_cached "$cache/busybox"; then
        deb=$(guest_fetch_package "$cache" "busybox-static:$guest_debian_arch") || return 1
        guest_unpack "$deb" "$cache/busybox" || {
            guest_say "cannot unpack $deb"
            return 1
        }
    fi
}

# The kernel's package the metapackage names, or without the registry's lists, the one an
# earlier run fetched into CACHE.
guest_kernel_package() { # CACHE
    local package
    package=$(apt-cache depends "$guest_kernel_metapackage:$guest_debian_arch" 2> /dev/null |
        awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    package=${package%%:*}
    # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
    [ -n "$package" ] ||
        package=$(ls "$1/debs" 2> /dev/null |
            sed -n "s/^\(linux-image-[0-9][^_]*\)_.*_$guest_debian_arch\.deb$/\1/p" | tail -n 1)
    if [ -z "$package" ]; then
        guest_say "cannot find the guest's kernel: apt knows no $guest_kernel_metapackage:$guest_debian_arch and $1 holds none (for a foreign architecture, as root: dpkg --add-architecture $guest_debian_arch && apt-get update)"
        return 1
    fi
    echo "$package"
}

# The guest's name as guest_fetch prints it, from its two packages.
guest_name() { # KERNEL_DEB BUSYBOX_DEB
    local package version busybox
    if ! package=$(dpkg-deb -f "$1" Package) || ! version=$(dpkg-deb -f "$1" Version) ||
        ! busybox=$(dpkg-deb -f "$2" Version) || [ -z "$package" ] || [ -z "$version" ] ||
        [ -z "$busybox" ]; then
        guest_say "cannot read the names and versions of $1 and $2"
        return 1
    fi
    echo "$package $version, busybox-static $busybox"
}

# Prints the path of the kernel image that CACHE holds.
guest_kernel_image() { # CACHE
    local image
    # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
    image=$(ls "$1"/kernel/boot/vmlinuz-* 2> /dev/null | head -n 1)
    [ -n "$image" ] || {
        guest_say "$1/kernel holds no kernel image (boot/vmlinuz-*)"
        return 1
    }
    echo "$image"
}

# What the guest needs of the kernel CACHE holds: built in, or a module that /init loads from
# the image. Prints the modules' paths, one a line.
guest_kernel_modules() { # CACHE
    local config option value module
    # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
    config=$(ls "$1"/kernel/boot/config-* 2> /dev/null | head -n 1)
    [ -n "$config" ] || {
        guest_say "$1/kernel holds no kernel configuration (boot/config-*)"
        return 1
    }
    for option in BLK_DEV_INITRD TMPFS DEVTMPFS VIRTIO; do
        if ! grep -q "^CONFIG_$option=y" "$config"; then
            guest_say "the guest kernel lacks CONFIG_$option"
            return 1
        fi
    done
    for option in VIRTIO_MMIO:drivers/virtio/virtio_mmio VIRTIO_BLK:drivers/block/virtio_blk; do
        value=$(sed -n "s/^CONFIG_${option%%:*}=//p" "$config")
        case "$value" in
        y) ;;
        m)
            # shellcheck disable=SC2012 # ls sorts the names; Debian's file names hold no newline
            module=$(ls "$1"/kernel/lib/modules/*/kernel/"${option#*:}".ko 2> /dev/null |
                head -n 1)
            [ -n "$module" ] || {
                guest_say "the guest kernel's CONFIG_${option%%:*} is a module it does not hold"
                return 1
            }
            # Loaded with insmod, without modprobe's dependency resolution.
            if tr '\0' '\n' < "$module" | grep -q '^depends=.'; then
                guest_say "$module depends on other modules"
                return 1
            fi
            echo "$module"
            ;;
        *)
            guest_say "the guest kernel has no CONFIG_${option%%:*}"
            return 1
            ;;
        esac
    done
}

# The guest's root file system, without its /init and what it runs: BusyBox and the disk's
# drivers from the guest in CACHE, the shared guest library, the device's services that record
# their stop, the launchers' stand-ins, the verifier kept aside in /opt until a run puts it in
# place.
guest_image_base() { # DIR CACHE
    local image=$1 name module modules lib=$1/lib/unseal-guest
    modules=$(guest_kernel_modules "$2") || return 1
    rm -rf "$image" &&
        mkdir -p "$image"/{bin,etc/init.d,opt/launchers,lib/modules,lib/unseal-guest,mnt/ramdisk} &&
        cp "$2/busybox/bin/busybox" "$image/bin/busybox" &&
        cp "$guest_data/guest/guest-lib.sh" "$guest_data/guest/records.sh" \
            "$guest_data/guest/device-facts.sh" "$guest_data/guest/package-scripts.sh" "$lib/" &&
        install -m 755 "$guest_data/guest/describe-file" "$lib/" &&
        install -m 755 "$guest_data/guest/verify_pkg" "$image/opt/verify_pkg" || return 1
    for name in $device_services; do
        install -m 755 "$guest_data/guest/service" "$image/etc/init.d/$name" || return 1
    done
    for name in $device_processes; do
        install -m 755 "$guest_data/guest/launcher" "$image/opt/launchers/$name" || return 1
    done
    while IFS= read -r module; do
        [ -z "$module" ] || cp "$module" "$image/lib/modules/" || return 1
    done <<< "$modules"
}

guest_pack_initrd() { # DIR OUT
    (set -o pipefail && cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) > "$2"
}

# A staging area as the launcher unpacks it, as a tar archive on a disk: links, hard links and
# modes as they are, owned by root.
guest_pack_disk() { # TREE OUT
    tar --format=gnu --numeric-owner --owner=0 --group=0 -cf "$2" -C "$1" .
}

# A word made for one boot, which the guest's records begin with: 32 hex digits.
guest_new_token() {
    local token
    token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n') && [ ${#token} -eq 32 ] || return 1
    echo "$token"
}

guest_write_token() { # IMAGE TOKEN
    echo "$2" > "$1/token"
}

# qemu and its options as the report names them.
guest_command_text() {
    local text="$guest_qemu -M $guest_machine -cpu $guest_cpu"
    [ "$guest_count_instructions" = no ] || text+=" -icount shift=0,sleep=off"
    echo "$text"
}

# Boots KERNEL with INITRD (and DISK, read-only, as /dev/vda, when given; SECOND_DISK, read-only
# too, with the serial "second", which the guest finds it by: with two disks the kernel's names
# need not follow qemu's order; USERLAND, read-only, as /dev/vdb, serial "userland", when given
# without a SECOND_DISK), killed after LIMIT
# seconds by timeout, whatever this shell does meanwhile; the console and qemu's own messages go
# to LOG, and while it runs the command PROGRESS is called five times a second with LOG and the
# seconds so far. Sets the variable named STATUS_VAR to qemu's exit status (124 or 137 when it
# was killed at the limit) and SECONDS_VAR to the boot's seconds. In
# the caller's shell, not a subshell: guest_stop must find the guest that runs.
guest_boot() { # KERNEL INITRD DISK MEMORY_MIB SMP LIMIT LOG PROGRESS STATUS_VAR SECONDS_VAR [SECOND_DISK [USERLAND]]
    local kernel=$1 initrd=$2 disk=$3 memory=$4 smp=$5 limit=$6 log=$7 progress=$8
    local status_var=$9 seconds_var=${10} second_disk=${11:-} userland=${12:-}
    local started=$SECONDS status=0
    local args=(-M "$guest_machine" -cpu "$guest_cpu" -smp "$smp" -m "$memory" -nic none
        -kernel "$kernel" -initrd "$initrd"
        -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=1" -nographic -no-reboot)
    # The machine names its disks in the reverse of this order: the userland's first, vdb.
    [ -z "$userland" ] ||
        args+=(-drive "if=none,id=userland,format=raw,readonly=on,file=$userland"
            -device "virtio-blk-device,drive=userland,serial=userland")
    [ -z "$disk" ] ||
        args+=(-drive "if=none,id=disk,format=raw,readonly=on,file=$disk"
            -device "virtio-blk-device,drive=disk")
    [ -z "$second_disk" ] ||
        args+=(-drive "if=none,id=second,format=raw,readonly=on,file=$second_disk"
            -device "virtio-blk-device,drive=second,serial=second")
    # Instructions counted one a nanosecond of the guest's clock, none skipped while it idles.
    [ "$guest_count_instructions" = no ] || args+=(-icount "shift=0,sleep=off")
    # setsid makes this PID a process group of its own, timeout's and qemu's, which guest_stop
    # ends whole; at the limit timeout kills qemu, waits for it and exits with 137.
    setsid -w timeout --foreground -s KILL "$limit" "$guest_qemu" "${args[@]}" \
        < /dev/null > "$log" 2>&1 &
    guest_qemu_pid=$!
    # Only the progress polls: the limit is timeout's, and wait ends by it at the latest.
    while kill -0 "$guest_qemu_pid" 2> /dev/null; do
        "$progress" "$log" $((SECONDS - started))
        sleep 0.2
    done
    wait "$guest_qemu_pid" || status=$?
    guest_qemu_pid=""
    printf -v "$status_var" '%s' "$status"
    printf -v "$seconds_var" '%s' $((SECONDS - started))
}

# Ends a running guest and waits for it: the PID, then its process group, which holds qemu
# once setsid has made it (before that, no qemu has started).
guest_stop() {
    [ -n "$guest_qemu_pid" ] || return 0
    kill -KILL "$guest_qemu_pid" 2> /dev/null
    kill -KILL -- "-$guest_qemu_pid" 2> /dev/null
    wait "$guest_qemu_pid" 2> /dev/null
    guest_qemu_pid=""
    return 0
}
