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

// The line that says why the walk leaves a file as it is: one about the file itself, or else
// about the nearest directory above it that the walk refused (a path too long through a link).
std::string line_about(const walk::predicted_run& run, const std::map<std::string, int>& node_of,
                       std::string path, int id) {
    for (;;) {
        const auto line = run.line_about.find(id);
        if (line != run.line_about.end())
            return run.lines[line->second];
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return "";
        path.erase(slash);
        const auto above = node_of.find(path);
        if (above == node_of.end())
            return "";
        id = above->second;
    }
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
    const std::vector<std::pair<std::string, int>> names = walk::names_below(t, t.ramdisk);
    std::map<std::string, int> node_of(names.begin(), names.end());
    for (const auto& [path, id] : names)
        if (t.nodes[id].type == walk::kind::regular && run.decrypted.count(id) == 0)
            expected->kept[path] = line_about(run, node_of, path, id);
    return order_problem;
}
