// Strict UTF-8 validation, shared by the table-file decoder and the brief
// reader: no overlong forms, no surrogates, nothing above U+10FFFF.
#ifndef TARNVALE_COMMON_UTF8_H_
#define TARNVALE_COMMON_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tarnvale {

// Offset of the first byte that starts no valid character, or s.size() when
// the whole text is valid.
size_t utf8_error_offset(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return utf8_error_offset(s) == s.size(); }

}  // namespace tarnvale

#endif  // TARNVALE_COMMON_UTF8_H_
