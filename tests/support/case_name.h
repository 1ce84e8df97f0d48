// Readable names for parameterised GoogleTest cases, so that ctest lists
// each case under the same searchable name on every run.
#ifndef TARNVALE_TESTS_SUPPORT_CASE_NAME_H_
#define TARNVALE_TESTS_SUPPORT_CASE_NAME_H_

#include <string>

#include <gtest/gtest.h>

namespace tarnvale::test {

// The fourth argument of INSTANTIATE_TEST_SUITE_P for a case table whose
// rows carry their own name, in a `name` or a `label` field. GoogleTest
// accepts only letters, digits and '_' in it, and refuses repeated names.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    if constexpr (requires { info.param.label; }) {
      return std::string(info.param.label);
    } else {
      return std::string(info.param.name);
    }
  }
};

}  // namespace tarnvale::test

#endif  // TARNVALE_TESTS_SUPPORT_CASE_NAME_H_
