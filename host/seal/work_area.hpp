// The temporary directory a sealed tree is written into, and its finishing and move into place
// at the end.
#pragma once

#include "common/owned_resources.hpp"
#include "seal_types.hpp"

#include <ctime>
#include <string>
#include <vector>

// Where the tree is written until it is whole: a hidden sibling of a missing DEST, renamed to
// DEST at the end; or, in an empty DEST, a hidden directory whose entries are renamed up into
// it, so that DEST stays the directory the user made (with its owner, and a mount on it).
struct work_area {
    std::string destination;
    std::string path;
    bool inside;    // in an existing, empty DEST
    owned_fd owner; // the marker, locked while the run lasts
};

// A work area is named by the place it is made in and a mkdtemp suffix: "DIR/.NAME.seal-XXXXXX"
// beside a missing DIR/NAME, "DEST/.seal-XXXXXX" inside an empty DEST. The directory it is made
// in, and the name without the suffix.
struct work_area_place {
    std::string directory;
    std::string prefix;
};
work_area_place work_area_place_of(const std::string& destination, bool destination_exists);
constexpr size_t work_area_suffix = 6;

// The marker in a work area says whose it is: a run of seal, which holds a lock on it until it
// ends, however it ends. A later run takes a work area whose marker it can lock for one left by
// a run that did not finish.
constexpr char work_area_marker[] = ".seal-owner";
constexpr char work_area_marker_text[] = "the work area of a run of seal\n";

[[nodiscard]] int make_work_area(const std::string& destination, bool destination_exists,
                                 work_area* area);

// Where an entry is written, and the name it is reported by.
sealed_name name_of(const work_area& area, const tree_entry& entry);

// Undoes what was written: entries [0, written) in reverse, then the work area itself.
void remove_written(const work_area& area, const std::vector<tree_entry>& entries, size_t written);

// Deepest first, once every entry is written: each directory synced, then given its mode and its
// time. 0, or -1 once reported.
[[nodiscard]] int finish_directories(const work_area& area, const std::vector<tree_entry>& entries,
                                     const seal_options& options);

// After a failure past finish_directories: every directory owner-writable again, for removal.
void reopen_directories(const work_area& area, const std::vector<tree_entry>& entries);

// The last step: the finished tree takes DEST's place in one rename (DEST getting top_time), or
// in one per top entry; on a failure it is moved back, whole, into the work area.
[[nodiscard]] int move_into_place(const work_area& area, const std::vector<tree_entry>& entries,
                                  const timespec& top_time);

// After the move into an existing DEST: the times the move changed (DEST's, and those of the top
// directories) set again. 0, or -1 once reported.
[[nodiscard]] int set_times_after_move(const work_area& area,
                                       const std::vector<tree_entry>& entries,
                                       const seal_options& options, const timespec& top_time);
