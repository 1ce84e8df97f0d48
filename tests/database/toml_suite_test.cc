// The brief reader over the TOML 1.0 conformance documents: every valid one
// reads as an empty brief (none has a top-level `tables` key), every invalid
// one fails; those that are UTF-8 fail with a place in the text.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/brief.h"
#include "common/utf8.h"
#include "database/db_error.h"
#include "test_util.h"

namespace tarnvale {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> documents(const std::string& sub) {
  std::vector<std::string> out;
  fs::path root = fs::path(TOML_TEST_DIR) / sub;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

using test::read_all;

TEST(TomlSuite, ValidDocumentsReadAsAnEmptyBrief) {
  auto docs = documents("valid");
  if (docs.empty()) GTEST_SKIP() << "no conformance documents at " << TOML_TEST_DIR;
  for (const auto& path : docs) {
    try {
      EXPECT_TRUE(VecDBBrief::read_file(path).tables.empty()) << path;
    } catch (const DbError& e) {
      ADD_FAILURE() << path << "\n" << e.message();
    }
  }
}

TEST(TomlSuite, InvalidDocumentsFail) {
  auto docs = documents("invalid");
  if (docs.empty()) GTEST_SKIP() << "no conformance documents at " << TOML_TEST_DIR;
  int placed = 0;
  for (const auto& path : docs) {
    std::string text = read_all(path);
    try {
      VecDBBrief::read_file(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const DbError& e) {
      if (is_valid_utf8(text)) {
        // Fails while parsing: the message places the failure in the text.
        EXPECT_NE(e.message().find("TOML parse error at line "), std::string::npos)
            << path << "\n" << e.message();
        EXPECT_NE(e.message().find(", column "), std::string::npos) << path;
        ++placed;
      } else {
        EXPECT_EQ(e.message(), "file is not valid UTF-8") << path;
      }
    }
  }
  EXPECT_GT(placed, 0);
}

}  // namespace
}  // namespace tarnvale
