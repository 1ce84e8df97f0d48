/*
 * Scans the text one character at a time and returns the offset of the first byte that cannot
 * begin a strict UTF-8 character, or the size when every character is valid.
 */
#include "common/utf8.h"

namespace tarnvale {

size_t utf8_error_offset(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      // Rejects overlong forms: "E0 80 80" has second byte 0x80, below 0xA0, so it returns that
      // E0's offset.
      if (c == 0xE0) lo = 0xA0;          // overlong
      if (c == 0xED) hi = 0x9F;          // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;          // overlong
      if (c == 0xF4) hi = 0x8F;          // above U+10FFFF
    } else {
      // Stray continuation bytes (80–BF), C0, C1 and F5–FF start no character.
      return i;
    }
    // A sequence cut short by the end of the text fails at its lead byte.
    if (n - i < width) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < width; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += width;
  }
  return n;
}

}  // namespace tarnvale
