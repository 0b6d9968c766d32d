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
#                            read-only; returns 1, with the reason on standard error, when a
#                            write to the host would still succeed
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

# The id of the mount that path leads to now; a mount hidden below a later one is out of reach.
reached_mount_id() {
    local fd id
    exec {fd}<"$1" || return 1
    id=$(sed -n 's/^mnt_id:[[:space:]]*//p' "/proc/self/fdinfo/$fd")
    exec {fd}<&-
    echo "$id"
}

# Each mount that is reachable and not kept: "ID POINT OPTIONS", one a line.
host_mounts() {
    local id point options
    while read -r id _ _ _ point options _; do
        point=$(printf '%b' "$point") # mountinfo writes a space as \040
        is_kept "$point" "$@" && continue
        [ "$(reached_mount_id "$point" 2>/dev/null)" = "$id" ] || continue
        printf '%s %s %s\n' "$id" "$point" "$options"
    done </proc/self/mountinfo
}

read_only_host() {
    local id point options kept probe
    while read -r id point options; do
        case ",$options," in *,ro,*) continue ;; esac
        mount -o remount,bind,ro "$point" || true # what stays writable is found below
    done < <(host_mounts "$@")

    while read -r id point options; do
        case ",$options," in
        *,ro,*) ;;
        *)
            echo "sandbox: the host's $point is still writable" >&2
            return 1
            ;;
        esac
    done < <(host_mounts "$@")
    # The proof: a file cannot be made beside the namespace's own folders, nor at the top.
    for kept in / "$@"; do
        probe="$(dirname "$kept")/.unseal-sandbox-probe.$$"
        if (: >"$probe") 2>/dev/null; then
            rm -f "$probe"
            echo "sandbox: a write to the host succeeded ($probe)" >&2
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
