# shellcheck shell=dash
# The package's check and patch as the hand-over would run them (sourced by BusyBox sh after
# guest-lib.sh): the interpreter their first line names (a script without one runs in /bin/sh)
# must be there, and a shell's must accept the script with -n. ROOT is the userland the
# hand-over runs in, or empty for the guest's own root. Records:
#   SCRIPT NAME ok | missing | refused (its message in HEX syntax-NAME)
#   | no_interpreter (the interpreter's path in HEX interpreter-NAME)

# The interpreter of FILE, as the kernel reads its "#!" line.
script_interpreter() { # FILE
    line=""
    read -r line < "$1"
    case "$line" in
    '#!'*)
        # shellcheck disable=SC2086 # the line's words
        set -- ${line#??}
        echo "${1:-/bin/sh}"
        ;;
    *) echo /bin/sh ;;
    esac
}

# Whether ROOT holds PROGRAM, a program it can run: links are followed inside ROOT.
userland_has() { # ROOT PROGRAM
    if [ -z "$1" ]; then
        [ -x "$2" ] && [ -f "$2" ]
    else
        # shellcheck disable=SC2016 # the userland's shell expands it
        chroot "$1" /bin/sh -c '[ -x "$1" ] && [ -f "$1" ]' sh "$2" 2> /dev/null
    fi
}

check_script() { # NAME [ROOT]
    file=/mnt/ramdisk/setup/$1
    if [ ! -f "$file" ]; then
        say "SCRIPT $1 missing"
        return
    fi
    interpreter=$(script_interpreter "$file")
    if ! userland_has "${2:-}" "$interpreter"; then
        printf '%s' "$interpreter" > /run/interpreter
        say_stream "interpreter-$1" /run/interpreter
        say "SCRIPT $1 no_interpreter"
        return
    fi
    case "${interpreter##*/}" in
    sh | ash | dash | bash | ksh | hush) ;;
    *)
        say "SCRIPT $1 ok" # present; no syntax check is known for it
        return
        ;;
    esac
    if ${2:+chroot "$2"} "$interpreter" -n "$file" > /run/syntax 2>&1; then
        say "SCRIPT $1 ok"
    else
        say_stream "syntax-$1" /run/syntax
        say "SCRIPT $1 refused"
    fi
}
