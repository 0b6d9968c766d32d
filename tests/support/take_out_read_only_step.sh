#!/bin/bash
# Takes the read-only step out of a copy of read_only_host.sh, as a regression would take it
# out; fails when there is no such step to take out.
#   take_out_read_only_step.sh COPY_OF_READ_ONLY_HOST_SH
set -euo pipefail
copy=$1
before=$(cat "$copy")
# shellcheck disable=SC2016 # the line as it is written, $1 and all
sed -i 's/^\( *\)mount -o remount,bind,ro "\$1".*/\1:/' "$copy"
if [ "$(cat "$copy")" = "$before" ]; then
    echo "take_out_read_only_step: no read-only step in $copy" >&2
    exit 1
fi
