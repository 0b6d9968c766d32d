# shellcheck shell=dash disable=SC2154 # device-facts.sh's names and the guest library's
# unseal's preparation of the device, as the recorder tries it in the userland before unseal
# runs (sourced by BusyBox sh after guest-lib.sh): each command once, in the userland's own shell
# with unseal's environment, under a limit, and what it did as records:
#   HEX prep-I (the command), PREP index=I found=yes|no status=S centis=C hung=0|1, the remount's
#   with ramdisk_before_kib=B ramdisk_after_kib=A; PREPARED count=N limit=L shell=ok|failed
#   (whether the userland's /bin/sh runs at all) once all have run.
# With --start-services first START index=I status=S, HEX start-I (the script), for each
# /etc/init.d/S??* of the userland, started in order.

# The commands unseal runs, one a line, in its order (upgrade/device_preparation.cpp and the
# remount of upgrade/upgrade_sequence.cpp); a run of the preflight never comes through ONVIF.
preparation_commands() {
    for name in $device_killed_always; do
        echo "killall -9 $name"
    done
    for name in $device_services; do
        echo "/etc/init.d/$name stop"
    done
    for name in $device_launchers; do
        echo "killall -9 $name"
    done
    echo "mount /mnt/ramdisk -o remount,size=$device_ramdisk_size"
}

# COMMAND... in ROOT with unseal's environment (no IS_ONVIF, from /), killed after LIMIT seconds;
# sets ran_status and ran_centis.
run_in_userland() { # ROOT LIMIT COMMAND...
    root=$1 within=$2
    shift 2
    began=$(uptime_centis)
    (
        unset IS_ONVIF
        cd / && exec timeout -s KILL "$within" chroot "$root" "$@" < /dev/null > /dev/null 2>&1
    )
    ran_status=$?
    ran_centis=$(($(uptime_centis) - began))
}

# Each preparation command tried once in ROOT, the RAM disk put back to SIZE after the remount,
# so that unseal's own run finds the device as the launcher leaves it.
try_preparation() { # ROOT LIMIT SIZE
    index=0
    preparation_commands > /run/prep-commands
    while IFS= read -r command; do
        index=$((index + 1))
        printf '%s' "$command" > /run/prep-command
        say_stream "prep-$index" /run/prep-command
        ramdisk=""
        case "$command" in
        mount*) ramdisk=" ramdisk_before_kib=$(ramdisk_kib)" ;;
        esac
        found=no ran_status=127 ran_centis=0 hung=0
        # shellcheck disable=SC2016 # the userland's shell expands it
        if chroot "$1" /bin/sh -c 'command -v "$1"' sh "${command%% *}" > /dev/null 2>&1; then
            found=yes
            run_in_userland "$1" "$2" /bin/sh -c "$command"
            [ "$ran_status" -ne 137 ] || hung=1
        fi
        [ -z "$ramdisk" ] || ramdisk="$ramdisk ramdisk_after_kib=$(ramdisk_kib)"
        say "PREP index=$index found=$found status=$ran_status centis=$ran_centis hung=$hung$ramdisk"
    done < /run/prep-commands
    mount -o "remount,size=$3" /mnt/ramdisk
    # A shell that does not run makes every command look missing: said apart.
    shell=ok
    chroot "$1" /bin/sh -c : > /dev/null 2>&1 || shell=failed
    say "PREPARED count=$index limit=$2 shell=$shell"
}

# What the userland's /etc/init.d would start at boot, in order, each under LIMIT seconds.
start_services() { # ROOT LIMIT
    index=0
    for script in "$1"/etc/init.d/S??*; do
        [ -e "$script" ] || [ -L "$script" ] || continue
        index=$((index + 1))
        printf '%s' "/etc/init.d/${script##*/}" > /run/start-name
        say_stream "start-$index" /run/start-name
        run_in_userland "$1" "$2" "/etc/init.d/${script##*/}" start
        say "START index=$index status=$ran_status"
    done
}
