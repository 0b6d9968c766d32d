/*
 * Runs the walk rules on a copy of the sealed tree whose directories are reordered to the guest's
 * listing, so the prediction follows the order in which the guest's walk met each directory's
 * entries. A listing that is missing or cannot be taken is returned as the problem, but the run is
 * still predicted in the by-name order. When the rules give no run, the result is reset and every
 * regular file counts as decrypted.
 */
#include "walk_prediction.hpp"

namespace {
// The guest's listing, "./setup\0./setup/app\0...", as the model takes it: "setup\0...".
std::string listing_below_ramdisk(const std::string& order) {
    // Example: "./setup\0./setup/app\0" becomes "setup\0setup/app\0". The "." of the RAM disk
    // itself is dropped, and a last path without its NUL is still taken.
    std::string listing;
    size_t start = 0;
    while (start < order.size()) {
        size_t end = order.find('\0', start);
        if (end == std::string::npos)
            end = order.size();
        std::string path = order.substr(start, end - start);
        start = end + 1;
        if (path == ".")
            continue;
        if (path.compare(0, 2, "./") == 0)
            path.erase(0, 2);
        listing += path;
        listing += '\0';
    }
    return listing;
}
} // namespace

std::string predict_from_walk_rules(const sealed_tree& tree, const guest_report& guest,
                                    bool trailer, walk::predicted_run* run) {
    return predict_from_walk_rules(tree, guest, trailer, walk::every_file_decrypts, run);
}

std::string predict_from_walk_rules(const sealed_tree& tree, const guest_report& guest,
                                    bool trailer, const walk::decryptor& decrypt,
                                    walk::predicted_run* run) {
    // A copy, put in the guest's order: the judge goes through the sealed tree by name.
    walk::tree t = tree.staged;
    t.verifier = !trailer;
    t.device_unknown = true;
    std::string order_problem;
    const auto order = guest.streams.find("order");
    if (order == guest.streams.end())
        order_problem = "the guest gave no listing of the tree";
    else
        order_problem = walk::take_directory_order(t, listing_below_ramdisk(order->second));
    if (walk::predict_run(t, decrypt, run) == 0)
        return order_problem;
    // Copied before the reset below, which would clear it.
    const std::string problem = run->problem;
    *run = walk::predicted_run{};
    for (size_t id = 0; id < t.nodes.size(); ++id)
        if (t.nodes[id].type == walk::kind::regular)
            run->decrypted[static_cast<int>(id)] = "";
    return problem;
}
