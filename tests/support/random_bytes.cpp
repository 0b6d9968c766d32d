/*
 * Keeps one 64-bit Mersenne Twister for the whole binary. A listener added at static
 * initialisation reseeds it from each test's suite and name as the test starts, and random_bytes
 * draws from it.
 */
#include "random_bytes.hpp"

#include <gtest/gtest.h>

#include <random>

namespace test_support {
namespace {

std::mt19937_64& stream() {
    static std::mt19937_64 generator;
    return generator;
}

void start_stream(const std::string& test_name) {
    std::seed_seq seed(test_name.begin(), test_name.end());
    stream().seed(seed);
}

// Every test, repeated ones included, starts its stream from its own name.
class stream_per_test : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        start_stream(std::string(test.test_suite_name()) + "." + test.name());
    }
};

// Registered at static initialisation, before any test starts. The listener list takes ownership
// of the new listener.
const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new stream_per_test);
    return true;
}();

} // namespace

std::string random_bytes(size_t size) {
    (void)listening;
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(stream()());
    return bytes;
}

} // namespace test_support
