#!/bin/bash
# The bash completion of the host tools and of unseal, sourced into bash and asked as a TAB asks
# it: the words of a command line as bash splits them ("--tables=" into "--tables" and "="), the
# completion function its file registers for the tool, and what it offers. Each tool's options are
# held against what its --help lists, so that an option added to a tool and not to its
# completion is found.
#   completion_test.sh SOURCE_DIR SEAL KEYTABLES [PREFLIGHT]
set -uo pipefail
top=$1 seal=$2 keytables=$3 preflight=${4:-}
source "$(dirname "${BASH_SOURCE[0]}")/../support/script_checks.sh"

# What the completion registered for the tool offers for LINE, the cursor at its end, sorted, on
# one line; run in a fresh bash in DIR, where the names it may offer are.
offered() { # FILE DIR LINE
    (cd "$2" && bash --norc --noprofile -c '
        source "$1" || exit 1
        # The words as bash splits them: at blanks, and = a word of its own.
        read -r -a COMP_WORDS <<< "${2//=/ = }"
        [[ "$2" != *" " ]] || COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2 COMP_POINT=${#2}
        registered=$(complete -p "${COMP_WORDS[0]}") || exit 1
        function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<< "$registered")
        "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " " | sed "s/ $//"
    ' completion "$1" "$3")
}

# The names the cases complete: a file and a folder of each kind of operand.
mkdir -p "$work/names/staging" "$work/names/sealed" || exit 1
touch "$work/names/deployment.tables" "$work/names/seal.log" || exit 1

tools=$top/completion/unseal-tools.bash device=$top/completion/unseal.bash
# FILE | LINE | what is offered, in the C locale's order.
cases=(
    "$tools|seal --v|--verify --version"
    "$tools|seal --t|--tables --trailer"
    "$tools|seal --tables d|deployment.tables"
    "$tools|seal --tables=d|deployment.tables"
    "$tools|seal --tables=|deployment.tables seal.log sealed staging"
    "$tools|seal --tables deployment.tables s|sealed staging"
    "$tools|seal --verify --tables deployment.tables -- --v|"
    "$tools|seal --trailer |"
    "$tools|unseal-keytables --f|--fingerprint-of --format"
    "$tools|unseal-keytables --show deployment.tables --format |openssl plain shell"
    "$tools|unseal-keytables --format=o|openssl"
    "$tools|unseal-keytables --check s|seal.log sealed staging"
    "$tools|unseal-keytables -o d|deployment.tables"
    "$tools|unseal-preflight --c|--cache --cipher-program --count-instructions --cpu"
    "$tools|unseal-preflight --arch |aarch64 armhf auto"
    "$tools|unseal-preflight --cpu=cortex-a1|cortex-a15"
    "$tools|unseal-preflight --plain s|sealed staging"
    "$tools|unseal-preflight --memory |"
    "$tools|unseal-preflight --device-binary seal.log s|sealed staging"
    "$device|unseal |-d"
    "$device|unseal -d |"
    "$device|unseal x|"
)
for row in "${cases[@]}"; do
    IFS='|' read -r file line expected <<< "$row"
    got=$(offered "$file" "$work/names" "$line") || { fail "'$line': no completion ran"; continue; }
    [ "$got" = "$expected" ] || fail "'$line<TAB>' offers '$got', not '$expected'"
done

# Every option --help lists, and nothing else, is offered for "TOOL -".
pairs=("$seal:seal" "$keytables:unseal-keytables")
[ -z "$preflight" ] || pairs+=("$preflight:unseal-preflight")
for pair in "${pairs[@]}"; do
    binary=${pair%:*} tool=${pair##*:}
    listed=$("$binary" --help | grep -oE -- '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '-?-[a-z-]+' |
        LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
    [ -n "$listed" ] || fail "$tool --help lists no options"
    got=$(offered "$tools" "$work/names" "$tool -")
    [ "$got" = "$listed" ] || fail "'$tool -<TAB>' offers '$got'; --help lists '$listed'"
done

finish "bash completion: ${#cases[@]} command lines, the options of ${#pairs[@]} tools' --help"
