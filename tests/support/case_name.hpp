// The name a table's row gives its test: the row's own name field.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// INSTANTIATE_TEST_SUITE_P(..., testing::ValuesIn(rows), case_name()): each test is named by
// its row's name, in test names and failure reports alike.
struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

} // namespace test_support
