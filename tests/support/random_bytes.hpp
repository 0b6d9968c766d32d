// Bytes that look random but are the same for the same test in every run.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// The next size bytes of the running test's own stream, which starts afresh at each test from
// the test's full name: what a test gets does not depend on the tests run before it, so a
// filtered or shuffled run stages the same files.
std::string random_bytes(size_t size);

} // namespace test_support
