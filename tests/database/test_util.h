// Helpers shared by the database tests.
#ifndef TARNVALE_TESTS_DATABASE_TEST_UTIL_H_
#define TARNVALE_TESTS_DATABASE_TEST_UTIL_H_

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "database/db_error.h"
#include "support/temp_files.h"

namespace tarnvale::test {

// Runs fn, which must throw DbError with exactly `message`.
inline void expect_db_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no DbError, expected \"" << message << "\"";
  } catch (const DbError& e) {
    EXPECT_EQ(e.message(), message);
  }
}

}  // namespace tarnvale::test

#endif  // TARNVALE_TESTS_DATABASE_TEST_UTIL_H_
