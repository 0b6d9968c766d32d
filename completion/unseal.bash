# shellcheck shell=bash
# bash completion for unseal(8), on a device whose shell is bash: unseal looks at its first
# argument alone, and takes one option there, -d (decrypt only). Anything else is ignored, so
# nothing is offered after it; and no file name either, as unseal takes none.
_unseal_complete() {
    COMPREPLY=()
    [ "$COMP_CWORD" -eq 1 ] || return 0
    # -d, for a first word it begins with (the empty word too).
    [[ "-d" != "${COMP_WORDS[1]}"* ]] || COMPREPLY=(-d)
}
complete -F _unseal_complete unseal
