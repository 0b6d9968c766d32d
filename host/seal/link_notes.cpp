/*
 * Prints on standard output what unseal will say of the scanned tree's links. The entries become a
 * walk tree and link_reports gives the reports. The first problems_shown reports are printed in
 * full, and the rest are counted by report text. Then the files that a directory order leaves
 * encrypted through a link are listed the same way: up to problems_shown, then their count.
 */
#include "link_notes.hpp"

#include "common/printable_path.hpp"
#include "device_tree.hpp"
#include "host/common/path_text.hpp"
#include "host/walk/walk_model.hpp"
#include "package/package.hpp"
#include "problem_list.hpp"

#include <cstdio>
#include <map>

namespace {
std::string quoted(const std::string& report) {
    return "\"" + report + "\"";
}

// Example: report "X", other_name "setup/b" and or_else "Y" give: unseal will report "X" for this
// name or for setup/b, whichever of the two it meets second, or "Y" where the device has no such
// file.
std::string note_text(const walk::link_report& r) {
    std::string text = "unseal will report " + quoted(r.report);
    if (!r.other_name.empty())
        text += " for this name or for " + printable_path(r.other_name.c_str()) +
                ", whichever of the two it meets second";
    if (!r.or_else.empty())
        text += ", or " + quoted(r.or_else) + " where the device has no such file";
    return text;
}

// The files a directory order leaves encrypted through a link: up to 20, then their count.
void print_files_left(const std::string& top, const walk::tree& staged) {
    const std::vector<walk::left_through_link> left = walk::files_left_through_links(staged);
    // The message gives this as the length the joined path passes: one under joined_path_size.
    const std::string longest = std::to_string(staging::joined_path_size - 1);
    for (size_t i = 0; i < left.size() && i < problems_shown; ++i)
        printf("%s: unseal leaves it encrypted where it meets %s first: through that link the "
               "path passes %s characters, \"Path too long\"\n",
               printable_path((top + "/" + left[i].file).c_str()).c_str(),
               printable_path((top + "/" + left[i].link).c_str()).c_str(), longest.c_str());
    if (left.size() > problems_shown)
        printf("%s: %zu more files that unseal leaves encrypted where it meets a link first\n",
               printable_path(top.c_str()).c_str(), left.size() - problems_shown);
}
} // namespace

void print_link_notes(const std::string& top, const std::vector<tree_entry>& entries) {
    const walk::tree staged = walk_tree_of_entries(entries);
    const std::vector<walk::link_report> reports = walk::link_reports(staged);
    // Keyed by report text, so each distinct report gets one count line, in the map's sorted
    // order.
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
    print_files_left(top, staged);
}
