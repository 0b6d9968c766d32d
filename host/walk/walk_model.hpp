// What a run of unseal -d does to a tree (walk_tree.hpp), by the walk's rules: the lines it
// prints, which files it decrypts, each once, and under which name. One model of those rules,
// for seal's notes, the preflight's judge and the tests.
#pragma once

#include "walk_tree.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace walk {

// What the library makes of a file's ciphertext.
struct decryption {
    bool ok = false;
    std::string plaintext;
    std::string reason;  // the library's, when !ok: "bad decrypt", "wrong final block length"
    std::string problem; // set when the caller cannot tell: the prediction fails with it
};
// Decrypts the first length bytes of node (less than its size for a flash image that ends in
// the trailer).
using decryptor = std::function<decryption(int node, long long length)>;

// For a caller that knows every file decrypts (seal's own output): an empty plaintext.
decryption every_file_decrypts(int node, long long length);

struct predicted_run {
    std::vector<std::string> lines;           // standard output, in the order of the walk
    std::vector<std::string> library_reasons; // standard error: the library's reason per line
    std::map<int, std::string> decrypted;     // node: its plaintext after the run
    std::vector<std::pair<std::string, int>> decrypted_as; // path it was decrypted by, node
    // On a tree with device_unknown: lines[i] may instead be one of these, as the device's own
    // files decide; "" there or in lines stands for no line at all.
    std::map<size_t, std::vector<std::string>> or_else;
    // A file or directory a line refuses (the entry the walk met, a link itself where the link
    // is refused): its first such line. What lies below a refused directory is never reached.
    std::map<int, size_t> line_about;
    std::string problem; // why there is no prediction, when predict_run fails
};

// The run of unseal -d on t, the walk of /mnt/ramdisk/setup and then the flash image; 0, or -1
// with out->problem set (a file the decryptor cannot tell, a flash image no longer than the
// trailer).
int predict_run(const tree& t, const decryptor& decrypt, predicted_run* out);

} // namespace walk

namespace walk {

// What unseal reports of one symbolic link below setup/, whatever order the device's
// directories list their names in.
struct link_report {
    std::string path;   // below /mnt/ramdisk: "setup/lib"
    std::string text;   // the link's text
    std::string report; // the line's words: "Already walked", "Outside the setup tree", ...
    // "Already walked" and "Already decrypted" name the second name of a directory or file that
    // the walk meets: the link, or, as the directory order decides, the other name (its path
    // below /mnt/ramdisk). "" when it is the link for certain (a link to a directory above it).
    std::string other_name;
    // Another report it may give instead, as the device's own files decide ("Unable to stat
    // file:" when a link out of the package leads to nothing there); "" when certain.
    std::string or_else;
};

// Every symbolic link below /mnt/ramdisk/setup, in the order of names_below, with its report; a
// clear name that is a link to a file unseal may decrypt is left out, as unseal says nothing.
std::vector<link_report> link_reports(const tree& t);

} // namespace walk

namespace walk {

// A file that unseal leaves encrypted in some directory order: where the walk meets a link to a
// directory before the directory's own name, it walks the directory through the link, where
// the paths are longer; a path of joined_path_size characters or more there is refused ("Path
// too long") with all below it, and the directory is not walked again by its own name.
struct left_through_link {
    std::string file; // below /mnt/ramdisk: "setup/a/b/file"
    std::string link; // the link met first: "setup/l"
};

// Every such file below /mnt/ramdisk/setup, each once, with the first link (in the order of
// names_below) that leaves it encrypted.
std::vector<left_through_link> files_left_through_links(const tree& t);

} // namespace walk
