#!/bin/bash
# Runs the real unseal with its compiled-in paths in a throwaway mount and pid namespace:
#   sandbox.sh CASE UNSEAL [ARG...]
# CASE/ramdisk/       staged onto a tmpfs at /mnt/ramdisk (64 MiB, so the remount shows)
# CASE/usr_bin/       added to an overlay of /usr/bin; verify_pkg is hidden unless given here
# CASE/stdin          standard input of unseal (default /dev/null)
# CASE/combined       if present, stdout and stderr both go to CASE/out/combined
# CASE/no_shell       if present, /bin/sh cannot be executed while unseal runs
# Results: CASE/out/{stdout,stderr,status,alive,services,ramdisk_kib,ramdisk/}.
# CASE/batch/N/ramdisk/  if CASE/batch/ exists: instead of CASE/ramdisk/, the trees N = 1, 2, ...
#                     (in numeric order) staged in turn, each on a fresh RAM disk with fresh
#                     processes and unseal run on it as above, results in CASE/out/N/, and
#                     CASE/out/N/order, the staged entries below /mnt/ramdisk in directory order
#                     as find(1) meets them (%P, each ended by a NUL byte). The rest of CASE
#                     applies to every tree. One namespace for all: far faster than a run each.
# Service scripts under /etc/init.d record "NAME ARG" in CASE/out/services; quillerd,
# marlow.cgi and krelmond run as processes of those names, and those still alive after the run
# are listed in CASE/out/alive. UNSEAL_TEST_RECORD names CASE/out/record for package scripts.
# Only the case folder and the namespace's own /mnt and /dev can be written while unseal runs;
# the host's mounts are read-only (read_only_host.sh), or unseal is not run (status 125).
# unseal is killed after 60 s (status 124), so a run that hangs still ends with results.
# Environment, for unseal's command alone:
#   UNSEAL_SANDBOX_WRAPPER  words put before it, e.g. "valgrind -q --error-exitcode=1"
#   UNSEAL_SANDBOX_PRELOAD  a library preloaded into unseal (not into the wrapper), told which
#                           program is unseal by UNSEAL_FAIL_CALL_PROGRAM
#   UNSEAL_SANDBOX_EMULATOR the qemu-user command that runs a cross-built unseal, e.g.
#                           "qemu-arm -L /"; what unseal runs stays the host's own
set -eu
source "$(dirname "$(realpath "$0")")/read_only_host.sh"
# shellcheck source=../../host/preflight/guest/device-facts.sh
source "$(dirname "$(realpath "$0")")/../../host/preflight/guest/device-facts.sh"
private_namespace UNSEAL_SANDBOX_INSIDE "$0" "$@"
case_dir=$(realpath "$1")
unseal=$(realpath "$2")
shift 2
out="$case_dir/out"
rm -rf "$out" "$case_dir/.layers"
mkdir -p "$out" "$case_dir/.layers"/{etc,bin}
layers="$case_dir/.layers"

private_ramdisk unseal-sandbox 64M
mkdir -p /mnt/procs
if [ ! -d "$case_dir/batch" ] && [ -d "$case_dir/ramdisk" ]; then
    cp -a "$case_dir/ramdisk/." /mnt/ramdisk/
fi

# Service start scripts that only record how they were called.
mkdir -p "$layers/etc/init.d"
for service in $device_services; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$service" "$out/services" \
        > "$layers/etc/init.d/$service"
done
chmod 755 "$layers"/etc/init.d/*
# Both overlays are read-only from the start, the case's layer over the host's: no remount later.
mount -t overlay overlay -o "ro,lowerdir=$layers/etc:/etc" /etc

if [ -d "$case_dir/usr_bin" ]; then
    cp -a "$case_dir/usr_bin/." "$layers/bin/"
fi
if [ ! -e "$layers/bin/verify_pkg" ]; then
    mknod "$layers/bin/verify_pkg" c 0 0 # an overlay whiteout: absent whatever the host has
fi
mount -t overlay overlay -o "ro,lowerdir=$layers/bin:/usr/bin" /usr/bin

sleeper=$(command -v sleep)
for name in $device_processes; do
    cp "$sleeper" "/mnt/procs/$name"
done
declare -A pids
# Processes that the run must kill, by name.
start_processes() {
    local name attempt
    for name in $device_processes; do
        "/mnt/procs/$name" 600 &
        disown $!
        pids[$name]=$!
    done
    # The run must find them under their names: wait until each has become its program.
    local comm
    for name in $device_processes; do
        for ((attempt = 0; attempt < 100; attempt++)); do
            comm=""
            read -r comm 2>/dev/null < "/proc/${pids[$name]}/comm" || true
            [ "$comm" = "$name" ] && break
            sleep 0.02
        done
    done
}

stdin=/dev/null
[ -f "$case_dir/stdin" ] && stdin="$case_dir/stdin"
# A non-executable file over the shell's binary: system() and execl() both fail as on a device
# whose /bin/sh is broken. Last, so that nothing of the set-up above is affected.
if [ -e "$case_dir/no_shell" ]; then
    : > "$layers/no_shell"
    mount --bind "$layers/no_shell" "$(realpath /bin/sh)"
fi
# From here on only the namespace's own /mnt (the RAM disk) and the case's folder, bound on
# itself, can be written: a run that goes astray can spoil its case, never the host.
mount --bind "$case_dir" "$case_dir"
# Nothing run here needs the kernel's tables under /sys: out of reach, its dozen mounts need no
# remount each. Whatever of it stays mounted is made read-only with the rest.
umount -R /sys 2>/dev/null || true
read_only_host_or_exit sandbox /mnt "$case_dir"

command=("$unseal" "$@")
preload=()
[ -z "${UNSEAL_SANDBOX_PRELOAD:-}" ] || preload=("LD_PRELOAD=$UNSEAL_SANDBOX_PRELOAD")
if [ -n "${UNSEAL_SANDBOX_EMULATOR:-}" ]; then
    read -r -a emulator <<< "$UNSEAL_SANDBOX_EMULATOR"
    # qemu-user's -E preloads into the emulated unseal alone, not into the emulator itself.
    [ ${#preload[@]} -eq 0 ] || emulator+=(-E "${preload[0]}")
    preload=()
    command=("${emulator[@]}" "${command[@]}")
fi
if [ -n "${UNSEAL_SANDBOX_WRAPPER:-}" ]; then
    read -r -a wrapper <<< "$UNSEAL_SANDBOX_WRAPPER"
    # The host's /tmp is read-only here; a wrapper's own files go to the namespace's.
    mkdir -p /mnt/tmp
    command=(env TMPDIR=/mnt/tmp "${wrapper[@]}" "${command[@]}")
fi
if [ -n "${UNSEAL_SANDBOX_PRELOAD:-}" ]; then
    command=(env "${preload[@]}" "UNSEAL_FAIL_CALL_PROGRAM=$unseal" "${command[@]}")
fi

# One run of unseal on what /mnt/ramdisk holds, its results in the folder results.
run_unseal() {
    local results=$1 status=0 attempt name
    export UNSEAL_TEST_RECORD="$results/record"
    if [ -e "$case_dir/combined" ]; then
        timeout 60 "${command[@]}" < "$stdin" > "$results/combined" 2>&1 || status=$?
    else
        timeout 60 "${command[@]}" < "$stdin" > "$results/stdout" 2> "$results/stderr" || status=$?
    fi
    echo "$status" > "$results/status"

    # killall does not wait for its victims: give a loaded machine up to 2 s to finish them off.
    local pid comm state
    for ((attempt = 0; attempt < 40; attempt++)); do
        : > "$results/alive"
        for name in $device_processes; do
            pid=${pids[$name]} state=""
            read -r pid comm state _ 2>/dev/null < "/proc/$pid/stat" || true
            if [ -n "$state" ] && [ "$state" != Z ]; then
                echo "$name" >> "$results/alive"
            fi
        done
        [ -s "$results/alive" ] || break
        sleep 0.05
    done
    df -k --output=size /mnt/ramdisk | tail -n 1 | tr -d ' ' > "$results/ramdisk_kib"
    cp -a /mnt/ramdisk "$results/ramdisk"
    touch "$out/services" "$results/record"
}

if [ ! -d "$case_dir/batch" ]; then
    start_processes
    run_unseal "$out"
    exit 0
fi
# Each tree of the batch as if it were the only one: a RAM disk of its own, processes still to
# kill, services not stopped yet.
# shellcheck disable=SC2012 # the batch's trees are named by their numbers
for tree in $(ls "$case_dir/batch" | sort -n); do
    results="$out/$tree"
    mkdir -p "$results"
    umount /mnt/ramdisk
    mount -t tmpfs -o size=64M,mode=0755 ramdisk /mnt/ramdisk
    if [ -d "$case_dir/batch/$tree/ramdisk" ]; then
        cp -a "$case_dir/batch/$tree/ramdisk/." /mnt/ramdisk/
    fi
    (cd /mnt/ramdisk && find . -mindepth 1 -printf '%P\0') > "$results/order"
    start_processes
    run_unseal "$results"
    for name in $device_processes; do
        kill -9 "${pids[$name]}" 2>/dev/null || true
    done
    mv "$out/services" "$results/services"
done
