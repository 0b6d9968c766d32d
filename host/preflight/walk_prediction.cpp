#include "walk_prediction.hpp"

#include "host/walk/walk_model.hpp"

namespace {
// The guest's listing, "./setup\0./setup/app\0...", as the model takes it: "setup\0...".
std::string listing_below_ramdisk(const std::string& order) {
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

std::string predict_from_walk_rules(sealed_tree& tree, const guest_report& guest, bool trailer,
                                    expected_run* expected) {
    walk::tree& t = tree.staged;
    t.verifier = !trailer;
    t.device_unknown = true;
    std::string order_problem;
    const auto order = guest.streams.find("order");
    if (order == guest.streams.end())
        order_problem = "the guest gave no listing of the tree";
    else
        order_problem = walk::take_directory_order(t, listing_below_ramdisk(order->second));
    walk::predicted_run run;
    if (walk::predict_run(t, walk::every_file_decrypts, &run) != 0)
        return run.problem;
    for (size_t i = 0; i < run.lines.size(); ++i) {
        const auto others = run.or_else.find(i);
        expected->lines.push_back({run.lines[i], others == run.or_else.end()
                                                     ? std::vector<std::string>{}
                                                     : others->second});
    }
    for (const auto& [path, id] : walk::names_below(t, t.ramdisk))
        if (t.nodes[id].type == walk::kind::regular && run.decrypted.count(id) == 0)
            expected->kept.insert(path);
    return order_problem;
}
