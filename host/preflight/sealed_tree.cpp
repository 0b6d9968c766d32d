/*
 * Fills a sealed_tree from disk. read_tree_from_disk builds the walk model's staging area, with
 * each directory's names by name. Then every name below the RAM disk node is visited to total the
 * regular files' bytes and, when asked, to hash each file through file_sha256. file_sha256 streams
 * a file in chunks through OpenSSL's SHA-256 and stores the sum as hex. Each failure is reported
 * where it happens and ends the read with -1.
 */
#include "sealed_tree.hpp"

#include "common/hex.hpp"
#include "common/owned_resources.hpp"
#include "host/common/file_io.hpp"
#include "host/common/report.hpp"
#include "host/walk/tree_from_disk.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

int read_sealed_tree(const std::string& root, bool with_digests, sealed_tree* tree) {
    tree->staged = walk::empty_staging_area();
    if (walk::read_tree_from_disk(root, tree->staged, tree->staged.ramdisk,
                                  walk::directory_order::by_name) != 0)
        return -1;
    // names_below yields every name of a node, so a file with two names comes up twice. Keeping
    // its id in counted adds its size once, while each name still gets its own digest entry.
    std::set<int> counted;
    for (const auto& [path, id] : walk::names_below(tree->staged, tree->staged.ramdisk)) {
        const walk::node& n = tree->staged.nodes[id];
        if (n.type != walk::kind::regular)
            continue;
        if (with_digests && file_sha256(n.source, &tree->sha256[path]) != 0)
            return -1;
        if (counted.insert(id).second)
            tree->regular_bytes += static_cast<uint64_t>(n.size);
    }
    return 0;
}

int file_sha256(const std::string& path, std::string* digest) {
    owned_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return report_errno(path, "cannot open", errno);
    owned_digest_context context(EVP_MD_CTX_create());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return report_failure(path, "cannot set up SHA-256");
    static unsigned char buffer[1 << 20];
    const auto add = [&](const unsigned char* bytes, size_t length) {
        return EVP_DigestUpdate(context.get(), bytes, length) == 1
                   ? 0
                   : report_failure(path, "cannot take its SHA-256");
    };
    if (read_to_end(fd.get(), path, buffer, sizeof buffer, add) != 0)
        return -1;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), sum, &length) != 1)
        return report_failure(path, "cannot take its SHA-256");
    *digest = to_hex(sum, length);
    return 0;
}
