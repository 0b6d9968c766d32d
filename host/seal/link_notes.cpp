#include "link_notes.hpp"

#include "common/printable_path.hpp"
#include "host/common/path_text.hpp"
#include "host/walk/walk_model.hpp"
#include "problem_list.hpp"

#include <cstdio>
#include <map>

walk::tree walk_tree_of_entries(const std::vector<tree_entry>& entries) {
    walk::tree t = walk::empty_staging_area();
    t.device_unknown = true;
    std::map<std::string, int> directories = {{"", t.ramdisk}};
    for (const tree_entry& entry : entries) {
        const std::string parent =
            entry.relative.find('/') == std::string::npos ? "" : parent_directory(entry.relative);
        walk::node n;
        n.size = entry.size;
        if (entry.kind == entry_kind::directory) {
            n.type = walk::kind::directory;
        } else if (entry.kind == entry_kind::link) {
            n.type = walk::kind::symlink;
            n.link_text = entry.link_target;
        }
        const int id =
            walk::add_entry(t, directories.at(parent), last_component(entry.relative), n);
        if (n.type == walk::kind::directory)
            directories[entry.relative] = id;
    }
    return t;
}

namespace {
std::string quoted(const std::string& report) {
    return "\"" + report + "\"";
}

std::string note_text(const walk::link_report& r) {
    std::string text = "unseal will report " + quoted(r.report);
    if (!r.other_name.empty())
        text += " for this name or for " + printable_path(r.other_name.c_str()) +
                ", whichever of the two it meets second";
    if (!r.or_else.empty())
        text += ", or " + quoted(r.or_else) + " where the device has no such file";
    return text;
}
} // namespace

void print_link_notes(const std::string& top, const std::vector<tree_entry>& entries) {
    const std::vector<walk::link_report> reports =
        walk::link_reports(walk_tree_of_entries(entries));
    std::map<std::string, int> not_shown;
    int shown = 0;
    for (const walk::link_report& r : reports) {
        if (shown == problems_shown) {
            ++not_shown[r.report];
            continue;
        }
        ++shown;
        printf("%s -> %s: %s\n", printable_path((top + "/" + r.path).c_str()).c_str(),
               printable_path(r.text.c_str()).c_str(), note_text(r).c_str());
    }
    for (const auto& [report, count] : not_shown)
        printf("%s: %d more link%s that unseal will report %s\n",
               printable_path(top.c_str()).c_str(), count, count == 1 ? "" : "s",
               quoted(report).c_str());
}
