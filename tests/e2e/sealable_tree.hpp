// A generated tree through seal: the part of it that seal takes, as plaintext, and what seal
// must write of it, so that the same tree goes through seal, the real unseal and the oracle.
#pragma once

#include "random_tree.hpp"

namespace property {

struct sealing {
    // The staging area seal is given: what it refuses taken out (special files, holes, paths
    // too long, clear names that are not regular files, anything at the top but flash.bin and
    // setup/), each file its plaintext under one name; every link as the generator drew it.
    tree plaintext;
    // What seal must write of it: each file sealed with the build's key, the clear files as
    // they are, flash.bin followed by a trailer of zeros unless the tree has the verifier.
    tree sealed;
};

sealing sealing_of(const tree& t);

} // namespace property
