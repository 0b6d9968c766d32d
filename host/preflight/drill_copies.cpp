/*
 * Plans a sealed package's fault drills and writes their copies. plan_drills first predicts by the
 * walk rules which files unseal decrypts, then builds every drill from that list, the largest
 * sealed file of setup/ and flash.bin's size, always in one fixed order. write_drill_copies
 * streams each planned file of each drill the package can carry through copy_stream, which
 * encrypts, cuts, damages or extends it on its way into an atomic file, and writes drills.conf
 * last. The another-key drill's key is derived from the tree's digests, so writing needs only the
 * plans, the sealed tree and its directory.
 */
#include "drill_copies.hpp"

#include "run_room.hpp"

#include "common/owned_resources.hpp"
#include "host/common/atomic_file.hpp"
#include "host/common/encryption.hpp"
#include "host/common/file_io.hpp"
#include "host/common/path_text.hpp"
#include "host/common/report.hpp"
#include "host/walk/walk_model.hpp"
#include "package/package.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace {
const std::string setup_prefix = "setup/";
// One cipher block: the cuts, the damaged offset and the block counts below are all in these
// units.
constexpr uint64_t block = sealed_file::cipher_block;
// flash.bin's trailer, which another_key leaves unencrypted and other_trailer removes or adds.
constexpr uint64_t trailer_bytes = sealed_file::flash_trailer;
// Headroom in KiB that small_ramdisk adds over the package's staged bytes.
constexpr uint64_t ramdisk_spare_kib = 64;
// The bytes cut_mid_block removes: less than a whole block, unlike cut_by_a_block's cut.
constexpr uint64_t mid_block_cut = 5;

// A file the predicted run decrypts: its first path below the RAM disk and its sealed size in
// bytes.
struct sealed_file_entry {
    std::string path;
    uint64_t size;
};

// The package's files the walk rules decrypt, each once, by its first name in name order.
std::string decrypted_files(const sealed_tree& tree, bool trailer,
                            std::vector<sealed_file_entry>* files) {
    // A copy, so setting verifier affects only this prediction and not the tree the plans are made
    // from.
    walk::tree t = tree.staged;
    t.verifier = !trailer;
    walk::predicted_run run;
    // every_file_decrypts lets the device's key decrypt each file, so run.decrypted holds every
    // file the main run would decrypt; a failed prediction ends planning with its problem.
    if (walk::predict_run(t, walk::every_file_decrypts, &run) != 0)
        return run.problem;
    // Hard links share a node id, and taken keeps only the first name reached for each node, so a
    // linked file is listed and copied once.
    std::set<int> taken;
    for (const auto& [path, id] : walk::names_below(tree.staged, tree.staged.ramdisk))
        if (run.decrypted.count(id) != 0 && taken.insert(id).second)
            files->push_back({path, static_cast<uint64_t>(tree.staged.nodes[id].size)});
    return "";
}

drill_plan another_key(const std::vector<sealed_file_entry>& files, bool trailer) {
    drill_plan plan{"another_key", "", {}, 0, true, false, ""};
    for (const sealed_file_entry& file : files) {
        // With a trailer, only the bytes before flash.bin's trailer are encrypted again; the
        // trailer follows them unchanged, so the device still finds one where it expects it.
        const bool kept_trailer = trailer && file.path == "flash.bin";
        plan.copies.push_back({file.path, copy_kind::encrypted,
                               kept_trailer ? file.size - trailer_bytes : file.size, 0, false});
    }
    plan.fault = "each of the " + std::to_string(files.size()) +
                 " files unseal decrypts encrypted once more under a key of the drill's own "
                 "(AES-256-CBC)";
    // The plan is still returned: a non-empty left_out makes write_drill_copies skip it and
    // judge_drills reject a drills.conf line naming it.
    if (files.empty())
        plan.left_out = "unseal decrypts no file of the package";
    return plan;
}

// The sealed file of setup/ the cuts and the damage go into: the largest, ties by name.
const sealed_file_entry* largest_of_setup(const std::vector<sealed_file_entry>& files) {
    const sealed_file_entry* largest = nullptr;
    // rfind at position 0 tests for the prefix. A larger size replaces; on equal sizes the path
    // earlier in byte order wins, so setup/a beats setup/b when both are 4096 bytes, whatever the
    // list's order.
    for (const sealed_file_entry& file : files)
        if (file.path.rfind(setup_prefix, 0) == 0 &&
            (largest == nullptr || file.size > largest->size ||
             (file.size == largest->size && file.path < largest->path)))
            largest = &file;
    return largest;
}

// Used by both cut drills on the same file: bytes is one block for cut_by_a_block and
// mid_block_cut for cut_mid_block.
drill_plan cut(const char* name, const sealed_file_entry* file, uint64_t bytes) {
    drill_plan plan{name, "", {}, 0, true, false, ""};
    // A file exactly bytes long is kept and cut to nothing; only a shorter one leaves the drill
    // out. A 4096-byte file cut by a 16-byte block keeps 4080 bytes.
    if (file == nullptr || file->size < bytes) {
        plan.left_out =
            "no sealed regular file in setup/ of " + std::to_string(bytes) + " bytes or more";
        return plan;
    }
    plan.copies.push_back({file->path, copy_kind::cut, file->size - bytes, 0, false});
    plan.fault = terminal_text(file->path) + " less its last " + std::to_string(bytes) +
                 " bytes (" + std::to_string(file->size - bytes) + " of " +
                 std::to_string(file->size) + " left)";
    return plan;
}

// A block in the middle, never one of the last two: the last block's padding, which unseal
// checks, decrypts from those two alone.
drill_plan damaged_middle_block(const sealed_file_entry* file) {
    drill_plan plan{"damaged_middle_block", "", {}, 0, true, false, ""};
    // Whole blocks only: a partial block at the end is not counted.
    const uint64_t blocks = file == nullptr ? 0 : file->size / block;
    if (blocks < 3) {
        plan.left_out = file == nullptr ? "no sealed regular file in setup/"
                                        : terminal_text(file->path) +
                                              ", the largest sealed file of setup/, has fewer "
                                              "than 3 blocks";
        return plan;
    }
    // Always before the last two blocks: for 10 blocks, (10-2)/2 = 4, so with 16-byte blocks bytes
    // 64-79 change, well clear of blocks 8 and 9; for the smallest allowed, 3 blocks, it is block
    // 0.
    const uint64_t damaged = (blocks - 2) / 2;
    plan.copies.push_back({file->path, copy_kind::damaged, 0, damaged * block, false});
    plan.fault = terminal_text(file->path) + " with block " + std::to_string(damaged) + " of " +
                 std::to_string(blocks) + " (bytes " + std::to_string(damaged * block) + "-" +
                 std::to_string(damaged * block + block - 1) + ") changed";
    return plan;
}

drill_plan other_trailer(uint64_t flash_size, bool trailer) {
    drill_plan plan{"other_trailer", "", {}, 0, true, false, ""};
    if (!trailer) {
        plan.copies.push_back({"flash.bin", copy_kind::appended, 0, 0, false});
        plan.fault = "flash.bin with an 8-byte trailer after it, on a device that expects none";
    } else if (flash_size <= 2 * trailer_bytes) {
        // plan_drills passes 0 when the package has no flash.bin, so a missing flash.bin also
        // lands here.
        plan.left_out = "flash.bin of " + std::to_string(flash_size) +
                        " bytes holds nothing before its trailer to lose 8 bytes of";
    } else {
        plan.copies.push_back({"flash.bin", copy_kind::cut, flash_size - trailer_bytes, 0, false});
        plan.fault = "flash.bin less its 8-byte trailer, on a device that expects one";
    }
    return plan;
}

drill_plan small_ramdisk(const sealed_tree& tree) {
    // remount is false, which tells the guest and the judge that unseal's remount is expected to
    // fail.
    drill_plan plan{"small_ramdisk", "", {}, 0, false, false, ""};
    // Integer division drops a partial KiB: 10,000,000 staged bytes give 9765 + 64 = 9829 KiB.
    plan.ramdisk_kib = room_of(tree).staged_bytes / 1024 + ramdisk_spare_kib;
    plan.fault = "a RAM disk of " + std::to_string(plan.ramdisk_kib) +
                 " KiB, the package's pages and 64 KiB, whose remount to " +
                 std::to_string(staging::ramdisk_gib) + " GiB fails";
    return plan;
}

drill_plan failing_check(const std::vector<sealed_file_entry>& files) {
    drill_plan plan{"failing_check", "", {}, 0, true, true, ""};
    const auto check = std::find_if(files.begin(), files.end(),
                                    [](const auto& file) { return file.path == "setup/check"; });
    if (check == files.end()) {
        plan.left_out = "unseal decrypts no setup/check in the package";
        return plan;
    }
    // The content is copied as it is; only without_execute makes the fault, so the hand-over
    // reaches a check that cannot be executed.
    plan.copies.push_back({"setup/check", copy_kind::unchanged, 0, 0, true});
    plan.fault = "setup/check without its execute bits, for the hand-over to check && patch";
    return plan;
}
} // namespace

// Left-out drills stay in the list, so its order is the same for every package and the judge can
// pair drills.conf's names with these plans.
std::string plan_drills(const sealed_tree& tree, bool trailer, std::vector<drill_plan>* plans) {
    std::vector<sealed_file_entry> files;
    const std::string problem = decrypted_files(tree, trailer, &files);
    if (!problem.empty())
        return problem;
    const int flash = walk::entry_of(tree.staged, tree.staged.ramdisk, "flash.bin");
    // A missing flash.bin gives a size of 0.
    const uint64_t flash_size =
        flash < 0 ? 0 : static_cast<uint64_t>(tree.staged.nodes[flash].size);
    const sealed_file_entry* largest = largest_of_setup(files);
    *plans = {another_key(files, trailer),
              cut("cut_by_a_block", largest, block),
              cut("cut_mid_block", largest, mid_block_cut),
              damaged_middle_block(largest),
              other_trailer(flash_size, trailer),
              small_ramdisk(tree),
              failing_check(files)};
    return "";
}

namespace {
// Returns the raw digest bytes, not hex, so they can be copied straight into a key or an IV.
std::string digest_of(const std::string& text) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    (void)EVP_Digest(text.data(), text.size(), sum, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(sum), length);
}
} // namespace

drill_key drill_key_of(const sealed_tree& tree) {
    std::string listing;
    // The NUL keeps each path apart from its digest in the text that is hashed.
    for (const auto& [path, sha256] : tree.sha256)
        listing += path + '\0' + sha256 + '\n';
    // Two different fixed texts give the key and the IV from separate digests of one listing: the
    // key takes all 32 bytes of one SHA-256, the IV the first 16 of the other.
    const std::string key = digest_of("unseal-preflight fault drill: another key\n" + listing);
    const std::string iv = digest_of("unseal-preflight fault drill: another IV\n" + listing);
    drill_key material;
    std::memcpy(material.key, key.data(), sizeof material.key);
    std::memcpy(material.iv, iv.data(), sizeof material.iv);
    return material;
}

// A ramdisk_kib of 0 is written "-": small_ramdisk at 9829 KiB gives "small_ramdisk
// ramdisk_kib=9829 remount=no handover=no", another_key gives "another_key ramdisk_kib=-
// remount=yes handover=no".
std::string drills_conf_line(const drill_plan& plan) {
    return plan.name +
           " ramdisk_kib=" + (plan.ramdisk_kib == 0 ? "-" : std::to_string(plan.ramdisk_kib)) +
           " remount=" + (plan.remount ? "yes" : "no") +
           " handover=" + (plan.handover ? "yes" : "no");
}

namespace {
// One copy streamed from the package's file into an atomic file, the drill's change made on the
// way: each piece's bytes by their offset in the package's file.
struct copy_stream {
    const drill_copy& copy;
    const drill_key& key;
    const std::string& to;
    FILE* out;
    owned_cipher_context ctx;
    // Bytes of the source taken so far; take measures each piece against copy.length and
    // damaged_offset by it.
    uint64_t offset = 0;
    // EVP_EncryptUpdate can write up to a block more than it is given and EVP_EncryptFinal_ex up
    // to a block, so 64 KiB pieces plus two blocks always fit.
    unsigned char encrypted[(1 << 16) + 2 * block];

    int put(const unsigned char* bytes, size_t length) {
        // Zero-length writes are skipped, as the head or tail of a split piece can be empty.
        if (length != 0 && fwrite(bytes, 1, length, out) != length)
            return report_errno(to, "cannot write", errno);
        return 0;
    }

    int encrypt(const unsigned char* bytes, size_t length) {
        for (size_t at = 0; at < length; at += 1 << 16) {
            // Pieces of at most 64 KiB also keep each length within the int that EVP_EncryptUpdate
            // takes.
            const int piece = static_cast<int>(std::min<size_t>(length - at, 1 << 16));
            int produced = 0;
            if (EVP_EncryptUpdate(ctx.get(), encrypted, &produced, bytes + at, piece) != 1)
                return report_failure(to, "cannot encrypt");
            if (put(encrypted, static_cast<size_t>(produced)) != 0)
                return -1;
        }
        return 0;
    }

    int finish_encryption() {
        int produced = 0;
        if (EVP_EncryptFinal_ex(ctx.get(), encrypted, &produced) != 1)
            return report_failure(to, "cannot encrypt");
        return put(encrypted, static_cast<size_t>(produced));
    }

    // The damaged copy's piece, the changed block's bytes XORed on their way out.
    int put_damaged(const unsigned char* bytes, size_t length, uint64_t start) {
        // The overlap of this piece with the changed block. With 16-byte blocks, damaged_offset 64
        // and a piece of bytes 0-1023: from is 64 and to_end 80, so 64 bytes go out as they are,
        // 16 XORed, then 944 as they are. A block split across two reads is changed part by part,
        // each piece XORing its own share.
        const uint64_t from = std::max(start, copy.damaged_offset);
        const uint64_t to_end = std::min(start + length, copy.damaged_offset + block);
        if (from >= to_end)
            return put(bytes, length);
        // The overlap is never longer than one block, so this holds it.
        unsigned char changed[block];
        for (uint64_t at = from; at < to_end; ++at)
            changed[at - from] = bytes[at - start] ^ damage_pattern;
        const size_t head = static_cast<size_t>(from - start);
        const size_t middle = static_cast<size_t>(to_end - from);
        return put(bytes, head) != 0 || put(changed, middle) != 0
                   ? -1
                   : put(bytes + head + middle, length - head - middle);
    }

    // A piece at offset: the part before copy.length (encrypted or cut), the part after it.
    int take(const unsigned char* bytes, size_t length) {
        // start is the piece's first offset in the source; offset then moves on to the next
        // piece's.
        const uint64_t start = offset;
        offset += length;
        if (copy.kind == copy_kind::damaged)
            return put_damaged(bytes, length, start);
        if (copy.kind != copy_kind::encrypted && copy.kind != copy_kind::cut)
            return put(bytes, length);
        // The part of this piece before copy.length: all of it when the piece ends at or before
        // the boundary, none when it starts past it. With length 1000 and a 1024-byte piece
        // starting at 512, it is 488.
        const size_t before =
            start >= copy.length ? 0 : static_cast<size_t>(std::min(offset, copy.length) - start);
        // A cut copy drops every byte from copy.length on.
        if (copy.kind == copy_kind::cut)
            return put(bytes, before);
        if (encrypt(bytes, before) != 0)
            return -1;
        // The padding must come straight after the last encrypted byte and before the kept tail,
        // so the cipher is finished in the piece where the boundary falls. A source ending exactly
        // at copy.length is finished in finish() instead, and once offset is past copy.length it
        // cannot be finished twice.
        if (before < length && start + before == copy.length && finish_encryption() != 0)
            return -1;
        return put(bytes + before, length - before);
    }

    int finish() {
        const bool taken_part = copy.kind == copy_kind::encrypted || copy.kind == copy_kind::cut;
        // A source that gives fewer bytes than the planned length is reported rather than written
        // short.
        if (taken_part && offset < copy.length)
            return report_failure(to, "its source is shorter than it was when read");
        // The encrypted part reached the source's end exactly, so take never finished the cipher.
        if (copy.kind == copy_kind::encrypted && offset == copy.length)
            return finish_encryption();
        if (copy.kind == copy_kind::appended) {
            // The appended trailer is trailer_bytes of zeros.
            const unsigned char zeros[trailer_bytes] = {};
            return put(zeros, sizeof zeros);
        }
        return 0;
    }
};

int write_copy(const std::string& from, const std::string& to, const drill_copy& copy,
               const drill_key& key) {
    owned_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!in || fstat(in.get(), &status) != 0)
        return report_errno(from, "cannot open", errno);
    // Only the permission, set-id and sticky bits are kept; without_execute clears the three
    // execute bits, so a 0755 setup/check becomes 0644.
    const mode_t mode = (status.st_mode & 07777) & (copy.without_execute ? ~0111u : 07777u);
    atomic_file out;
    if (out.open(to, mode, false) != 0)
        return -1;
    // A cipher context is made for every copy, but only encrypted copies set it up and use it.
    copy_stream stream{copy, key, to, out.stream(), owned_cipher_context(EVP_CIPHER_CTX_new()),
                       0,    {}};
    if (copy.kind == copy_kind::encrypted &&
        (!stream.ctx || start_encryption(stream.ctx.get(), key.key, key.iv) != 0))
        return report_failure(to, "cannot set up AES-256-CBC");
    // One 1 MiB read buffer, static to keep it off the stack and shared by every call.
    static unsigned char buffer[1 << 20];
    const auto take = [&](const unsigned char* bytes, size_t length) {
        return stream.take(bytes, length);
    };
    // finish runs only after the source was read to its end; either failure returns before the
    // commit.
    if (read_to_end(in.get(), from, buffer, sizeof buffer, take) != 0 || stream.finish() != 0)
        return -1;
    return out.commit();
}

// The directories of path below root, made as the package's are, their modes set at the end.
int make_parents(const std::string& root, const std::string& path, std::vector<std::string>* made) {
    // Directories are made 0700 so the copies can be written into them whatever their final mode;
    // set_directory_modes sets the package's modes once all files are in. made holds this drill's
    // directories already made, so shared parents are made once, and any "." component is skipped.
    std::string below;
    const std::vector<std::string> parts = path_components(parent_directory(path));
    for (const std::string& part : parts) {
        if (part == ".")
            continue;
        // below grows one component at a time: for "setup/app/lib.so" it is "setup", then
        // "setup/app".
        below += (below.empty() ? "" : "/") + part;
        if (std::find(made->begin(), made->end(), below) != made->end())
            continue;
        if (mkdir((root + "/" + below).c_str(), 0700) != 0)
            return report_errno(root + "/" + below, "cannot make the directory", errno);
        made->push_back(below);
    }
    return 0;
}

// Deepest first, so a directory without write permission is finished after what it holds.
int set_directory_modes(const std::string& sealed, const std::string& root,
                        std::vector<std::string> made) {
    // Reverse name order puts "setup/app" before "setup", so a directory's own mode, which may
    // forbid writing, is set after its children's; made is a copy, so the caller's list keeps its
    // order.
    std::sort(made.rbegin(), made.rend());
    for (const std::string& below : made) {
        struct stat status;
        // Each mode is read from the same directory in the sealed package.
        if (stat((sealed + "/" + below).c_str(), &status) != 0)
            return report_errno(sealed + "/" + below, "cannot read its mode", errno);
        if (chmod((root + "/" + below).c_str(), status.st_mode & 07777) != 0)
            return report_errno(root + "/" + below, "cannot set the mode", errno);
    }
    return 0;
}

int check_empty_directory(const std::string& out) {
    std::vector<std::string> names;
    if (list_directory_names(out, &names) != 0)
        return -1;
    return names.empty() ? 0 : report_failure(out, "not empty");
}
} // namespace

int write_drill_copies(const std::string& sealed, const sealed_tree& tree,
                       const std::vector<drill_plan>& plans, const std::string& out) {
    // The drills' directories are made with mkdir, which fails on one that exists, and an empty
    // out also keeps older files from mixing in.
    if (check_empty_directory(out) != 0)
        return -1;
    // One key for every drill, derived from the tree alone.
    const drill_key key = drill_key_of(tree);
    std::string conf;
    for (const drill_plan& plan : plans) {
        // A left-out drill gets neither a directory nor a line in drills.conf.
        if (!plan.left_out.empty())
            continue;
        conf += drills_conf_line(plan) + "\n";
        const std::string root = out + "/" + plan.name;
        // Each drill's root is 0755; make_parents and set_directory_modes handle only the
        // directories below it.
        if (mkdir(root.c_str(), 0755) != 0)
            return report_errno(root, "cannot make the directory", errno);
        // Reset for each drill, since each has its own root.
        std::vector<std::string> made;
        for (const drill_copy& copy : plan.copies)
            if (make_parents(root, copy.path, &made) != 0 ||
                write_copy(sealed + "/" + copy.path, root + "/" + copy.path, copy, key) != 0)
                return -1;
        if (set_directory_modes(sealed, root, made) != 0)
            return -1;
    }
    // drills.conf is written last, so its lines name only drills whose copies were all written;
    // any failure before returns without writing it.
    atomic_file file;
    if (file.open(out + "/drills.conf", 0644, false) != 0)
        return -1;
    if (fputs(conf.c_str(), file.stream()) < 0)
        return report_errno(out + "/drills.conf", "cannot write", errno);
    return file.commit();
}
