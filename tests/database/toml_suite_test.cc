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
#include "database/db_error.h"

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

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_utf8(const std::string& s) {
  // Strict enough for the suite: shortest forms, no surrogates, <= U+10FFFF.
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 0 : b >= 0xC2 && b <= 0xDF ? 1 : b >= 0xE0 && b <= 0xEF ? 2
                                                      : b >= 0xF0 && b <= 0xF4 ? 3 : 99;
    if (n == 99 || i + n >= s.size()) return false;
    uint32_t cp = n == 0 ? b : b & (0x3F >> n);
    for (size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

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
      if (is_utf8(text)) {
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
