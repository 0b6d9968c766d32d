// The scan of a staging area before anything is written: the entries seal writes, and every
// problem unseal would refuse or mishandle.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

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

struct scan_options {
    bool sealed;  // a sealed tree (--verify): sizes are taken as they stand
    bool trailer; // flash.bin carries the 8-byte trailer
    // Every link below setup/ must lead to an encrypted regular file of the setup tree, the same
    // way on the device as here; otherwise any link is kept, whatever it leads to.
    bool strict_links;
};

// Every entry below top (flash.bin, setup/ and all of setup/ in name order, a directory before
// its contents); or -1 once every problem is reported, each on a line of its own, and their
// count after several.
[[nodiscard]] int scan_staging_area(const std::string& top, const scan_options& options,
                                    std::vector<tree_entry>* entries);
