# shellcheck shell=bash
# bash completion for the host tools seal, unseal-keytables and unseal-preflight: their options,
# the words an option takes (--format, --arch, --cpu), a file or a folder where it takes one
# (--rootfs a file, which offers folders too), and
# folders for the operands (SRC, DEST, DIR, SEALED; unseal-keytables' OUT is a file). One file
# for the three, installed under each tool's name, where bash-completion looks for it; it needs
# bash alone, none of bash-completion's helpers, so it may be sourced by hand too.

# The options of TOOL, as its --help lists them.
_unseal_tools_options() { # TOOL
    case "$1" in
    seal)
        echo --tables --trailer --no-trailer --allow-irregular-tables --strict-links --verify \
            --device-binary -h --help --version
        ;;
    unseal-keytables)
        echo --new --key --iv --check --show --format --emit-source --fingerprint-of -o \
            --output --allow-irregular-tables -h --help --version
        ;;
    unseal-preflight)
        echo --device-binary --plain --no-trailer --rootfs --start-services --arch --cpu --memory \
            --timeout --count-instructions --cipher-program --cache --report-junit --drill -v \
            --verbose -h --help --version
        ;;
    esac
}

# What OPTION of TOOL takes: "file", "folder", "other" (a number, hex digits), or the words it
# takes; nothing for an option that takes no value.
_unseal_tools_value() { # TOOL OPTION
    case "$1 $2" in
    "seal --tables" | "seal --device-binary" | "unseal-keytables --check" | \
        "unseal-keytables --show" | "unseal-keytables --emit-source" | \
        "unseal-keytables --fingerprint-of" | "unseal-keytables -o" | \
        "unseal-keytables --output" | "unseal-preflight --device-binary" | \
        "unseal-preflight --cipher-program" | "unseal-preflight --report-junit" | "unseal-preflight --rootfs")
        echo file
        ;;
    "unseal-preflight --plain" | "unseal-preflight --cache") echo folder ;;
    "seal --trailer" | "unseal-keytables --key" | "unseal-keytables --iv" | \
        "unseal-preflight --memory" | "unseal-preflight --timeout")
        echo other
        ;;
    "unseal-keytables --format") echo plain openssl shell ;;
    "unseal-preflight --arch") echo auto armhf aarch64 ;;
    "unseal-preflight --cpu") echo cortex-a15 cortex-a53 ;;
    esac
}

# COMPREPLY: the completions of WORD of the kind "file", "folder" or "other", or of the words.
# A here-string, not a process substitution, which a system without /dev/fd (a chroot) lacks.
_unseal_tools_offer() { # WORD KIND...
    local word=$1 found=""
    shift
    case "$1" in
    file) found=$(compgen -f -- "$word") ;;
    folder) found=$(compgen -d -- "$word") ;;
    other) ;;
    *) found=$(compgen -W "$*" -- "$word") ;;
    esac
    COMPREPLY=()
    [ -z "$found" ] || mapfile -t COMPREPLY <<< "$found"
}

_unseal_tools_complete() {
    local tool=${COMP_WORDS[0]##*/} word=${COMP_WORDS[COMP_CWORD]} before="" value i
    [ "$COMP_CWORD" -lt 1 ] || before=${COMP_WORDS[COMP_CWORD - 1]}
    # bash splits --option=VALUE into "--option", "=" and VALUE (= is in COMP_WORDBREAKS).
    if [ "$word" = "=" ]; then
        word=""
    elif [ "$before" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
        before=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    value=$(_unseal_tools_value "$tool" "$before")
    if [ -n "$value" ]; then
        # shellcheck disable=SC2086 # the kind, or the words, one word each
        _unseal_tools_offer "$word" $value
        return 0
    fi
    # After --, and for a word that is not an option, the operands.
    for ((i = 1; i < COMP_CWORD; i++)); do
        [ "${COMP_WORDS[i]}" != -- ] || break
    done
    if [ "$i" -eq "$COMP_CWORD" ] && [[ "$word" == -* ]]; then
        # shellcheck disable=SC2046 # the options, one word each
        _unseal_tools_offer "$word" $(_unseal_tools_options "$tool")
    elif [ "$tool" = unseal-keytables ]; then
        _unseal_tools_offer "$word" file # OUT, after --emit-source FILE
    else
        _unseal_tools_offer "$word" folder
    fi
}
complete -o filenames -F _unseal_tools_complete seal unseal-keytables unseal-preflight
