/*
 * Tests VecDBBrief, a map from table names to dim, len and dist entries that is written as TOML
 * and read back. The writing tests pin the exact text: sections in byte order of names, each name
 * in one of three key forms, values above the signed 64-bit limit written as that limit, and saved
 * files created or truncated. The reading tests cover the forms parse accepts and the DbError
 * messages for refused text, each giving line, column and reason. They also cover a nesting limit
 * of 512 and reading from files. Random round trips check that every written text parses back to
 * the same brief.
 */
#include "database/brief.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/db_error.h"
#include "test_util.h"
#include "support/case_name.h"

namespace tarnvale {
namespace {

constexpr auto L2 = DistanceAlgorithm::L2Sqr;
constexpr auto Cos = DistanceAlgorithm::Cosine;
// 2^63 − 1, the top of TOML's signed 64-bit integer range; the static_assert ties it to the
// constant the code under test uses.
constexpr uint64_t kMax = 9223372036854775807ull;
static_assert(kMaxBriefInteger == kMax);

using test::read_all;
using test::TempDir;
using test::write_all;

// Returns the DbError message for text that parse refuses; accepted text counts as a test failure
// and yields "", so the callers' substring checks fail as well.
std::string parse_error(std::string_view text) {
  try {
    VecDBBrief::parse(text);
  } catch (const DbError& e) {
    return e.message();
  }
  ADD_FAILURE() << "accepted: " << text;
  return "";
}

// ------------------------------------------------------------------ writing

TEST(BriefWrite, WorkedExampleByteForByte) {
  VecDBBrief b;
  b.tables["docs"] = {768, 120, L2};
  b.tables["Zeta"] = {4, 0, Cos};
  b.tables["news 2024"] = {128, 5, Cos};
  b.tables["logs\\old"] = {3, 17, Cos};
  // Sections follow byte order, so uppercase "Zeta" precedes "docs". One blank line separates
  // sections, with none after the last. "docs" stays bare, "logs\old" has a backslash and goes in
  // single quotes, and "news 2024" has a space and goes in double quotes.
  const std::string expected =
      "[tables.Zeta]\n"
      "dim = 4\n"
      "len = 0\n"
      "dist = \"Cosine\"\n"
      "\n"
      "[tables.docs]\n"
      "dim = 768\n"
      "len = 120\n"
      "dist = \"L2Sqr\"\n"
      "\n"
      "[tables.'logs\\old']\n"
      "dim = 3\n"
      "len = 17\n"
      "dist = \"Cosine\"\n"
      "\n"
      "[tables.\"news 2024\"]\n"
      "dim = 128\n"
      "len = 5\n"
      "dist = \"Cosine\"\n";
  EXPECT_EQ(b.to_toml(), expected);

  TempDir dir;
  b.save(dir.file("brief.toml"));
  EXPECT_EQ(read_all(dir.file("brief.toml")), expected);
  // Reading the saved file back must give an equal brief, so the exact text is also readable.
  EXPECT_EQ(VecDBBrief::read_file(dir.file("brief.toml")), b);
}

TEST(BriefWrite, EmptyBriefAndLimits) {
  // With no entries only the bare header is written; the reader takes it as an empty brief.
  EXPECT_EQ(VecDBBrief{}.to_toml(), "[tables]\n");
  VecDBBrief b;
  // kMax itself is in range and is written unchanged in either field.
  b.tables["B"] = {kMax, 0, L2};
  b.tables["a"] = {1, kMax, Cos};
  EXPECT_EQ(b.to_toml(),
            "[tables.B]\ndim = 9223372036854775807\nlen = 0\ndist = \"L2Sqr\"\n\n"
            "[tables.a]\ndim = 1\nlen = 9223372036854775807\ndist = \"Cosine\"\n");
}

struct HeaderCase {
  const char* label;
  std::string name;
  std::string header;
};

class BriefHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(BriefHeader, NameIsWrittenInItsForm) {
  VecDBBrief b;
  b.tables[GetParam().name] = {1, 2, Cos};
  std::string text = b.to_toml();
  // Only the first line is compared; parsing the whole text back ties every key form to the
  // reader.
  EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().header);
  EXPECT_EQ(VecDBBrief::parse(text), b);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BriefHeader,
    testing::Values(
        HeaderCase{"bare", "my-docs_v2", "[tables.my-docs_v2]"},
        HeaderCase{"space", "my table", "[tables.\"my table\"]"},
        HeaderCase{"dot", "a.b", "[tables.\"a.b\"]"},
        HeaderCase{"empty", "", "[tables.\"\"]"},
        HeaderCase{"backslash", "x\\y", "[tables.'x\\y']"},
        HeaderCase{"double_quotes", "say \"hi\"", "[tables.'say \"hi\"']"},
        HeaderCase{"apostrophe", "it's", "[tables.\"it's\"]"},
        HeaderCase{"apostrophe_and_double_quotes", "it's \"hi\"", "[tables.\"it's \\\"hi\\\"\"]"},
        // A quote with a character above U+00FF: basic form, never literal.
        HeaderCase{"quote_and_euro_sign", "\"\xE2\x82\xAC", "[tables.\"\\\"\xE2\x82\xAC\"]"},
        // Latin-1 characters and a tab are fine in the literal form.
        HeaderCase{"latin1_tab_backslash", "caf\xC3\xA9\t\\", "[tables.'caf\xC3\xA9\t\\']"},
        HeaderCase{"tab", "tab\there", "[tables.\"tab\\there\"]"},
        HeaderCase{"line_feed", "line\nfeed", "[tables.\"line\\nfeed\"]"},
        HeaderCase{"control_character", "\x1F", "[tables.\"\\u001F\"]"},
        HeaderCase{"delete_and_backslash", "\x7F\\", "[tables.\"\\u007F\\\\\"]"},
        HeaderCase{"nul_and_escape", std::string("\0\x1B", 2), "[tables.\"\\u0000\\u001B\"]"},
        HeaderCase{"backspace_form_feed_return", "\b\f\r", "[tables.\"\\b\\f\\r\"]"},
        HeaderCase{"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", "[tables.\"\xE6\x97\xA5\xE6\x9C\xAC\"]"},
        HeaderCase{"emoji", "\xF0\x9F\x98\x80", "[tables.\"\xF0\x9F\x98\x80\"]"}), test::CaseName());

TEST(BriefWrite, OutOfRangeIsWrittenAsTheLimitAndTheOtherEntriesStay) {
  // One entry that TOML cannot hold must not keep the others out of the file.
  TempDir dir;
  // kMax + 1 is one past the range and UINT64_MAX far past it; each reads back as kMax, while "a"
  // and "z" keep their own values.
  for (auto [dim, len] : {std::pair<uint64_t, uint64_t>{kMax + 1, 0}, {2, UINT64_MAX}}) {
    VecDBBrief b;
    b.tables["a"] = {1, 1, Cos};
    b.tables["t"] = {dim, len, L2};
    b.tables["z"] = {3, 5, L2};
    b.save(dir.file("brief.toml"));
    VecDBBrief back = VecDBBrief::read_file(dir.file("brief.toml"));
    EXPECT_EQ(back.tables.at("a"), (VecTableBrief{1, 1, Cos}));
    EXPECT_EQ(back.tables.at("t"), (VecTableBrief{std::min(dim, kMax), std::min(len, kMax), L2}));
    EXPECT_EQ(back.tables.at("z"), (VecTableBrief{3, 5, L2}));
  }
}

TEST(BriefWrite, SaveCreatesWithFreshBitsOrTruncates) {
  TempDir dir;
  // The umask is fixed so that the mode checked below does not depend on the one the tests
  // inherit.
  mode_t old = ::umask(022);
  const std::string path = dir.file("brief.toml");
  VecDBBrief b;
  b.tables["a"] = {3, 4, L2};
  b.save(path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Filling the file with 1000 bytes first means a save that did not truncate would leave x's
  // after the 9-byte "[tables]\n".
  write_all(path, std::string(1000, 'x'));
  VecDBBrief{}.save(path);
  EXPECT_EQ(read_all(path), "[tables]\n");
  ::umask(old);
}

TEST(BriefWrite, FileErrorsCarryTheSystemText) {
  TempDir dir;
  try {
    // The directory "missing" does not exist, so the open fails and the message must carry the
    // system's error text.
    VecDBBrief{}.save(dir.file("missing/brief.toml"));
    FAIL();
  } catch (const DbError& e) {
    EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
  }
}

// Random names with the characters that need care in keys.
TEST(BriefWrite, RoundTripOfRandomBriefs) {
  // A fixed seed keeps all 300 rounds reproducible.
  std::mt19937_64 rng(12345);
  // The pieces cover NUL and other control bytes, quotes, backslash and TOML punctuation,
  // multibyte characters on both sides of U+00FF, and a byte order mark, so names reach every key
  // form.
  const std::vector<std::string> pieces = {
      "a", "Z", "0", "_", "-", " ", ".", "\"", "\\", "'", "\t", "\n", "\r", "\b", "\f",
      std::string(1, '\0'), "\x01", "\x1F", "\x7F", "#", "=", "[", "]", "{", "}",
      "\xC2\x80", "\xC3\xBF", "\xC4\x80", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF"};
  for (int round = 0; round < 300; ++round) {
    VecDBBrief b;
    // Up to five tables with names of up to five pieces; a repeated name, the empty one included,
    // overwrites the earlier entry.
    int n = static_cast<int>(rng() % 6);
    for (int t = 0; t < n; ++t) {
      std::string name;
      int len = static_cast<int>(rng() % 6);
      for (int i = 0; i < len; ++i) name += pieces[rng() % pieces.size()];
      // A third of dims are below 10; the rest are a 64-bit value shifted right once, so at most
      // kMax and always in range.
      uint64_t dim = rng() % 3 == 0 ? rng() % 10 : rng() >> 1;
      // A quarter of the counts sit exactly on kMax.
      uint64_t cnt = rng() % 4 == 0 ? kMax : rng() % 100000;
      b.tables[name] = {dim, cnt, rng() % 2 ? L2 : Cos};
    }
    std::string text = b.to_toml();
    VecDBBrief back;
    ASSERT_NO_THROW(back = VecDBBrief::parse(text)) << text;
    ASSERT_EQ(back, b) << text;
  }
}

// ------------------------------------------------------------------ reading

struct AcceptCase {
  const char* label;
  std::string text;
  VecDBBrief expected;
};

// Builds a brief with one entry, for expected values.
VecDBBrief one(std::string name, uint64_t dim, uint64_t len, DistanceAlgorithm d) {
  VecDBBrief b;
  b.tables[std::move(name)] = {dim, len, d};
  return b;
}

class BriefAccept : public testing::TestWithParam<AcceptCase> {};

TEST_P(BriefAccept, Reads) {
  VecDBBrief got;
  ASSERT_NO_THROW(got = VecDBBrief::parse(GetParam().text)) << GetParam().text;
  EXPECT_EQ(got, GetParam().expected);
}

// Besides a [tables.name] section, an entry may be an inline table, dotted keys, or an array of
// dim, len, dist in that order, with any further elements ignored. dist may be a string, or a
// table whose only key is the variant name with an empty table or array as its value. Keys outside
// tables, or outside an entry, are passed over.
INSTANTIATE_TEST_SUITE_P(
    Forms, BriefAccept,
    testing::Values(
        AcceptCase{"empty_text", "", {}},
        AcceptCase{"tables_header", "[tables]\n", {}},
        AcceptCase{"empty_inline", "tables = {}\n", {}},
        AcceptCase{"no_tables_key", "x = 1\n[other]\ny = [1]\n", {}},
        AcceptCase{"section", "[tables.docs]\ndim = 768\nlen = 120\ndist = \"L2Sqr\"\n",
                   one("docs", 768, 120, L2)},
        AcceptCase{"inline_entry",
                   "[tables]\ndocs = { dim = 768, len = 120, dist = \"L2Sqr\" }\n",
                   one("docs", 768, 120, L2)},
        AcceptCase{"whole_inline", "tables = { d = { dim = 1, len = 2, dist = 'Cosine' } }\n",
                   one("d", 1, 2, Cos)},
        AcceptCase{"dotted_keys", "tables.d.dim = 1\ntables.d.len = 2\ntables.d.dist = \"Cosine\"\n",
                   one("d", 1, 2, Cos)},
        AcceptCase{"array_entry", "[tables]\ndocs = [768, 120, \"L2Sqr\"]\n",
                   one("docs", 768, 120, L2)},
        AcceptCase{"array_extra_ignored", "[tables]\ndocs = [768, 120, \"L2Sqr\", 9]\n",
                   one("docs", 768, 120, L2)},
        AcceptCase{"array_with_unit_dist", "[tables]\ndocs = [1, 2, { Cosine = {} }]\n",
                   one("docs", 1, 2, Cos)},
        AcceptCase{"unit_inline_table",
                   "[tables.a]\ndim = 1\nlen = 2\ndist = { Cosine = {} }\n", one("a", 1, 2, Cos)},
        AcceptCase{"unit_empty_array",
                   "[tables.a]\ndim = 1\nlen = 2\ndist = { L2Sqr = [] }\n", one("a", 1, 2, L2)},
        AcceptCase{"unit_section", "[tables.a]\ndim = 1\nlen = 2\n[tables.a.dist.L2Sqr]\n",
                   one("a", 1, 2, L2)},
        AcceptCase{"integer_notations",
                   "[tables.a]\ndim = 0x10\nlen = 1_000\ndist = \"L2Sqr\"\n"
                   "[tables.b]\ndim = 0o17\nlen = 0b101\ndist = \"L2Sqr\"\n"
                   "[tables.d]\ndim = +5\nlen = 0xdead_beef\ndist = \"L2Sqr\"\n"
                   "[tables.c]\ndim = 9223372036854775807\nlen = -0\ndist = \"L2Sqr\"\n",
                   [] {
                     // 0x10 = 16, 1_000 = 1000, 0o17 = 15, 0b101 = 5, +5 = 5 and -0 = 0. The
                     // sections stand in the text in the order a, b, d, c, which does not matter
                     // once they are in the map.
                     VecDBBrief b;
                     b.tables["a"] = {16, 1000, L2};
                     b.tables["b"] = {15, 5, L2};
                     b.tables["c"] = {kMax, 0, L2};
                     b.tables["d"] = {5, 0xdeadbeef, L2};
                     return b;
                   }()},
        AcceptCase{"extra_keys_passed_over",
                   "title = 'x'\n[tables.a]\ndim = 1\nlen = 2\ndist = \"Cosine\"\nnote = [1, 2]\n",
                   one("a", 1, 2, Cos)},
        AcceptCase{"key_forms",
                   "[tables]\n\"\" = [1, 2, \"Cosine\"]\n'x\\y' = [3, 4, \"L2Sqr\"]\n"
                   "\"\\u00e9\" = [5, 6, \"Cosine\"]\n",
                   [] {
                     VecDBBrief b;
                     b.tables[""] = {1, 2, Cos};
                     b.tables["x\\y"] = {3, 4, L2};
                     b.tables["\xC3\xA9"] = {5, 6, Cos};
                     return b;
                   }()},
        AcceptCase{"crlf_lines", "[tables.a]\r\ndim = 1\r\nlen = 2\r\ndist = \"Cosine\"\r\n",
                   one("a", 1, 2, Cos)}),
    test::CaseName());

struct RefuseCase {
  const char* label;
  std::string text;
  std::vector<std::string> words;  // each must occur in the message
  int line;                        // 0: place not checked
  int column;                      // 0: column not checked
};

class BriefRefuse : public testing::TestWithParam<RefuseCase> {};

TEST_P(BriefRefuse, FailsWithPlaceAndReason) {
  const RefuseCase& c = GetParam();
  std::string msg = parse_error(c.text);
  for (const auto& w : c.words) EXPECT_NE(msg.find(w), std::string::npos) << w << "\n" << msg;
  if (c.line > 0) {
    std::string where = "at line " + std::to_string(c.line) + ", column ";
    // The newline after the column number is required too, so column 8 does not also match column
    // 80.
    if (c.column > 0) where += std::to_string(c.column) + "\n";
    EXPECT_NE(msg.find(where), std::string::npos) << where << "\n" << msg;
  }
}

const char kEntry[] = "[tables.a]\ndim = 1\nlen = 2\n";

INSTANTIATE_TEST_SUITE_P(
    Refusals, BriefRefuse,
    testing::Values(
        RefuseCase{"syntax", "[tables\n", {}, 1, 8},
        RefuseCase{"duplicate_key", "[tables.a]\ndim = 1\ndim = 2\n", {"dim"}, 3, 0},
        RefuseCase{"integer_overflow", "[tables.a]\ndim = 9223372036854775808\n", {}, 2, 0},
        RefuseCase{"string_entry", "[tables]\ndocs = \"x\"\n", {"struct VecTableBrief"}, 2, 8},
        RefuseCase{"integer_entry", "[tables]\ndocs = 5\n", {"struct VecTableBrief"}, 2, 8},
        RefuseCase{"bool_entry", "[tables]\ndocs = true\n", {"struct VecTableBrief"}, 2, 8},
        RefuseCase{"short_array", "[tables]\ndocs = [768, 120]\n",
                   {"struct VecTableBrief with 3 elements"}, 2, 8},
        RefuseCase{"array_of_tables", "[[tables.docs]]\ndim = 1\nlen = 2\ndist = \"Cosine\"\n",
                   {}, 0, 0},
        RefuseCase{"tables_array", "tables = [1, 2]\n", {}, 1, 10},
        RefuseCase{"tables_string", "tables = \"x\"\n", {}, 1, 10},
        RefuseCase{"missing_len_and_dist", "[tables.a]\ndim = 1\n", {"missing field `len`"}, 1, 1},
        RefuseCase{"missing_dim", "[tables]\na = { len = 1, dist = 'Cosine' }\n",
                   {"missing field `dim`"}, 2, 5},
        RefuseCase{"missing_dist", "[tables.a]\ndim = 1\nlen = 1\n", {"missing field `dist`"}, 1, 1},
        RefuseCase{"negative_len", "[tables.a]\ndim = 1\nlen = -1\ndist = 'Cosine'\n", {"-1"}, 3, 7},
        RefuseCase{"float_dim", "[tables.a]\ndim = 3.0\nlen = 1\ndist = 'Cosine'\n", {}, 2, 7},
        RefuseCase{"string_len", "[tables.a]\ndim = 3\nlen = '1'\ndist = 'Cosine'\n", {}, 3, 7},
        RefuseCase{"lowercase_cosine", std::string(kEntry) + "dist = \"cosine\"\n",
                   {"cosine", "L2Sqr", "Cosine"}, 4, 8},
        RefuseCase{"lowercase_l2sqr", std::string(kEntry) + "dist = \"l2sqr\"\n",
                   {"l2sqr", "L2Sqr", "Cosine"}, 4, 8},
        RefuseCase{"unit_not_empty", std::string(kEntry) + "dist = { Cosine = 1 }\n", {}, 4, 19},
        RefuseCase{"unit_not_empty_table", std::string(kEntry) + "dist = { Cosine = { a = 1 } }\n",
                   {}, 4, 0},
        RefuseCase{"unit_no_key", std::string(kEntry) + "dist = {}\n", {"L2Sqr", "Cosine"}, 4, 8},
        RefuseCase{"unit_two_keys", std::string(kEntry) + "dist = { Cosine = {}, L2Sqr = {} }\n",
                   {"L2Sqr", "Cosine"}, 4, 8},
        RefuseCase{"unit_unknown_key", std::string(kEntry) + "dist = { Dot = {} }\n",
                   {"Dot", "L2Sqr", "Cosine"}, 4, 10},
        RefuseCase{"dist_integer", std::string(kEntry) + "dist = 1\n", {"L2Sqr", "Cosine"}, 4, 8},
        RefuseCase{"dist_array", std::string(kEntry) + "dist = []\n", {}, 4, 8},
        RefuseCase{"array_bad_dim", "[tables]\nd = [-5, 1, 'Cosine']\n", {"-5"}, 2, 6},
        RefuseCase{"array_bad_dist", "[tables]\nd = [5, 1, 'cos']\n", {"cos", "L2Sqr"}, 2, 12},
        RefuseCase{"bad_utf8_in_text", "[tables]\n\"\xFF\" = [1, 2, 'Cosine']\n",
                   {"2 | \"\xEF\xBF\xBD\" = [1"}, 2, 0}),
    test::CaseName());

TEST(BriefRead, MessageLayout) {
  // The layout is a header with the place, an empty gutter row, the numbered source line, carets
  // under the whole offending value, then the reason.
  EXPECT_EQ(parse_error("[tables]\ndocs = \"x\"\n"),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | docs = \"x\"\n"
            "  |        ^^^\n"
            "invalid type: string \"x\", expected struct VecTableBrief\n");
  // The gutter widens with the line number; the first failure in the text
  // is the one reported.
  std::string text(9, '\n');
  text += "[tables]\nb = [1, 2]\na = 'x'\n";
  std::string msg = parse_error(text);
  EXPECT_EQ(msg,
            "TOML parse error at line 11, column 5\n"
            "   |\n"
            "11 | b = [1, 2]\n"
            "   |     ^^^^^^\n"
            "invalid length 2, expected struct VecTableBrief with 3 elements\n");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Documents nested beyond 512 levels are refused before the parser recurses
// into them; the deepest that is allowed, and dots and brackets that are not
// nesting (in strings, quoted keys and comments), still read.
TEST(BriefNesting, TooDeepIsAParseErrorAtTheFirstLevelBeyond) {
  struct Case {
    const char* label;
    std::string text;
    int line, column;
  } cases[] = {
      {"dotted_key", repeat("x.", 512) + "y = 1\n", 1, 1024},
      {"dotted_key_150000", repeat("x.", 150000) + "y = 1\n", 1, 1024},
      {"arrays", "a = " + repeat("[", 600) + repeat("]", 600) + "\n", 1, 516},
      {"table_header", "[" + repeat("x.", 300) + "y]\n", 1, 513},
      {"array_of_tables_header", "[[" + repeat("x.", 300) + "y]]\n", 1, 514},
      {"inline_tables_after_a_multiline_string",
       "note = \"\"\"\n[[[x.x.x]]] {{{\n\"\"\"\nt = " + repeat("{k.k = ", 300) + "1" +
           repeat("}", 300) + "\n",
       4, 1792},
      {"header_after_a_byte_order_mark",
       "\xEF\xBB\xBF[" + repeat("x.", 200) + "y]\n" + repeat("k.", 200) + "v = 1\n", 2, 220},
      {"dotted_key_below_a_deep_header",
       "[" + repeat("x.", 250) + "y]\n" + repeat("k.", 12) + "v = 1\n", 2, 20},
  };
  for (const Case& c : cases) {
    std::string msg = parse_error(c.text);
    std::string where = "TOML parse error at line " + std::to_string(c.line) + ", column " +
                        std::to_string(c.column) + "\n";
    EXPECT_TRUE(msg.starts_with(where)) << c.label << "\n" << msg.substr(0, 200);
    EXPECT_TRUE(msg.ends_with("\nexceeded maximum nesting depth of 512\n")) << c.label;
  }

  // None of these texts has a tables key, so success means an empty brief. The quoted keys,
  // strings and the comment hold 2000 repeats of dots and brackets that count as no nesting. In
  // the last text the floats' dots do not count either, and 500 dotted keys stay below the limit.
  const std::string accepted[] = {
      repeat("x.", 511) + "y = 1\n",
      "[" + repeat("x.", 255) + "y]\n",
      "\"" + repeat("a.", 2000) + "\" = 1\n",
      "s = \"\"\"" + repeat("[{.\n", 2000) + "\"\"\"\n",
      "s = '''" + repeat("[{.", 2000) + "'''\n",
      "s = \"\\\"" + repeat("[{.", 2000) + "\"\n",
      "s = '" + repeat("[{.", 2000) + "'\n",
      "# " + repeat("x.[{", 2000) + "\n",
      "a = [" + repeat("1.5, ", 2000) + "]\n" + repeat("x.", 500) + "y = 1\n",
  };
  for (const std::string& text : accepted) {
    try {
      EXPECT_TRUE(VecDBBrief::parse(text).tables.empty());
    } catch (const DbError& e) {
      // Only the start of the text and message is shown, since these texts run to thousands of
      // characters.
      ADD_FAILURE() << text.substr(0, 60) << "\n" << e.message().substr(0, 300);
    }
  }
}

TEST(BriefRead, ReadFile) {
  TempDir dir;
  write_all(dir.file("ok.toml"), "[tables.a]\ndim = 1\nlen = 2\ndist = 'L2Sqr'\n");
  EXPECT_EQ(VecDBBrief::read_file(dir.file("ok.toml")), one("a", 1, 2, L2));
  // Byte E9 followed by a newline is not valid UTF-8, so the file is refused even though the byte
  // sits in a comment.
  write_all(dir.file("latin1.toml"), "# caf\xE9\n[tables]\n");
  EXPECT_THROW(VecDBBrief::read_file(dir.file("latin1.toml")), DbError);
  try {
    VecDBBrief::read_file(dir.file("absent.toml"));
    FAIL();
  } catch (const DbError& e) {
    // As with save, a failed open carries the system's error text.
    EXPECT_NE(e.message().find("No such file or directory"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnvale
