// What the walk rules say one run of unseal -d prints for a sealed tree, staged as the guest
// staged it (its directories in the order the guest's walk met their entries).
#pragma once

#include "guest_protocol.hpp"
#include "judge.hpp"
#include "sealed_tree.hpp"

predicted_run predict_run(const sealed_tree& tree, const guest_report& guest, bool trailer);
