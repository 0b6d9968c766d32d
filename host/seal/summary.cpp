/*
 * Counts the entries of a scanned tree by kind and prints one line on standard output with the
 * number of files sealed and copied clear, the bytes they take in DEST in bytes and MiB, and the
 * key's fingerprint.
 */
#include "summary.hpp"

#include "common/printable_path.hpp"
#include "package/package.hpp"
#include "progress.hpp"

#include <cstdio>

void print_seal_summary(const std::string& destination, const std::vector<tree_entry>& entries,
                        bool trailer, const std::string& fingerprint) {
    int sealed = 0;
    int clear = 0;
    long long bytes = 0;
    for (const tree_entry& entry : entries) {
        // Directories and links fall in neither branch and add nothing; a clear file adds its
        // scanned size, a sealed one what sealed_size gives, which counts the trailer only for
        // flash.bin when trailer is set.
        if (entry.kind == entry_kind::clear) {
            ++clear;
            bytes += entry.size;
        } else if (entry.kind == entry_kind::encrypted || entry.kind == entry_kind::flash_image) {
            ++sealed;
            bytes += sealed_file::sealed_size(entry.size,
                                              entry.kind == entry_kind::flash_image && trailer);
        }
    }
    printf("%s: %d files sealed, %d copied clear, %lld bytes (%.1f MiB); SHA-256 of key and IV: "
           "%s\n",
           printable_path(destination.c_str()).c_str(), sealed, clear, bytes,
           static_cast<double>(bytes) / mebibyte, fingerprint.c_str());
}
