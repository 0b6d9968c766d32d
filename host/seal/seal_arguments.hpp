// seal: what its command line asks for.
#pragma once

#include "host/common/command_line.hpp"
#include "seal_types.hpp"

#include <string>

struct seal_arguments {
    const char* tables = nullptr;
    bool allow_irregular = false;
    bool verify = false;
    bool strict_links = false; // --strict-links: only links to sealed files of the tree
    seal_options options{true, {}, false, {}};
    bool trailer_given = false; // --trailer HEX16, whose bytes are in options
    const char* device_binary = nullptr;
    std::string source; // SRC, or the DIR of --verify
    std::string destination;
};

[[nodiscard]] parse_result parse_seal_arguments(int argc, char** argv, seal_arguments* args);
