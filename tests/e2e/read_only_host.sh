# shellcheck shell=bash
# Sourced by the scripts that run unseal in a private mount namespace (bash): the sandbox and
# the benchmark. Once the namespace's own mounts are made, every other mount is made read-only
# in it and the result is checked, so that a run cannot change the machine it runs on even when
# the unseal under test has lost its guards and follows a link to "/".
#   private_namespace FLAG SCRIPT ARG...
#                            unless the variable FLAG is 1, runs SCRIPT ARG... again with FLAG
#                            set to 1, in a mount and pid namespace of its own (the pid one so
#                            that unseal's killall sees only the namespace's processes)
#   private_ramdisk NAME SIZE
#                            private_dev, a tmpfs NAME over /mnt (so mount points need not exist
#                            on the host) and a tmpfs of SIZE at /mnt/ramdisk, unseal's own path
#   private_dev              a /dev of the namespace's own, with the few nodes a run uses
#   read_only_host KEEP...   every mount but the KEEP mount points (and what lies below them)
#                            read-only, a remount that fails tried once more; returns 1 when a
#                            write to the host would still succeed, with the reason on standard
#                            error: each such mount, its options and what mount said of it
#   read_only_host_or_exit WHO KEEP...
#                            read_only_host, or exit with status 125 and WHO's refusal

private_namespace() {
    local flag=$1
    shift
    [ "${!flag:-}" = 1 ] && return 0
    export "$flag=1"
    exec unshare --mount --pid --fork --mount-proc --propagation private /bin/bash "$@"
}

private_ramdisk() {
    private_dev
    mount -t tmpfs -o size=16M,mode=0755 "$1" /mnt
    mkdir -p /mnt/ramdisk
    mount -t tmpfs -o "size=$2,mode=0755" ramdisk /mnt/ramdisk
}

# The host's /dev holds disks, consoles and watchdogs, and a device node opened for writing
# reaches its device even on a read-only mount.
private_dev() {
    mount -t tmpfs -o size=64k,mode=0755 sandbox-dev /dev
    mknod -m 666 /dev/null c 1 3
    mknod -m 666 /dev/zero c 1 5
    mknod -m 666 /dev/full c 1 7
    mknod -m 666 /dev/random c 1 8
    mknod -m 666 /dev/urandom c 1 9
    mknod -m 666 /dev/tty c 5 0
    ln -s /proc/self/fd /dev/fd
    ln -s /proc/self/fd/0 /dev/stdin
    ln -s /proc/self/fd/1 /dev/stdout
    ln -s /proc/self/fd/2 /dev/stderr
    mkdir /dev/shm /dev/pts
}

# Whether path is one of the kept mount points or below one.
is_kept() {
    local path=$1 kept
    shift
    for kept in "$@"; do
        [ "$path" = "$kept" ] || [ "${path#"$kept"/}" != "$path" ] && return 0
    done
    return 1
}

# The id of the mount that path leads to now, in reached_id (empty when path cannot be opened);
# a mount hidden below a later one is out of reach. Builtins only: this runs for every mount of
# every sandbox, and a fork costs more than the rest of it on a loaded machine.
reached_mount_id() {
    local fd key value
    reached_id=""
    exec {fd}<"$1" || return 1
    while read -r key value; do
        [ "$key" = mnt_id: ] && reached_id=$value && break
    done <"/proc/self/fdinfo/$fd"
    exec {fd}<&-
}

# Each mount that is reachable and not kept, in host_mounts_found: "ID POINT OPTIONS", one an
# element. The table is read whole before any of it is looked at: read line by line, it is
# re-read from an offset at each line, and a mount that vanishes meanwhile (one whose mount
# point the host removed) shifts every later line, so that a line is skipped or cut.
host_mounts() {
    local line id point options
    local -a table
    mapfile -t table </proc/self/mountinfo
    host_mounts_found=()
    for line in "${table[@]}"; do
        read -r id _ _ _ point options _ <<<"$line"
        printf -v point '%b' "$point" # mountinfo writes a space as \040
        is_kept "$point" "$@" && continue
        reached_mount_id "$point" 2>/dev/null || continue
        [ "$reached_id" = "$id" ] || continue
        host_mounts_found+=("$id $point $options")
    done
}

# The mounts of host_mounts that are not read-only, in writable_found, the same way.
writable_mounts() {
    local entry options
    host_mounts "$@"
    writable_found=()
    for entry in "${host_mounts_found[@]}"; do
        options=${entry##* }
        case ",$options," in *,ro,*) continue ;; esac
        writable_found+=("$entry")
    done
}

# A mount entry's fields: entry_id, entry_point (which may hold spaces), entry_options.
entry_fields() {
    entry_id=${1%% *}
    entry_point=${1#* }
    entry_point=${entry_point% *}
    entry_options=${1##* }
}

# Remounts each writable mount read-only, counting the tries by mount point in mount_tries and
# keeping what mount said of the last one in mount_said.
remount_writable() {
    local entry said
    for entry in "${writable_found[@]}"; do
        entry_fields "$entry"
        mount_tries[$entry_point]=$((${mount_tries[$entry_point]:-0} + 1))
        if said=$(remount_read_only "$entry_point" 2>&1); then
            mount_said[$entry_point]="nothing: it succeeded"
        else
            mount_said[$entry_point]="status $?: ${said:-no message}"
        fi
    done
}

remount_read_only() {
    mount -o remount,bind,ro "$1"
}

read_only_host() {
    local entry kept parent probe entry_id entry_point entry_options
    local -A mount_tries=() mount_said=()
    # A remount that fails is tried once more, on the mount table as it is by then.
    for _ in 1 2; do
        writable_mounts "$@"
        [ ${#writable_found[@]} -gt 0 ] || break
        remount_writable
    done
    writable_mounts "$@"
    for entry in "${writable_found[@]}"; do
        entry_fields "$entry"
        echo "sandbox: the host's $entry_point is still writable: /proc/self/mountinfo gives" \
            "its mount (ID $entry_id) the options $entry_options, without ro" >&2
        if [ -n "${mount_tries[$entry_point]:-}" ]; then
            echo "sandbox: mount -o remount,bind,ro $entry_point, tried" \
                "${mount_tries[$entry_point]} times, said ${mount_said[$entry_point]}" >&2
        else
            echo "sandbox: $entry_point was read-only or out of reach before, so no remount was" \
                "tried" >&2
        fi
    done
    [ ${#writable_found[@]} -eq 0 ] || return 1
    # The proof: a file cannot be made beside the namespace's own folders, nor at the top.
    for kept in / "$@"; do
        parent=${kept%/*}
        probe="${parent:-}/.unseal-sandbox-probe.$$"
        if (: >"$probe") 2>/dev/null; then
            rm -f "$probe"
            echo "sandbox: a write to the host succeeded ($probe), though no mount is writable" \
                "by /proc/self/mountinfo" >&2
            return 1
        fi
    done
    return 0
}

read_only_host_or_exit() {
    local who=$1
    shift
    if ! read_only_host "$@"; then
        echo "$who: refusing to run unseal while the host can be written" >&2
        exit 125
    fi
}
