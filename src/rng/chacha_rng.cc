/*
 * Produces ChaCha keystream words as a random source. The constructor lays out the 16-word state.
 * refill() runs the rounds on a copy of that state and adds the state back to form one 16-word
 * block, then advances the counter. next_u32() hands out the block's words in order and refills
 * once all 16 are used. save() copies the whole generator and restore() overwrites it with such a
 * copy, so a restored generator resumes at the same block and word.
 */
#include "rng/chacha_rng.h"

#include "common/panic.h"
#include "common/posix.h"

namespace tarnvale {

namespace {

// n is 7, 8, 12 or 16 here, never 0 or 32, so both shifts stay within the word width.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One quarter round, in place: add, xor and rotate by 16, 12, 8 and 7 across the four chosen
// words.
inline void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
}

// Assembles the word byte by byte, so the result is little-endian whatever the host's byte order.
inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// State layout: words 0-3 the constant "expand 32-byte k", 4-11 the key
// (little-endian words), 12-13 the 64-bit block counter (low word first),
// 14-15 the 64-bit nonce.
ChaChaRng::ChaChaRng(const std::array<uint8_t, 32>& key, int rounds, uint64_t nonce)
    : rounds_(rounds), next_word_(16) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
  state_[12] = 0;
  state_[13] = 0;
  state_[14] = static_cast<uint32_t>(nonce);
  state_[15] = static_cast<uint32_t>(nonce >> 32);
  // next_word_ starts at 16, so the first next_u32() call refills before reading; block_ is zeroed
  // only so that it never holds indeterminate values.
  block_.fill(0);
}

ChaChaRng ChaChaRng::from_os_entropy() {
  std::array<uint8_t, 32> key;
  if (os_random_bytes(key.data(), key.size()) != 0) {
    panic("Failed to read operating-system randomness.");
  }
  return ChaChaRng(key, 12);
}

void ChaChaRng::refill() {
  std::array<uint32_t, 16> x = state_;
  // rounds_ counts single rounds and each pass is a column round plus a diagonal round, so 12
  // rounds take 6 passes.
  for (int i = 0; i < rounds_; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input state back to the permuted copy is what keeps the rounds from being simply
  // run backwards to the key.
  for (int i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
  // 64-bit block counter with carry into the high word.
  if (++state_[12] == 0) ++state_[13];
  next_word_ = 0;
}

uint32_t ChaChaRng::next_u32() {
  if (next_word_ >= 16) refill();
  return block_[next_word_++];
}

std::unique_ptr<RandomSource> ChaChaRng::save() const { return std::make_unique<ChaChaRng>(*this); }

void ChaChaRng::restore(const RandomSource& saved) {
  const auto* s = dynamic_cast<const ChaChaRng*>(&saved);
  // Only a ChaChaRng's state can be restored; any other RandomSource is a fatal error.
  if (s == nullptr) panic("A generator was restored from another kind's state.");
  *this = *s;
}

}  // namespace tarnvale
