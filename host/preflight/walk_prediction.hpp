// What the walk rules (host/walk) say one run of unseal -d prints for a sealed tree, staged as
// the guest staged it: its directories in the order the guest's walk met their entries, the
// rest of the namespace the device's own. Every file is taken to decrypt: a file that does not
// is the judge's to find.
#pragma once

#include "guest_protocol.hpp"
#include "judge.hpp"
#include "sealed_tree.hpp"

#include <string>

// The expected lines and kept files into expected; "" or why the guest's listing of the tree
// could not be taken (the names' order is then assumed, by name).
std::string predict_from_walk_rules(sealed_tree& tree, const guest_report& guest, bool trailer,
                                    expected_run* expected);
