// What the walk rules (host/walk) say one run of unseal -d does to a sealed tree, staged as the
// guest staged it: its directories in the order the guest's walk met their entries, the rest of
// the namespace the device's own. Every file is taken to decrypt: a file that does not is the
// judge's to find.
#pragma once

#include "guest_protocol.hpp"
#include "sealed_tree.hpp"

#include "host/walk/walk_model.hpp"

#include <string>

// The run on the nodes of tree.staged into run; "" or why the guest's listing of the tree could
// not be taken (the names' order is then assumed, by name) or why the rules give no run (every
// file is then taken to be decrypted, with no line).
std::string predict_from_walk_rules(const sealed_tree& tree, const guest_report& guest,
                                    bool trailer, walk::predicted_run* run);
// The same with what decrypt says of each file (the fault drill's copies, some of which fail).
std::string predict_from_walk_rules(const sealed_tree& tree, const guest_report& guest,
                                    bool trailer, const walk::decryptor& decrypt,
                                    walk::predicted_run* run);
