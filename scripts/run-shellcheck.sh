#!/bin/bash
# Runs shellcheck over every shell file of the checkout: the tracked files named *.sh or *.bash
# (the bash completions) and those whose first line starts a shell (sh, bash, ash, dash),
# whatever their name. The settings are the checkout's .shellcheckrc (sourced files are followed
# from the directory of the file that sources them). Any finding, down to style notes, fails
# the run.
#   scripts/run-shellcheck.sh [--list]   (--list: only print the files that would be checked)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" shellcheck

files=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue # a tracked file deleted in the work tree
    if [[ $file == *.sh || $file == *.bash ]]; then
        files+=("$file")
        continue
    fi
    first=""
    IFS= read -r first <"$file" || true
    [[ $first =~ ^#!.*[/\ ](ba|a|da)?sh([[:space:]]|$) ]] && files+=("$file")
done < <(git ls-files -z)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${files[@]}"
    exit 0
fi
if ! shellcheck "${files[@]}"; then
    echo "run-shellcheck: findings in the files above" >&2
    exit 1
fi
echo "run-shellcheck: ${#files[@]} files, no finding"
