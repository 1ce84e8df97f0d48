// A measure, taken before a TOML document is parsed, of how deeply it nests:
// the parser recurses once per level of the document's tree (and again when
// the tree is walked and destroyed), so a document nested deeply enough
// exhausts the stack: "x.x.x.(...).y = 1" with a few thousand levels already
// does on a 2 MiB thread stack under AddressSanitizer. The brief reader
// refuses such a document before parsing it. A real brief is about five
// levels deep.
#ifndef TARNVALE_DATABASE_TOML_NESTING_H_
#define TARNVALE_DATABASE_TOML_NESTING_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnvale {

inline constexpr uint32_t kMaxTomlNesting = 512;

// Where a document first goes past kMaxTomlNesting: the line (from 1) and
// that line's text before the offending character.
struct NestingExcess {
  uint32_t line;
  std::string_view before;  // a view into the scanned text
};

// Measures, in one pass and without recursion, how deep every value of the
// document sits: one level per segment of a dotted key, per array and per
// inline table, and two per segment of a table header (any segment may name
// an array of tables, which adds a level for the array). The measure is
// never below the depth of the parsed tree. The scan only needs to be exact
// on valid documents: on an invalid one, whatever it measures, the parser
// still refuses the document, and a document with fewer than kMaxTomlNesting
// dots and brackets never reaches the limit. nullopt when nothing goes past
// the limit.
std::optional<NestingExcess> find_excess_nesting(std::string_view text);

}  // namespace tarnvale

#endif  // TARNVALE_DATABASE_TOML_NESTING_H_
