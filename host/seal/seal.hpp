// seal: writes the sealed staging area that unseal opens on the device, and checks one.
#pragma once

#include "host/common/command_line.hpp"
#include "host/common/report.hpp"

#include "host/tables/key_and_iv.hpp"
#include "package/package.hpp"

#include <sys/types.h>

#include <ctime>

#include <string>
#include <vector>

enum class entry_kind {
    directory,
    encrypted,   // below setup/: unseal decrypts it
    clear,       // one of the four bookkeeping files directly below setup/
    link,        // a symbolic link to an encrypted file of the tree, kept as a link
    flash_image, // flash.bin, encrypted and followed by the trailer unless told otherwise
};

// One entry of a staging area, named by its path below the top ("setup/app/run").
struct tree_entry {
    std::string relative;
    entry_kind kind;
    mode_t mode;             // permission bits, kept in the sealed tree
    long long size;          // of a file, as scanned
    std::string link_target; // of a link, as written in it
    timespec mtime;          // kept in the sealed tree, unless SOURCE_DATE_EPOCH is set
};

struct scan_options {
    bool sealed;  // a sealed tree (--verify): sizes are taken as they stand
    bool trailer; // flash.bin carries the 8-byte trailer
};

// Every entry below top (flash.bin, setup/ and all of setup/ in name order, a directory before
// its contents), or -1 with the first thing unseal would refuse or mishandle, on one line.
[[nodiscard]] int scan_staging_area(const std::string& top, const scan_options& options,
                                    std::vector<tree_entry>* entries);

// The size of a file once sealed: PKCS#7 always adds 1 to 16 bytes, the trailer 8.
long long sealed_size(long long plaintext_size, bool trailer);

struct seal_options {
    bool trailer;
    unsigned char trailer_bytes[sealed_file::flash_trailer];
    bool fixed_time; // every entry's time is time (SOURCE_DATE_EPOCH), not the source's
    timespec time;
};

// The time of SOURCE_DATE_EPOCH into options, when it is set; -1 for a value that is not a
// number of seconds since the epoch.
[[nodiscard]] int take_source_date_epoch(seal_options* options);

// What the command line asks for.
struct seal_arguments {
    const char* tables = nullptr;
    bool allow_irregular = false;
    bool verify = false;
    seal_options options{true, {}, false, {}};
    bool trailer_given = false; // --trailer HEX16, whose bytes are in options
    const char* device_binary = nullptr;
    std::string source; // SRC, or the DIR of --verify
    std::string destination;
};

[[nodiscard]] parse_result parse_seal_arguments(int argc, char** argv, seal_arguments* args);

// DEST may be missing (its parent must exist) or an empty directory, and must lie outside SRC.
[[nodiscard]] int check_destination(const std::string& source, const std::string& destination,
                                    bool* exists);

// Writes the scanned entries of source, sealed, into a temporary directory, and moves the whole
// into destination at the end. On a failure, or when SIGINT, SIGTERM or SIGHUP comes (the
// handlers are the caller's), what was written is removed again and destination is as it was.
[[nodiscard]] int write_sealed_tree(const std::string& source, const std::string& destination,
                                    bool destination_exists, const std::vector<tree_entry>& entries,
                                    const key_and_iv& material, const seal_options& options);

// A progress line on standard error, shown only when it is a terminal: percent, MiB done of
// all, files, rate and time left, fitted to its width, redrawn at most ten times a second and
// cleared at the end.
struct progress {
    bool shown;
    size_t files_total;
    size_t files_done;
    long long bytes_total;
    long long bytes_done;
    double started_at;
    double drawn_at;
    size_t drawn_length;
};
void progress_begin(progress* p, const std::vector<tree_entry>& entries);
void progress_add_bytes(progress* p, long long bytes);
void progress_entry_done(progress* p, const tree_entry& entry); // counts files only
void progress_end(progress* p);

// The line on standard output after a tree is sealed: files sealed, files copied clear, bytes
// written, and the key's fingerprint.
void print_seal_summary(const std::string& destination, const std::vector<tree_entry>& entries,
                        bool trailer, const std::string& fingerprint);

// A file of the sealed tree: where it is written (in the temporary tree) and the name it is
// reported by (where it will be).
struct sealed_name {
    std::string written;
    std::string shown;
};

// Copies one file, or encrypts it (material not null) as one CBC stream from the IV, in
// fixed-size chunks, then appends trailer (not null: flash_trailer bytes). The new file gets
// mode and mtime; the source must still be the regular file of expected_size that was scanned.
[[nodiscard]] int seal_file(const std::string& from, const sealed_name& to, mode_t mode,
                            const timespec& mtime, long long expected_size,
                            const key_and_iv* material, const unsigned char* trailer, progress* p);

struct verify_options {
    bool trailer;       // flash.bin ends in the 8-byte trailer
    bool trailer_given; // and its bytes must be trailer_bytes
    unsigned char trailer_bytes[sealed_file::flash_trailer];
    const char* device_binary; // or null: the unseal build whose key is compared
};

// 0 when every file of the sealed tree at top that unseal decrypts is a positive whole number
// of blocks ending in a padding that is valid under material, and flash.bin's trailer is as
// told; one line saying exactly that. Else a line per problem (up to a limit), a count, and what
// most likely went wrong. With a device binary, also whether it carries the key of material.
[[nodiscard]] int verify_sealed_tree(const std::string& top, const verify_options& options,
                                     const key_and_iv& material);
