/*
 * Converts generated trees to the walk model's form, node for node with the same ids, so entries
 * and ids carry back and forth unchanged. take_directory_order lets the model reorder a converted
 * copy and writes the order back. expected_outcome runs the model's prediction with a decryptor
 * over the nodes' bytes.
 */
#include "walk_oracle.hpp"

#include "tests/support/raw_cipher.hpp"

#include <stdexcept>

namespace property {

walk::tree walk_tree_of(const tree& t) {
    walk::tree w;
    for (const node& n : t.nodes) {
        walk::node m;
        m.type = n.type;
        m.parent = n.parent;
        m.entries = n.entries;
        if (n.type == kind::symlink)
            m.link_text = n.bytes;
        else if (n.type == kind::regular)
            m.size = n.holes > 0 ? n.holes : static_cast<long long>(n.bytes.size());
        w.nodes.push_back(m);
    }
    w.ramdisk = staging_root;
    w.placed = {{t.outside_dir, outside_root}};
    w.verifier = t.verifier;
    return w;
}

std::string take_directory_order(tree& t, const std::string& order) {
    walk::tree w = walk_tree_of(t);
    const std::string problem = walk::take_directory_order(w, order);
    // On a mismatch t stays as it was, since only the copy w was changed.
    if (!problem.empty())
        return problem;
    for (size_t i = 0; i < t.nodes.size(); ++i)
        t.nodes[i].entries = w.nodes[i].entries;
    return "";
}

walk::predicted_run expected_outcome(const tree& t) {
    // The model asks for a node's first length bytes decrypted; a hole-only file is answered with
    // a problem instead.
    const walk::decryptor build_key = [&t](int id, long long length) {
        walk::decryption d;
        const node& n = t.nodes[id];
        if (n.holes > 0) {
            d.problem = "the oracle decrypts no hole of 2 GiB or less";
            return d;
        }
        const test_support::raw_unsealed result =
            test_support::raw_unseal(n.bytes.substr(0, static_cast<size_t>(length)));
        d.ok = result.ok;
        d.plaintext = result.plaintext;
        d.reason = result.reason;
        return d;
    };
    walk::predicted_run expected;
    // A nonzero return means the rules reach no outcome; the model's problem text becomes the
    // exception's message.
    if (walk::predict_run(walk_tree_of(t), build_key, &expected) != 0)
        throw std::logic_error(expected.problem);
    return expected;
}

} // namespace property
