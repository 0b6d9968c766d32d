/*
 * Builds paths of an exact length from directories with step-character names and one file name, so
 * tests can reach the walk's limit on joined paths exactly.
 */
#include "device_path.hpp"

#include <stdexcept>

namespace test_support {

std::string path_below(const std::string& top, size_t length, size_t step) {
    if (length < top.size() + 2)
        throw std::runtime_error("no path below " + top + " is that short");
    const size_t wanted = length - top.size() - 1;
    std::string relative;
    // Each directory takes step + 1 characters with its slash. For example, with top "/t", length
    // 10 and step 3, wanted is 7, one "ddd/" leaves 3, and the file is "fff".
    while (wanted - relative.size() > step + 1)
        relative += std::string(step, 'd') + "/";
    return relative + std::string(wanted - relative.size(), 'f');
}

std::string device_path(size_t length, size_t step) {
    return "setup/" + path_below(staging::setup_tree, length, step);
}

} // namespace test_support
