#include "walk_prediction.hpp"

#include "package/package.hpp"

predicted_run predict_run(const sealed_tree& tree, const guest_report&, bool) {
    predicted_run predicted;
    for (const sealed_entry& entry : tree.entries)
        if (entry.type == entry_type::regular &&
            staging::is_excluded(("/mnt/ramdisk/" + entry.path).c_str()))
            predicted.kept.insert(entry.path);
    return predicted;
}
