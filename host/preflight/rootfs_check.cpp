/*
 * Judges whether a device's root file system can carry a run. check_rootfs reads the image into a
 * rootfs_tree. check_programs then resolves /bin/sh, and with no device build also
 * /usr/sbin/unseal, through the image's own symbolic links with rootfs_resolve, and reads each
 * program's first bytes to learn its ELF machine. The architecture starts as the request's, or is
 * taken from /bin/sh under "auto", and each later program must match it. The userland's page bytes
 * and the package's bytes pick the guest memory through rootfs_memory_mib, and the results go to
 * standard output as KEY=VALUE lines.
 */
#include "rootfs_check.hpp"

#include "device_binary.hpp"
#include "rootfs_archive.hpp"
#include "rootfs_form.hpp"
#include "rootfs_read.hpp"
#include "run_room.hpp"

#include "host/common/path_text.hpp"
#include "host/common/report.hpp"
#include "host/tables/elf_file.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace {
// As the kernel's: a chain of more links than this is a loop.
constexpr int most_links_followed = 40;
// Bytes in a MiB, for rounding rootfs_disk_mib up: a disk file of 10240 bytes shows as 1.
constexpr uint64_t mib = 1048576;

// Splits a path at its slashes and drops empty parts, so "a//b/" gives a and b, and "" gives
// nothing. Looping while at equals the size as well keeps a last part that no slash ends.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Tree paths carry no leading slash, with "" as the root; this puts one back for messages and the
// printed shell.
std::string shown(const std::string& path) {
    return "/" + path;
}

// The bytes the guest's disk file takes in the work directory: a plain archive's, or a GNU tar
// of the directory; nothing for an image handed over as it is.
uint64_t disk_bytes(const rootfs_tree& tree) {
    const std::string form = rootfs_disk_form(tree.source);
    if (tree.source != rootfs_source::directory)
        return form == "tar" || form == "cpio" ? tree.archive_bytes : 0;
    // Sizes a tar of the directory: one header for "./", each entry's header, and each regular
    // file's content padded to 512-byte blocks, plus two blocks that end the archive. A 1000-byte
    // file adds its header and 1024 bytes.
    constexpr uint64_t block = 512, record = 20 * block;
    uint64_t bytes = tar_header_bytes("./", "") + 2 * block;
    for (const rootfs_entry& e : tree.entries) {
        bytes += tar_header_bytes("./" + e.path, e.link_text);
        if (e.type == walk::kind::regular)
            bytes += (e.size + block - 1) / block * block;
    }
    // Rounds up to whole 10240-byte records: 10241 bytes become 20480.
    return (bytes + record - 1) / record * record;
}

// PATH, followed inside the image: a regular file that is an ELF program of the guest's
// architecture (unless it need not be an ELF program at all); into *arch when it is "auto", of
// that one otherwise (wanted_by says whose it is). ROLE says why the run needs it.
int check_program(const rootfs_request& request, const rootfs_tree& tree, const std::string& path,
                  const std::string& role, const std::string& wanted_by, bool must_be_elf,
                  std::string* arch, std::string* resolved) {
    const std::string& image = request.image;
    const std::string name = "its " + shown(path);
    std::string why;
    *resolved = rootfs_resolve(tree, path, &why);
    if (resolved->empty())
        return report_failure(image, name + " " + why + ": " + role);
    // The place the links led to appears in messages only when it differs from the asked path.
    const std::string leads = *resolved == path ? "" : " (" + shown(*resolved) + ")";
    // rootfs_resolve returns only a path it found an entry for, so program is not null here.
    const rootfs_entry* program = rootfs_find(tree, *resolved);
    if (program->type != walk::kind::regular)
        return report_failure(image, name + leads + " is not a regular file");
    std::string head;
    if (read_rootfs_head(image, tree, *resolved, rootfs_head_bytes, &head) != 0)
        return -1;
    elf_target target;
    const auto lookup = elf_header_target(reinterpret_cast<const unsigned char*>(head.data()),
                                          head.size(), &target);
    // The userland may start its own unseal through a script; only a program is of a machine.
    if (lookup != elf_target_lookup::read && !must_be_elf)
        return 0;
    // Order matters: with a fixed arch, a machine the guest cannot run fails as a mismatch,
    // because guest_arch_of gives "" and that differs from arch. The empty-architecture message
    // shows only under "auto".
    if (lookup != elf_target_lookup::read)
        return report_failure(image, name + leads + " is not an ELF program" +
                                         (*arch == "auto" ? "" : " (" + wanted_by + *arch + ")") +
                                         ": give the userland of the device the build is for");
    const std::string found = guest_arch_of(target);
    if (*arch != "auto" && found != *arch)
        return report_failure(image, name + leads + " is " + elf_arch_name(target) + " code, and " +
                                         wanted_by + *arch +
                                         ": give the userland and the build of one device");
    if (found.empty())
        return report_failure(image, name + leads + " is " + elf_arch_name(target) +
                                         " code, which the ARM guest cannot run: give the "
                                         "userland of the ARM device");
    *arch = found;
    return 0;
}

// /bin/sh of the device build's architecture (or of any the guest runs, which is the run's);
// with no build given, the userland's own /usr/sbin/unseal of the same.
int check_programs(const rootfs_request& request, const rootfs_tree& tree, std::string* arch,
                   std::string* shell) {
    *arch = request.arch;
    // /bin/sh is checked first so that under "auto" it decides the architecture and unseal is held
    // to it, as its wanted_by text says.
    const std::string whose = request.own_unseal ? "--arch gives " : "the device build is ";
    if (check_program(request, tree, "bin/sh", "unseal runs its commands with it", whose, true,
                      arch, shell) != 0)
        return -1;
    std::string unseal;
    // Checked only when no build was given, and it may be a script (must_be_elf false); its
    // resolved path is not used further.
    if (request.own_unseal &&
        check_program(request, tree, "usr/sbin/unseal",
                      "with no --device-binary the userland's own unseal runs", "its /bin/sh is ",
                      false, arch, &unseal) != 0)
        return -1;
    return 0;
}
} // namespace

// Walks component by component from the root, with the resolved directory so far in at. A link's
// text goes in front of what is left, so links in the middle and at the end are followed alike.
// For bin/sh with bin linking to usr/bin, the walk goes usr, bin, sh and ends at usr/bin/sh.
std::string rootfs_resolve(const rootfs_tree& tree, const std::string& path, std::string* why) {
    std::string ignored;
    // Lets callers pass a null why.
    std::string& reason = why != nullptr ? *why : ignored;
    std::deque<std::string> left = components(path);
    std::string at; // "" is the root
    int followed = 0;
    while (!left.empty()) {
        const std::string part = left.front();
        left.pop_front();
        if (part == ".")
            continue;
        // At the root ".." stays there, so "../etc" from the root is "etc".
        if (part == "..") {
            const size_t slash = at.rfind('/');
            at = slash == std::string::npos ? "" : at.substr(0, slash);
            continue;
        }
        const std::string next = at.empty() ? part : at + "/" + part;
        const rootfs_entry* e = rootfs_find(tree, next);
        if (e == nullptr) {
            // Only a failure at the asked path itself reads "is missing"; one reached through
            // links names where the walk went.
            reason = next == path ? "is missing" : "leads to " + shown(next) + ", which is missing";
            return "";
        }
        if (e->type == walk::kind::symlink) {
            // Counts every link across the whole walk, so the 41st link followed fails, loop or
            // not.
            if (++followed > most_links_followed) {
                reason = "is a loop of symbolic links";
                return "";
            }
            std::deque<std::string> text = components(e->link_text);
            left.insert(left.begin(), text.begin(), text.end());
            // A relative text goes on from the link's own directory, because at has not yet taken
            // the link's name; an absolute text starts again at the root.
            if (!e->link_text.empty() && e->link_text[0] == '/')
                at = "";
            continue;
        }
        // A file or device may only be the last component.
        if (e->type != walk::kind::directory && !left.empty()) {
            reason = "leads through " + shown(next) + ", which is not a directory";
            return "";
        }
        at = next;
    }
    // The root comes back as "", which is also the failure value, so a reason is set for callers
    // that test for "".
    if (at.empty())
        reason = "leads to the root directory";
    return at;
}

// Picks the given --memory, or else the larger of the package's default and what the userland and
// package need. The result must cover the need and stay within most_guest_memory_mib; otherwise 0
// comes back with *why set.
uint64_t rootfs_memory_mib(uint64_t page_bytes, uint64_t package_bytes, uint64_t given_mib,
                           std::string* why) {
    why->clear();
    const uint64_t needed = memory_needed_mib(page_bytes + package_bytes);
    const uint64_t chosen =
        given_mib != 0 ? given_mib : std::max(default_memory_mib(package_bytes), needed);
    if (needed <= chosen && chosen <= most_guest_memory_mib)
        return chosen;
    const std::string figures = "the userland (" + std::to_string(page_bytes) +
                                " bytes in whole pages of the guest's tmpfs) and the package (" +
                                std::to_string(package_bytes) + " bytes) need " +
                                std::to_string(needed) + " MiB of the guest's memory";
    // When the need alone passes the ceiling, no --memory can help, so the ceiling is named;
    // otherwise the given figure was too small and the needed one is offered.
    if (needed > most_guest_memory_mib)
        *why = figures + ", more than --memory gives at most (" +
               std::to_string(most_guest_memory_mib) + " MiB)";
    else
        *why = figures + ", more than the " + std::to_string(given_mib) +
               " MiB given: give --memory " + std::to_string(needed) + " or more";
    return 0;
}

int check_rootfs(const rootfs_request& request) {
    rootfs_tree tree;
    std::string arch, shell, why;
    // Failures are reported where they are found; here they only become exit status 1.
    if (read_rootfs(request.image, &tree) != 0 || check_programs(request, tree, &arch, &shell) != 0)
        return 1;
    const uint64_t pages = rootfs_page_bytes(tree);
    const uint64_t memory =
        rootfs_memory_mib(pages, request.package_bytes, request.memory_mib, &why);
    if (memory == 0) {
        (void)report_failure(request.image, why);
        return 1;
    }
    printf("rootfs_form=%s\n", rootfs_disk_form(tree.source));
    printf("rootfs_source=%s\n", rootfs_source_word(tree.source));
    struct figure {
        const char* key;
        uint64_t value;
    };
    // rootfs_disk_mib is 0 for a squashfs or ext image, which disk_bytes counts as taking no room.
    const figure figures[] = {{"rootfs_entries", tree.entries.size()},
                              {"rootfs_bytes", rootfs_file_bytes(tree)},
                              {"rootfs_page_bytes", pages},
                              {"rootfs_disk_mib", (disk_bytes(tree) + mib - 1) / mib},
                              {"memory_mib", memory}};
    for (const auto& [key, value] : figures)
        printf("%s=%llu\n", key, static_cast<unsigned long long>(value));
    printf("rootfs_arch=%s\n", arch.c_str());
    printf("rootfs_shell=%s\n", terminal_text(shown(shell)).c_str());
    printf("rootfs=%s\n", terminal_text(request.image).c_str());
    return 0;
}

// Finds only the form from the first bytes, without reading the tree or checking programs; an
// uncompressed form prints an empty decompressor.
int print_rootfs_form(const std::string& image) {
    rootfs_source source;
    if (find_rootfs_source(image, &source) != 0)
        return 1;
    const char* decompressor = rootfs_decompressor(source);
    printf("rootfs_form=%s\n", rootfs_disk_form(source));
    printf("rootfs_source=%s\n", rootfs_source_word(source));
    printf("rootfs_decompressor=%s\n", decompressor != nullptr ? decompressor : "");
    return 0;
}
