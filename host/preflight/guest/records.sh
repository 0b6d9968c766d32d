# shellcheck shell=dash disable=SC2154 # guest_token and guest_describe_file are set by the caller
# The guest's records on the console, sourced by its shell: "TOKEN WHAT ...", TOKEN being
# $guest_token, a word the build host made for this boot alone; every byte that comes from a
# package is written as hex, so no file of a package can make or cut a record. The build host's
# parser is unseal-preflight-judge's (host/preflight/guest_protocol.hpp). The caller sets
# guest_token and guest_describe_file (the path of describe-file).

say() {
    echo "$guest_token $*"
}

# The bytes of FILE as records "HEX NAME HEXBYTES", 16 bytes each. NAME is ours ("stdout",
# "CASE/stderr"): letters, digits and "_-./", never sed's "#".
say_stream() { # NAME FILE
    od -An -v -tx1 "$2" | tr -d ' ' | sed "s#^#$guest_token HEX $1 #"
}

# "FILE GROUP SIZE SHA256 HEXPATH" for every regular file below DIR, the path relative to BASE
# (whole when BASE is empty).
say_files() { # GROUP DIR BASE
    find "$2" -type f -exec "$guest_describe_file" "$guest_token" "$1" "$3" {} + 2> /dev/null
}

# Every entry below DIR that is not a regular file, as the stream NAME: "TYPE\0PATH\0", TYPE
# find -type's letter, a link's text after its path ("l\0PATH\0TEXT\0"); PATH "./..." from DIR.
say_entries() { # NAME DIR
    # shellcheck disable=SC2016 # the inner shell's own variables
    (cd "$2" && find . ! -type f -exec sh -c '
        for entry; do
            if [ -L "$entry" ]; then
                text=$(readlink "$entry"; echo .)
                text=${text%.}
                printf "l\0%s\0%s\0" "$entry" "${text%?}"
            elif [ -d "$entry" ]; then
                printf "d\0%s\0" "$entry"
            elif [ -p "$entry" ]; then
                printf "p\0%s\0" "$entry"
            elif [ -c "$entry" ]; then
                printf "c\0%s\0" "$entry"
            elif [ -b "$entry" ]; then
                printf "b\0%s\0" "$entry"
            elif [ -S "$entry" ]; then
                printf "s\0%s\0" "$entry"
            fi
        done' sh {} +) > "/tmp/entries.$$" 2> /dev/null
    say_stream "$1" "/tmp/entries.$$"
    rm -f "/tmp/entries.$$"
}
