// The records seal's parts hand each other: the entries of a scanned tree, the names a sealed
// file is written and reported by, and what the command line asks of the write.
#pragma once

#include "package/package.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

enum class entry_kind {
    directory,
    encrypted,   // below setup/: unseal decrypts it
    clear,       // one of the four bookkeeping files directly below setup/
    link,        // a symbolic link, kept as it is
    flash_image, // flash.bin, encrypted and followed by the trailer unless told otherwise
};

// What the scan saw at a path, for the write to find there again: the same file, of the same type.
struct file_identity {
    dev_t device;
    ino_t inode;
    mode_t type; // the S_IFMT bits
};

file_identity identity_of(const struct stat& st);

// One entry of a staging area, named by its path below the top ("setup/app/run").
struct tree_entry {
    std::string relative;
    entry_kind kind;
    mode_t mode;               // permission bits, kept in the sealed tree
    long long size;            // of a file, as scanned
    std::string link_target;   // of a link, as written in it
    timespec mtime;            // kept in the sealed tree, unless SOURCE_DATE_EPOCH is set
    file_identity identity{};  // of the entry itself, a link's not its target's
    long long device_size = 0; // of a file on the device: sealed, with the trailer
};

// A file of the tree, as progress and the summary count them: not a directory, not a link.
bool is_file(const tree_entry& entry);

// A file of the sealed tree: where it is written (in the temporary tree) and the name it is
// reported by (where it will be).
struct sealed_name {
    std::string written;
    std::string shown;
};

struct seal_options {
    bool trailer;
    unsigned char trailer_bytes[sealed_file::flash_trailer];
    bool fixed_time; // every entry's time is time (SOURCE_DATE_EPOCH), not the source's
    timespec time;
};

// The time an entry gets in the sealed tree: its own, or SOURCE_DATE_EPOCH's.
const timespec& time_of(const tree_entry& entry, const seal_options& options);
