#!/bin/bash
# Runs the real unseal with its compiled-in paths in a throwaway mount and pid namespace:
#   sandbox.sh CASE UNSEAL [ARG...]
# CASE/ramdisk/       staged onto a tmpfs at /mnt/ramdisk (64 MiB, so the remount shows)
# CASE/usr_bin/       added to an overlay of /usr/bin; verify_pkg is hidden unless given here
# CASE/stdin          standard input of unseal (default /dev/null)
# CASE/combined       if present, stdout and stderr both go to CASE/out/combined
# CASE/no_shell       if present, /bin/sh cannot be executed while unseal runs
# Results: CASE/out/{stdout,stderr,status,alive,services,ramdisk_kib,ramdisk/}.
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
private_namespace UNSEAL_SANDBOX_INSIDE "$0" "$@"
case_dir=$(realpath "$1")
unseal=$(realpath "$2")
shift 2
out="$case_dir/out"
rm -rf "$out" "$case_dir/.layers"
mkdir -p "$out" "$case_dir/.layers"/{etc,etc.work,bin,bin.work}
layers="$case_dir/.layers"

private_ramdisk unseal-sandbox 64M
mkdir -p /mnt/procs
if [ -d "$case_dir/ramdisk" ]; then
    cp -a "$case_dir/ramdisk/." /mnt/ramdisk/
fi

# Service start scripts that only record how they were called.
mkdir -p "$layers/etc/init.d"
for service in brantd fenwick corvexer tarn hollowd pellad; do
    printf '#!/bin/sh\necho "%s $*" >> "%s"\n' "$service" "$out/services" \
        > "$layers/etc/init.d/$service"
    chmod 755 "$layers/etc/init.d/$service"
done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layers/etc,workdir=$layers/etc.work" /etc

if [ -d "$case_dir/usr_bin" ]; then
    cp -a "$case_dir/usr_bin/." "$layers/bin/"
fi
if [ ! -e "$layers/bin/verify_pkg" ]; then
    mknod "$layers/bin/verify_pkg" c 0 0 # an overlay whiteout: absent whatever the host has
fi
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$layers/bin,workdir=$layers/bin.work" \
    /usr/bin

# Processes that the run must kill, by name.
sleeper=$(command -v sleep)
declare -A pids
for name in quillerd marlow.cgi krelmond; do
    cp "$sleeper" "/mnt/procs/$name"
    "/mnt/procs/$name" 600 &
    disown $!
    pids[$name]=$!
done
# The run must find them under their names: wait until each has become its program.
for name in quillerd marlow.cgi krelmond; do
    for attempt in $(seq 100); do
        [ "$(cat "/proc/${pids[$name]}/comm" 2>/dev/null)" = "$name" ] && break
        sleep 0.02
    done
done

stdin=/dev/null
[ -f "$case_dir/stdin" ] && stdin="$case_dir/stdin"
export UNSEAL_TEST_RECORD="$out/record"
# A non-executable file over the shell's binary: system() and execl() both fail as on a device
# whose /bin/sh is broken. Last, so that nothing of the set-up above is affected.
if [ -e "$case_dir/no_shell" ]; then
    : > "$layers/no_shell"
    mount --bind "$layers/no_shell" "$(realpath /bin/sh)"
fi
# From here on only the namespace's own /mnt (the RAM disk) and the case's folder, bound on
# itself, can be written: a run that goes astray can spoil its case, never the host.
mount --bind "$case_dir" "$case_dir"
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
status=0
if [ -e "$case_dir/combined" ]; then
    timeout 60 "${command[@]}" < "$stdin" > "$out/combined" 2>&1 || status=$?
else
    timeout 60 "${command[@]}" < "$stdin" > "$out/stdout" 2> "$out/stderr" || status=$?
fi
echo "$status" > "$out/status"

# killall does not wait for its victims: give a loaded machine up to 2 s to finish them off.
for attempt in $(seq 40); do
    sleep 0.05
    : > "$out/alive"
    for name in quillerd marlow.cgi krelmond; do
        if [ -d "/proc/${pids[$name]}" ] && [ "$(cut -d' ' -f3 "/proc/${pids[$name]}/stat")" != Z ]; then
            echo "$name" >> "$out/alive"
        fi
    done
    [ -s "$out/alive" ] || break
done
df -k --output=size /mnt/ramdisk | tail -n 1 | tr -d ' ' > "$out/ramdisk_kib"
cp -a /mnt/ramdisk "$out/ramdisk"
touch "$out/services" "$out/record"
