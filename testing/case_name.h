// Names the cases of a parameterised GoogleTest suite by the `name` member
// of each case, so that a failure reads as what the case is:
//   INSTANTIATE_TEST_SUITE_P(Group, Suite, ::testing::ValuesIn(kCases), ByCaseName());
#pragma once

#include <gtest/gtest.h>

#include <string>

struct ByCaseName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};
