#!/bin/bash
# Removes each of unseal's guards against hostile packages in turn, and then all of them at
# once, from a copy of the tree, and runs the end-to-end suite on each such unseal: every
# removal must fail the suite, and no file outside the sandbox may change. The host rows do the
# same to the host tools' code (the walk model, the tables library, host/common, seal's scan and
# write, the preflight's judge), each running the host tools' tests (ctest label host).
#   scripts/mutation-run.sh [--host | --device] [NAME...]
# Every mutation, then "all" (every device row at once), when nothing is named; --host the host
# rows alone, --device the device rows and "all". A NAME is a pattern: 'walk_*' is every row of
# the walk model. Needs root for the device rows. Not run by CI: each mutation rebuilds the tree
# and runs its tests.
# The device rows run the sandboxed tests alone (ctest label e2e): the unit tests would call the
# mutated device code on the host itself, so before a device row the sandbox must be seen to
# refuse a writable host. The host rows run the host tools' own tests on the host, as CI does.
# Prints one line per mutation, "NAME: N failed: TEST..." (the log of each, with the output of
# the failed tests, in $work/NAME.log), then the files that changed outside the copy ("none" is
# the result to expect). Exit status 1 when a mutation passed its tests or a file outside
# changed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work="${UNSEAL_MUTATION_DIR:-/var/tmp/unseal-mutation}"
# UNSEAL_MUTATION_JOBS: the cores to build and test on (all of them by default).
jobs="${UNSEAL_MUTATION_JOBS:-$(nproc)}"
# UNSEAL_MUTATION_EXCLUDE: a ctest -E pattern of tests to leave out, to go faster.
exclude="${UNSEAL_MUTATION_EXCLUDE:-}"
# UNSEAL_MUTATION_TESTS: a ctest -R pattern, the only tests to run (e.g. random_packages, the
# property test alone: does it catch each mutation by itself?).
only="${UNSEAL_MUTATION_TESTS:-}"

# "NAME ~ FILE ~ TEXT AS IT STANDS ~ TEXT WITHOUT THE GUARD"; rows may share a name. The text must
# occur once in the file; $'...' rows hold texts of more than one line. A row's FILE says what
# it runs: decrypt/ and common/ are unseal's (label e2e), host/ the host tools' (label host).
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

    # The walk model: seal's notes, the preflight's prediction and the property test's oracle.
    "walk_inside_setup ~ host/walk/walk_model.cpp ~ resolved.rfind(setup_path + \"/\", 0) == 0; ~ resolved.rfind(setup_path, 0) == 0;"
    "walk_link_reports_inside_setup ~ host/walk/walk_model.cpp ~ resolved.rfind(setup_path + \"/\", 0) != 0) ~ resolved.rfind(setup_path, 0) != 0)"
    "walk_link_limit_41 ~ host/walk/walk_model.cpp ~ links_followed_at_most = 40; ~ links_followed_at_most = 41;"
    "walk_link_limit_39 ~ host/walk/walk_model.cpp ~ links_followed_at_most = 40; ~ links_followed_at_most = 39;"
    "walk_clear_names ~ host/walk/walk_model.cpp ~     if (staging::is_excluded(path.c_str())) { ~     if (false) {"
    "walk_link_reports_clear_names ~ host/walk/walk_model.cpp ~ } else if (staging::is_excluded(path.c_str())) { ~ } else if (false) {"
    "walk_clear_files_by_identity ~ host/walk/walk_model.cpp ~ clear_files_.insert(id); ~ (void)id;"
    "walk_link_to_a_clear_file ~ host/walk/walk_model.cpp ~ if (is_link && clear_files_.count(target.node) != 0) { ~ if (false) {"
    $'walk_path_limit ~ host/walk/walk_model.cpp ~ if (path.size() >= staging::joined_path_size) {\n                refuse ~ if (path.size() > staging::joined_path_size) {\n                refuse'
    $'walk_link_reports_path_limit ~ host/walk/walk_model.cpp ~ if (path.size() >= staging::joined_path_size) {\n            r.report ~ if (path.size() > staging::joined_path_size) {\n            r.report'
    "walk_no_directory_twice ~ host/walk/walk_model.cpp ~ if (!walked_.insert(target.node).second) ~ if (false)"
    "walk_no_file_twice ~ host/walk/walk_model.cpp ~ if (out_.decrypted.count(file.node) != 0) { ~ if (false) {"
    "walk_file_too_large ~ host/walk/walk_model.cpp ~ if (n.size > sealed_file::largest_file) { ~ if (n.size >= sealed_file::largest_file) {"
    "walk_empty_file ~ host/walk/walk_model.cpp ~ if (n.size == 0) { ~ if (false) {"
    "walk_flash_link_not_followed ~ host/walk/walk_model.cpp ~ if (is_flash && entry.error.empty() ~ if (false && entry.error.empty()"
    "walk_trailer_rule ~ host/walk/walk_model.cpp ~ const bool trailer_rule = is_flash && !t_.verifier; ~ const bool trailer_rule = false;"
    "walk_hard_links_from_disk ~ host/walk/tree_from_disk.cpp ~ if (known != seen.end() && !S_ISDIR(st.st_mode)) { ~ if (false) {"
    # The tables library.
    "tables_fingerprint_digest ~ host/tables/fingerprint.cpp ~ EVP_sha256() ~ EVP_sha3_256()"
    "tables_fingerprint_bytes ~ host/tables/fingerprint.cpp ~ EVP_Digest(&material, sizeof material, ~ EVP_Digest(&material, sizeof material.key,"
    "tables_value_range ~ host/tables/tables_file.cpp ~ if (errno != 0 || value > 255) ~ if (errno != 0 || value > 256)"
    "tables_row_given_twice ~ host/tables/tables_file.cpp ~ if (seen_on != 0) ~ if (false)"
    "tables_line_too_long ~ host/tables/tables_file.cpp ~ if (std::strchr(text, '\\n') == nullptr && !feof(file.get())) ~ if (false)"
    "tables_position_given_twice ~ host/tables/irregularities.cpp ~ else if (p < t.text_length && on.size() > 1) ~ else if (p < t.text_length && on.size() > 2)"
    "tables_position_beyond_the_text ~ host/tables/irregularities.cpp ~ if (p >= t.text_length && !on.empty()) ~ if (false)"
    "tables_empty_never_used ~ host/tables/irregularities.cpp ~ (!allow_irregular || gives_no_position(tables)) ~ !allow_irregular"
    "tables_elf_note_owner ~ host/tables/elf_file.cpp ~ std::memcmp(&notes[name_at], owner, owner_size) == 0) { ~ true) {"
    "tables_elf_not_a_regular_file ~ host/tables/elf_file.cpp ~ if (!S_ISREG(st.st_mode)) ~ if (false)"
    # host/common: files written whole, standard output, command lines.
    "host_common_file_sync ~ host/common/atomic_file.cpp ~ if (!written || fsync(fileno(stream_)) != 0) { ~ if (!written) {"
    "host_common_directory_sync ~ host/common/atomic_file.cpp ~ return fd && fsync(fd.get()) == 0 ? 0 : -1; ~ return fd ? 0 : -1;"
    "host_common_standard_output_close ~ host/common/standard_output.cpp ~ if (fclose(stdout) != 0 && errno != EBADF) ~ if (false)"
    "host_common_standard_output_flush ~ host/common/standard_output.cpp ~ if (fflush(stdout) != 0 || ferror(stdout) != 0) ~ if (false)"
    "host_common_option_needs_a_value ~ host/common/command_line.cpp ~ if (id == ':' && entry != nullptr) ~ if (false)"
    # seal's scan and write, and its list of problems.
    "seal_scan_path_limit ~ host/seal/scan.cpp ~ if (on_device(relative).size() >= staging::joined_path_size) ~ if (false)"
    "seal_scan_size_limit ~ host/seal/scan.cpp ~ if (size > sealed_file::largest_file) ~ if (false)"
    "seal_scan_clear_files_regular ~ host/seal/scan.cpp ~ if (excluded && !S_ISREG(st.st_mode)) ~ if (false)"
    "seal_scan_absolute_links ~ host/seal/scan.cpp ~ if (text.empty() || text[0] == '/') ~ if (false)"
    "seal_write_inside_source ~ host/seal/write.cpp ~ if (lies_within(resolved, resolved_source)) ~ if (false)"
    "seal_write_destination_not_empty ~ host/seal/write.cpp ~ if (*exists && !is_empty_directory(destination)) ~ if (false)"
    "seal_problems_shown ~ host/seal/problem_list.cpp ~ if (++list->count <= list->shown_at_most) ~ if (++list->count < list->shown_at_most)"
    "seal_problems_shown_21 ~ host/seal/problem_list.cpp ~ if (++list->count <= list->shown_at_most) ~ if (++list->count <= list->shown_at_most + 1)"
    "seal_problems_counted ~ host/seal/problem_list.cpp ~ if (list.count > list.shown_at_most) ~ if (list.count >= list.shown_at_most)"
    "seal_problems_counted_from_22 ~ host/seal/problem_list.cpp ~ if (list.count > list.shown_at_most) ~ if (list.count > list.shown_at_most + 1)"
    # The preflight's judge: never a PASS for what the device would leave wrong.
    "judge_exit_status ~ host/preflight/judge.cpp ~ else if (status != options.expected_status) ~ else if (false)"
    "judge_remount ~ host/preflight/judge.cpp ~ else if (after != staging::ramdisk_kib) ~ else if (false)"
    "judge_still_encrypted ~ host/preflight/judge.cpp ~ if (after->sha256 == sealed_sha256) { ~ if (false) {"
    "judge_clear_file_changed ~ host/preflight/judge.cpp ~ if (after->sha256 != sealed_sha256) ~ if (false)"
    "judge_shrink ~ host/preflight/judge.cpp ~ after < size && size - after >= least && size - after <= most; ~ true;"
    $'judge_shrink_by_a_whole_block ~ host/preflight/judge.cpp ~ most = trailer ? 24 : 16;\n    return after ~ most = trailer ? 24 : 15;\n    return after'
    "judge_exit_status_1 ~ host/preflight/judge.cpp ~ else if (status != options.expected_status) ~ else if (status > options.expected_status + 1)"
    "judge_files_the_rules_leave ~ host/preflight/judge.cpp ~ return file_problem(path, \"left as it was: \" + rule_text(rule->second)); ~ return;"
    "judge_entry_types ~ host/preflight/judge.cpp ~ if (after->type != entry.type) ~ if (false)"
    "judge_link_texts ~ host/preflight/judge.cpp ~ after->link_text != entry.link_text) ~ false)"
    $'judge_entries_that_vanished ~ host/preflight/judge.cpp ~ if (after == nullptr)\n            return file_problem(path, kind_text ~ if (false)\n            return file_problem(path, kind_text'
    "judge_beside_the_package ~ host/preflight/judge.cpp ~ if (!in_package(path)) { ~ if (false) {"
    $'judge_check_beside_the_package ~ host/preflight/judge_main.cpp ~ if (others.empty())\n        return 0; ~ if (true)\n        return 0;'
    "judge_check_ramdisk_pages ~ host/preflight/judge_main.cpp ~ if (room.staged_bytes > staging::ramdisk_bytes) { ~ if (false) {"
    "judge_staging_said ~ host/preflight/judge.cpp ~ const std::string cause = said.empty() ? std::string() : \": \" + said; ~ const std::string cause;"
    $'judge_no_key_hint_for_a_stopped_run ~ host/preflight/judge.cpp ~ if (number_field(guest.run, "hung", &hung) && hung != 0)\n            return; // ~ if (false)\n            return; //'
    "judge_verbose_listing ~ host/preflight/preflight_report.cpp ~ if (!verbose) { ~ if (false) {"
    "judge_notes_capped ~ host/preflight/preflight_report.cpp ~ context.verbose ? result.notes.size() : most_shown ~ result.notes.size()"
    "judge_line_about_a_file ~ host/preflight/judge.cpp ~ return run.lines[line->second]; ~ return \"\";"
    # The fault drill, the JUnit report, the device's own userland.
    "drill_too_many_chance_passes ~ host/preflight/drill_judging.cpp ~ !looks_like_another_key(passes.faulted, passes.faulted - passed)) { ~ false) {"
    "drill_chance_pass_by_a_padding ~ host/preflight/drill_judging.cpp ~ shrunk_by_a_padding(static_cast<uint64_t>(copy.staged.nodes[id].size), file.size, ~ file.size != 0 || shrunk_by_a_padding(static_cast<uint64_t>(copy.staged.nodes[id].size), file.size,"
    "drill_unended ~ host/preflight/drill_judging.cpp ~ if (!section->ended) ~ if (false)"
    "drill_suite_unsafe_fails ~ host/preflight/drill_suite.cpp ~ if (!outcome.safe) { ~ if (false) {"
    "junit_file_failures ~ host/preflight/run_suite.cpp ~ one.failure = failure_of(sorted.of_file, path); ~ one.failure = \"\";"
    "rootfs_shell_machine ~ host/preflight/rootfs_check.cpp ~ if (*arch != \"auto\" && found != *arch) ~ if (false)"
    "rootfs_not_a_regular_file ~ host/preflight/rootfs_check.cpp ~ if (program->type != walk::kind::regular) ~ if (false)"
    "preparation_hung_stop ~ host/preflight/preparation_report.cpp ~ if (field(fields, \"hung\") == \"1\") ~ if (false)"
    "host_common_another_key_rule ~ host/common/another_key.cpp ~ return (sealed_files - failed) * 32 <= 32 + sealed_files; ~ return sealed_files == failed;"
    "seal_verify_default_trailer ~ host/seal/verify.cpp ~ if (std::memcmp(trailer, run.options.trailer_bytes, flash_trailer) != 0) ~ if (run.options.trailer_given && std::memcmp(trailer, run.options.trailer_bytes, flash_trailer) != 0)"
    "walk_tmpfs_pages ~ host/walk/tmpfs_pages.cpp ~ bytes += whole_pages(static_cast<uint64_t>(n.size)); ~ bytes += static_cast<uint64_t>(n.size);"
)

# The tests a row runs, by where its file's code runs.
is_host_row() { [[ $1 == host/* ]]; }
row_file() {
    local row=${1#* ~ }
    printf '%s' "${row%% ~ *}"
}

names=()
host_names=()
for row in "${mutations[@]}"; do
    name=${row%% ~ *}
    [[ " ${names[*]} " == *" $name "* ]] || names+=("$name")
    if is_host_row "$(row_file "$row")" && [[ " ${host_names[*]} " != *" $name "* ]]; then
        host_names+=("$name")
    fi
done
is_host_name() { [[ " ${host_names[*]} " == *" $1 "* ]]; }
device_names=()
for name in "${names[@]}"; do
    is_host_name "$name" || device_names+=("$name")
done

# The mutations chosen: by switch, or every name that matches a pattern given.
case "${1:-}" in
--host) selected=("${host_names[@]}") && shift ;;
--device) selected=("${device_names[@]}" all) && shift ;;
*) selected=() ;;
esac
if [ $# -gt 0 ]; then
    [ ${#selected[@]} -eq 0 ] || { echo "mutation-run: names or a switch, not both" >&2; exit 1; }
    for pattern in "$@"; do
        matched=0
        for name in "${names[@]}" all; do
            # shellcheck disable=SC2053 # the pattern is one
            [[ $name == $pattern ]] || continue
            selected+=("$name")
            matched=1
        done
        [ $matched -eq 1 ] || { echo "mutation-run: no mutation named $pattern" >&2; exit 1; }
    done
fi
[ ${#selected[@]} -gt 0 ] || selected=("${names[@]}" all)
device_rows=0
for name in "${selected[@]}"; do
    is_host_name "$name" || device_rows=1
done

if [ $device_rows -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
    echo "mutation-run: needs root (the end-to-end suite's namespaces)" >&2
    exit 1
fi
[ "$(id -u)" -ne 0 ] || "$top/scripts/install-deps.sh"

# 1. The sandbox with its read-only step taken out must refuse to run unseal at all: the device
# rows' mutated unseal runs nowhere else.
guard=$(mktemp -d)
trap 'rm -rf "$guard"' EXIT
if [ $device_rows -eq 1 ]; then
    # Laid out as in the tree: the sandbox reads the device's facts from the guest's files.
    mkdir -p "$guard/tests/e2e" "$guard/host/preflight/guest"
    cp "$top/tests/e2e/sandbox.sh" "$top/tests/e2e/read_only_host.sh" "$guard/tests/e2e/"
    cp "$top/host/preflight/guest/device-facts.sh" "$guard/host/preflight/guest/"
    "$top/tests/support/take_out_read_only_step.sh" "$guard/tests/e2e/read_only_host.sh" || true
    if cmp -s "$guard/tests/e2e/read_only_host.sh" "$top/tests/e2e/read_only_host.sh"; then
        echo "mutation-run: cannot find the read-only step of read_only_host.sh" >&2
        exit 1
    fi
    mkdir -p "$guard/case/ramdisk"
    status=0
    "$guard/tests/e2e/sandbox.sh" "$guard/case" /bin/true >"$guard/log" 2>&1 || status=$?
    if [ "$status" -ne 125 ] || [ -e "$guard/case/out/status" ]; then
        echo "mutation-run: the sandbox ran on a writable host (status $status); stopping" >&2
        cat "$guard/log" >&2
        exit 1
    fi
    echo "sandbox on a writable host: refused ($(tail -n 1 "$guard/log"))"
fi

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

# The rooms the mutations touch, every row's folder; their objects are checked after every build.
rooms=()
for row in "${mutations[@]}"; do
    room=$(dirname "$(row_file "$row")")
    [[ " ${rooms[*]} " == *" $room "* ]] || rooms+=("$room")
done
# The sources of those rooms, relative to the copy's top.
room_sources() { (cd "$work/src" && for room in "${rooms[@]}"; do ls "$room"/*.cpp; done); }
# The object the build makes of such a source, in whichever target compiles it.
object_of() { find "$work/build/CMakeFiles" -path "*.dir/$1.o" | head -n 1; }

# Applies the rows of name (every device row for "all") to the copy; fails if a text is not
# found, or found more than once.
mutate() {
    local row name file old new content rest
    for row in "${mutations[@]}"; do
        name=${row%% ~ *} row=${row#* ~ }
        file=${row%% ~ *} row=${row#* ~ }
        old=${row%% ~ *} new=${row#* ~ }
        if [ "$1" = all ]; then
            ! is_host_row "$file" || continue
        elif [ "$1" != "$name" ]; then
            continue
        fi
        content=$(<"$work/src/$file")
        if [[ "$content" != *"$old"* ]]; then
            echo "mutation-run: $name: \"$old\" is not in $file" >&2
            return 1
        fi
        rest=${content#*"$old"}
        if [[ "$rest" == *"$old"* ]]; then
            echo "mutation-run: $name: \"$old\" is in $file more than once" >&2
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

# Fresh copies of the clean sources that a mutation changed, newer than their objects, so that
# those rebuild; the others' objects stay, and check_rebuilt compares them with the clean build's.
restore_sources() {
    local room file
    for room in "${rooms[@]}"; do
        for file in "$work/pristine/$room"/*; do
            [ -f "$file" ] || continue
            cmp -s "$file" "$work/src/$room/${file##*/}" || cp "$file" "$work/src/$room/"
        done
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
    label=e2e
    [ "$name" = all ] || ! is_host_name "$name" || label=host
    # With the output of the failures: the property test's names the seed of each tree it failed.
    TMPDIR="$work/tmp" ctest --test-dir "$work/build" -L "$label" ${exclude:+-E "$exclude"} \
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
