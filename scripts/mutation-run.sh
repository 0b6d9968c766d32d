#!/bin/bash
# Removes each of unseal's guards against hostile packages in turn, and then all of them at
# once, from a copy of the tree, and runs the end-to-end suite on each such unseal: every
# removal must fail the suite, and no file outside the sandbox may change.
#   scripts/mutation-run.sh [NAME...]   (every mutation when none is named; "all" is all at once)
# Needs root. Not run by CI: each mutation rebuilds unseal and runs the whole end-to-end suite.
# Only the sandboxed tests run (ctest label e2e): the unit tests call the mutated code on the
# host itself. Before anything else the sandbox must be seen to refuse a writable host.
# Prints one line per mutation, "NAME: N failed: TEST..." (the log of each, with the output of
# the failed tests, in $work/NAME.log), then the files that changed outside the copy ("none" is
# the result to expect). Exit status 1 when a mutation passed the suite or
# a file outside changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work="${UNSEAL_MUTATION_DIR:-/var/tmp/unseal-mutation}"
jobs=$(nproc)
# UNSEAL_MUTATION_EXCLUDE: a ctest -E pattern of tests to leave out, to go faster.
exclude="${UNSEAL_MUTATION_EXCLUDE:-}"
# UNSEAL_MUTATION_TESTS: a ctest -R pattern, the only tests to run (e.g. random_packages, the
# property test alone: does it catch each mutation by itself?).
only="${UNSEAL_MUTATION_TESTS:-}"

# "NAME ~ FILE ~ TEXT AS IT STANDS ~ TEXT WITHOUT THE GUARD"; rows may share a name.
mutations=(
    "final_block_check ~ decrypt/decrypt_file.cpp ~ check_final_block(ctx.get(), run_key, run_iv, data, length) != 0 ~ false"
    "allocation ~ decrypt/decrypt_file.cpp ~ allocate_whole_file(fd, path, st.st_size) != 0 ~ false"
    "file_too_large ~ decrypt/decrypt_file.cpp ~ st.st_size > largest_file ~ false"
    "regular_files_only ~ decrypt/decrypt_file.cpp ~ if (!S_ISREG(st.st_mode)) { ~ if (false) {"
    "regular_files_only ~ decrypt/decrypt_file.cpp ~ if (is_special_file(st)) { ~ if (false) {"
    "regular_files_only ~ decrypt/tree_walk.cpp ~ } else if (S_ISREG(st.st_mode)) { ~ } else if (true) {"
    "link_confinement ~ decrypt/tree_walk.cpp ~ !resolves_inside(resolved, state) ~ false"
    "clear_files_by_identity ~ decrypt/decrypt_file.cpp ~ if (is_clear_file(st)) { ~ if (false) {"
    "clear_files_by_identity ~ decrypt/tree_walk.cpp ~ if (is_clear_file(st)) { ~ if (false) {"
    "top_links_not_followed ~ decrypt/decrypt_file.cpp ~ if (is_linked_flash_image(path)) { ~ if (false) {"
    "top_links_not_followed ~ decrypt/tree_walk.cpp ~ S_ISLNK(top.st_mode)) { ~ false) {"
    "no_file_twice ~ decrypt/decrypt_file.cpp ~ if (was_decrypted(st)) { ~ if (false) {"
    "no_directory_twice ~ decrypt/tree_walk.cpp ~ !state.walked_directories.insert({st.st_dev, st.st_ino}).second ~ false"
    "path_limit ~ decrypt/tree_walk.cpp ~ length < 0 || static_cast<size_t>(length) >= sizeof path ~ length < 0"
    "one_line_reports ~ common/printable_path.cpp ~ if (c >= 0x20 && c != 0x7f) { ~ if (true) {"
)

names=()
for row in "${mutations[@]}"; do
    name=${row%% ~ *}
    [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
done
selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${names[@]}" all)

if [ "$(id -u)" -ne 0 ]; then
    echo "mutation-run: needs root (the end-to-end suite's namespaces)" >&2
    exit 1
fi
"$top/scripts/install-deps.sh"

# 1. The sandbox with its read-only step taken out must refuse to run unseal at all.
guard=$(mktemp -d)
trap 'rm -rf "$guard"' EXIT
cp "$top/tests/e2e/sandbox.sh" "$top/tests/e2e/read_only_host.sh" "$guard/"
"$top/tests/support/take_out_read_only_step.sh" "$guard/read_only_host.sh" || true
if cmp -s "$guard/read_only_host.sh" "$top/tests/e2e/read_only_host.sh"; then
    echo "mutation-run: cannot find the read-only step of read_only_host.sh" >&2
    exit 1
fi
mkdir -p "$guard/case/ramdisk"
status=0
"$guard/sandbox.sh" "$guard/case" /bin/true >"$guard/log" 2>&1 || status=$?
if [ "$status" -ne 125 ] || [ -e "$guard/case/out/status" ]; then
    echo "mutation-run: the sandbox ran on a writable host (status $status); stopping" >&2
    cat "$guard/log" >&2
    exit 1
fi
echo "sandbox on a writable host: refused ($(tail -n 1 "$guard/log"))"

# 2. A copy of the tree, built once as it is.
rm -rf "$work"
mkdir -p "$work/src" "$work/tmp"
(cd "$top" && git ls-files -co --exclude-standard -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"
# Warnings are no errors here: a guard taken out leaves its helpers unused.
cmake -S "$work/src" --preset native -B "$work/build" -DUNSEAL_WERROR=OFF >/dev/null
cmake --build "$work/build" -j "$jobs" >/dev/null
cp -a "$work/src" "$work/pristine"
marker="$work/started"
touch "$marker"
sleep 1 # mtimes on the host are compared with the marker's

# The rooms the mutations touch; their objects are checked after every build.
rooms=(decrypt common)
# The sources of those rooms, relative to the copy's top.
room_sources() { (cd "$work/src" && for room in "${rooms[@]}"; do ls "$room"/*.cpp; done); }
# The object the build makes of such a source, in whichever target compiles it.
object_of() { find "$work/build/CMakeFiles" -path "*.dir/$1.o" | head -n 1; }

# Applies the rows of name (every row for "all") to the copy; fails if a text is not found.
mutate() {
    local row name file old new content
    for row in "${mutations[@]}"; do
        name=${row%% ~ *} row=${row#* ~ }
        file=${row%% ~ *} row=${row#* ~ }
        old=${row%% ~ *} new=${row#* ~ }
        [ "$1" = all ] || [ "$1" = "$name" ] || continue
        content=$(<"$work/src/$file")
        if [[ "$content" != *"$old"* ]]; then
            echo "mutation-run: $name: \"$old\" is not in $file" >&2
            return 1
        fi
        printf '%s\n' "${content/"$old"/"$new"}" >"$work/src/$file"
    done
}

# The objects the build made must be those of the sources as they are now: rebuilt after them,
# different from the clean build's where the source was mutated, the same where it was not.
check_rebuilt() {
    local source file object
    for file in $(room_sources); do
        source=$work/src/$file
        object=$(object_of "$file")
        if [ ! "$object" -nt "$source" ]; then
            echo "mutation-run: $object is older than $file" >&2
            return 1
        fi
        if cmp -s "$source" "$work/pristine/$file"; then
            cmp -s "$object" "$work/clean/$file.o" && continue
            echo "mutation-run: $object differs from the clean build's, yet $file is not mutated" >&2
        else
            cmp -s "$object" "$work/clean/$file.o" || continue
            echo "mutation-run: $object is the clean build's, yet $file is mutated" >&2
        fi
        return 1
    done
}

# Fresh copies of the clean sources, newer than every object, so that all of them rebuild.
restore_sources() {
    local room
    for room in "${rooms[@]}"; do
        cp "$work/pristine/$room"/* "$work/src/$room/"
    done
}

for file in $(room_sources); do
    mkdir -p "$work/clean/$(dirname "$file")"
    cp "$(object_of "$file")" "$work/clean/$file.o"
done

failed_tests() {
    sed -n '/tests FAILED:/,$ s/^[[:space:]]*[0-9]\+ - \(.*\) ([A-Za-z ]*)$/\1/p' "$1" |
        sed 's/  #.*//; s/^e2e\///'
}

survivors=0
for name in "${selected[@]}"; do
    sleep 1 # the restored sources' mtimes must be later than the last build's objects
    restore_sources
    mutate "$name"
    cmake --build "$work/build" -j "$jobs" >/dev/null
    check_rebuilt
    log="$work/$name.log"
    # With the output of the failures: the property test's names the seed of each tree it failed.
    TMPDIR="$work/tmp" ctest --test-dir "$work/build" -L e2e ${exclude:+-E "$exclude"} \
        ${only:+-R "$only"} --output-on-failure -j "$jobs" >"$log" 2>&1 || true
    failed=$(failed_tests "$log")
    count=$(printf '%s' "$failed" | grep -c . || true)
    [ "$count" -gt 0 ] || survivors=$((survivors + 1))
    echo "$name: $count failed: $(printf '%s' "$failed" | tr '\n' ' ')"
done
sleep 1
restore_sources

# Whatever changed outside the copy since the first mutated build: nothing may have.
# UNSEAL_MUTATION_IGNORE: further patterns (find -path) of what others change meanwhile.
ignored=(-not -path "$work" -not -path "$work/*")
read -r -a patterns <<<"${UNSEAL_MUTATION_IGNORE:-}" # words, never expanded as globs here
for pattern in "${patterns[@]}"; do
    ignored+=(-not -path "$pattern")
done
changed=$(find / -xdev \( -newer "$marker" -o -cnewer "$marker" \) "${ignored[@]}" -print \
    2>/dev/null || true)
echo "files changed outside $work: ${changed:-none}"
[ $survivors -eq 0 ] && [ -z "$changed" ]
