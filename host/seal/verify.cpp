// seal --verify: would unseal's final call succeed for every file it decrypts? Read-only. It
// checks each file's length and its last block's padding under the key, the flash image's
// trailer, and says what most likely went wrong when the checks fail.
#include "verify.hpp"
#include "common/cipher.hpp"
#include "common/hex.hpp"
#include "common/owned_resources.hpp"
#include "common/printable_path.hpp"
#include "host/common/another_key.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "host/tables/fingerprint.hpp"
#include "link_notes.hpp"
#include "problem_list.hpp"
#include "scan.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace sealed_file;

namespace {
// unreadable means a read failed, with errno left holding the cause for the caller's message.
enum class verdict { good, unreadable, wrong_length, bad_padding };

// A file of the tree under check, open for reading.
struct checked_file {
    owned_fd fd;
    long long size = 0;
};

// Whether the ciphertext, which ends trailer_length bytes before the end, would decrypt: whole
// blocks, and the last one's padding valid when chained from the one before (or the IV).
verdict check_ciphertext(const checked_file& file, int trailer_length, const key_and_iv& material,
                         EVP_CIPHER_CTX* ctx) {
    // The trailer is left out of the ciphertext: 4104 bytes with the trailer leave 4096, 256 whole
    // blocks, while 4100 leave 4092, which is no whole number of blocks and gives wrong_length.
    const long long length = file.size - trailer_length;
    if (length <= 0 || length % cipher_block != 0)
        return verdict::wrong_length;
    unsigned char tail[2 * cipher_block];
    // With two blocks, the last one is checked chained from the one before it; a file of a single
    // block has only that block read, and it is checked with material.iv.
    const int tail_length = length >= 2 * cipher_block ? 2 * cipher_block : cipher_block;
    if (read_all_at(file.fd.get(), static_cast<off_t>(length - tail_length), tail,
                    static_cast<size_t>(tail_length)) != 0)
        return verdict::unreadable;
    if (check_final_block(ctx, material.key, material.iv, tail, tail_length) != 0) {
        // The failed check leaves entries in OpenSSL's error queue; clearing them keeps them out
        // of the checks of later files.
        ERR_clear_error();
        return verdict::bad_padding;
    }
    return verdict::good;
}

struct verify_run;
void add(verify_run& run, const std::string& path, const std::string& reason);

// For example, 4100 bytes with the trailer give "4100 bytes: not a positive whole number of
// 16-byte blocks followed by the 8-byte trailer".
std::string length_reason(long long size, bool trailer) {
    return std::to_string(size) + " bytes: not a positive whole number of 16-byte blocks" +
           (trailer ? " followed by the 8-byte trailer" : "");
}

// Holds references to the caller's top, options and material, so it lives only within
// verify_sealed_tree. checked counts every file tried, even one that cannot be opened; bad_padding
// counts only padding failures, and print_outcome uses it to judge a wrong key.
struct verify_run {
    const std::string& top;
    const verify_options& options;
    const key_and_iv& material;
    EVP_CIPHER_CTX* ctx;
    std::vector<std::pair<std::string, std::string>> problems; // path, reason
    int checked = 0;
    int bad_padding = 0;
    int good = 0;
    std::string trailer_seen; // hex of flash.bin's trailer
};

void add(verify_run& run, const std::string& path, const std::string& reason) {
    run.problems.emplace_back(path, reason);
}

// flash.bin that does not verify as told, but would under the other trailer option.
std::string other_trailer_hint(verify_run& run, const checked_file& file) {
    // Checks again under the opposite option: a file sealed with no trailer, 4096 bytes, leaves
    // 4088 under --trailer's default and fails, but verifies with none, so the hint says to give
    // --no-trailer.
    const bool other = !run.options.trailer;
    if (check_ciphertext(file, other ? flash_trailer : 0, run.material, run.ctx) != verdict::good)
        return "";
    return other ? "; it verifies as sealed with the 8-byte trailer: leave out --no-trailer"
                 : "; it verifies as sealed with no trailer: give --no-trailer";
}

void check_trailer(verify_run& run, const checked_file& file, const std::string& path) {
    unsigned char trailer[flash_trailer];
    // Called only after a good verdict with the trailer, so the file holds at least one block plus
    // the trailer and the offset is positive.
    if (read_all_at(file.fd.get(), static_cast<off_t>(file.size - flash_trailer), trailer,
                    flash_trailer) != 0) {
        add(run, path, std::string("cannot read: ") + strerror(errno));
        return;
    }
    // Recorded even when it differs from the expected bytes; print_outcome shows it only when
    // there are no problems.
    run.trailer_seen = to_hex(trailer, flash_trailer);
    // As when sealing, the trailer is zeros unless --trailer gives it.
    if (std::memcmp(trailer, run.options.trailer_bytes, flash_trailer) != 0)
        add(run, path,
            "the trailer is " + run.trailer_seen + ", not " +
                to_hex(run.options.trailer_bytes, flash_trailer) +
                (run.options.trailer_given ? " as --trailer says"
                                           : ", the default (--trailer gives another)"));
}

void verify_file(verify_run& run, const tree_entry& entry) {
    const std::string path = run.top + "/" + entry.relative;
    const bool flash = entry.kind == entry_kind::flash_image;
    const bool trailer = flash && run.options.trailer;
    // Counted before the open, so a file that cannot be read still adds to the total that the
    // wrong-key judgment compares against.
    ++run.checked;
    checked_file file;
    // O_NOFOLLOW makes the open fail on a symbolic link instead of checking what it points to.
    file.fd.reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!file.fd || fstat(file.fd.get(), &st) != 0) {
        add(run, path, std::string("cannot read: ") + strerror(errno));
        return;
    }
    file.size = st.st_size;
    switch (check_ciphertext(file, trailer ? flash_trailer : 0, run.material, run.ctx)) {
    case verdict::good:
        ++run.good;
        if (trailer)
            check_trailer(run, file, path);
        return;
    case verdict::unreadable:
        // errno still holds the cause left by the failed read in check_ciphertext.
        add(run, path, std::string("cannot read: ") + strerror(errno));
        return;
    case verdict::wrong_length:
        // Only flash.bin can be judged under the other trailer option; for other files the reason
        // stands alone.
        add(run, path,
            length_reason(file.size, trailer) + (flash ? other_trailer_hint(run, file) : ""));
        return;
    case verdict::bad_padding:
        // Padding failures are counted separately because under another key nearly every file
        // fails this way.
        ++run.bad_padding;
        add(run, path,
            "the last block's padding is not valid under the key" +
                (flash ? other_trailer_hint(run, file) : ""));
        return;
    }
}

const char checked_text[] = "each a whole number of 16-byte blocks whose last block's padding "
                            "is valid under the key";

// Whether the device build carries the key: 0 when it does.
int compare_build(const verify_run& run, const std::string& fingerprint,
                  const std::string& build_fingerprint) {
    // The match line ends with the note that the tree was sealed for that build only when every
    // file also verified.
    const std::string top = printable_path(run.top.c_str());
    const std::string binary = printable_path(run.options.device_binary);
    if (build_fingerprint == fingerprint) {
        printf("%s: %s carries the key of these tables (SHA-256 of key and IV: %s)%s\n",
               top.c_str(), binary.c_str(), fingerprint.c_str(),
               run.problems.empty() ? ": the tree was sealed for that build" : "");
        return 0;
    }
    printf("%s: not sealed for %s: it carries another key (SHA-256 of key and IV: %s), these "
           "tables give %s\n",
           top.c_str(), binary.c_str(), build_fingerprint.c_str(), fingerprint.c_str());
    return -1;
}

void print_outcome(const verify_run& run, const std::string& fingerprint) {
    const std::string top = printable_path(run.top.c_str());
    if (run.problems.empty()) {
        printf("%s: verified %d sealed files, %s (SHA-256 of key and IV: %s)", top.c_str(),
               run.checked, checked_text, fingerprint.c_str());
        if (!run.trailer_seen.empty())
            printf("; flash.bin's trailer: %s%s", run.trailer_seen.c_str(),
                   run.options.trailer_given ? ", as --trailer says" : "");
        printf("\n");
        return;
    }
    // Under another key nearly every file fails alike: one line says it better than one per file.
    const bool wrong_key = looks_like_another_key(static_cast<size_t>(run.checked),
                                                  static_cast<size_t>(run.bad_padding));
    // The per-file list is left out only when the key looks wrong and every problem is a padding
    // failure: 100 files checked with 99 bad paddings and no other problem print just the second
    // line below, while an unreadable file among them brings the list back as well.
    if (!wrong_key || run.bad_padding != static_cast<int>(run.problems.size())) {
        problem_list list = make_problem_list(stdout, "");
        for (const auto& [path, reason] : run.problems)
            add_problem(&list, path, reason);
        close_problem_list(list, run.top);
    }
    // All files failing gives the first message; most but not all failing gives the second, which
    // accounts for the few that pass by chance.
    if (wrong_key && run.bad_padding == run.checked)
        printf("%s: none of the %d sealed files verifies under the key of these tables (SHA-256 "
               "of key and IV: %s): most likely the tree was sealed with another key\n",
               top.c_str(), run.checked, fingerprint.c_str());
    else if (wrong_key)
        printf("%s: %d of the %d sealed files do not verify under the key of these tables "
               "(SHA-256 of key and IV: %s): most likely the tree was sealed with another key, "
               "under which about 1 file in 256 ends in a valid padding by chance\n",
               top.c_str(), run.bad_padding, run.checked, fingerprint.c_str());
}
} // namespace

int verify_sealed_tree(const std::string& top, const verify_options& options,
                       const key_and_iv& material) {
    std::string fingerprint;
    if (key_fingerprint_hex(material, &fingerprint) != 0)
        return -1;
    std::string build_fingerprint;
    if (options.device_binary != nullptr &&
        read_build_fingerprint(options.device_binary, &build_fingerprint) != 0)
        return -1;
    std::vector<tree_entry> entries;
    // The tree is scanned as a staging area, under the same trailer and link options as the check,
    // so entries carry the kinds used below.
    if (scan_staging_area(top, scan_options{true, options.trailer, options.strict_links},
                          &entries) != 0)
        return -1;
    // One cipher context serves every file of the run.
    owned_cipher_context ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return report_message("out of memory");
    verify_run run{top, options, material, ctx.get(), {}, 0, 0, 0, ""};
    // Only encrypted files and flash.bin are checked; clear files, links and directories are
    // passed over.
    for (const tree_entry& entry : entries)
        if (entry.kind == entry_kind::encrypted || entry.kind == entry_kind::flash_image)
            verify_file(run, entry);
    print_outcome(run, fingerprint);
    // What unseal will report of the links matters once the files are known to decrypt.
    if (run.problems.empty())
        print_link_notes(top, entries);
    // The build is compared even when files failed, so a key mismatch is still reported; either
    // failure makes the result -1.
    const int build_matches =
        options.device_binary == nullptr ? 0 : compare_build(run, fingerprint, build_fingerprint);
    return run.problems.empty() && build_matches == 0 ? 0 : -1;
}
