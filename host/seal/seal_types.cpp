// What the records of seal_types.hpp say of themselves.
#include "seal_types.hpp"

// Only the S_IFMT bits of the mode are kept, so a change of permission bits alone still counts as
// the same file.
file_identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

bool is_file(const tree_entry& entry) {
    return entry.kind != entry_kind::directory && entry.kind != entry_kind::link;
}

// Returns a reference into options or into entry, so it stays valid only as long as both do.
const timespec& time_of(const tree_entry& entry, const seal_options& options) {
    return options.fixed_time ? options.time : entry.mtime;
}
