// The random generators that level draws take their words from.
#ifndef TARNVALE_RNG_CHACHA_RNG_H_
#define TARNVALE_RNG_CHACHA_RNG_H_

#include <array>
#include <cstdint>
#include <memory>

namespace tarnvale {

// Any source of 32-bit words. Insertion takes one by exclusive reference.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint32_t next_u32() = 0;

  // Draws made ahead of need can be taken back: save() gives a copy of the
  // state to go back to with restore(). A source that cannot gives null,
  // and then nothing is drawn from it ahead of need.
  virtual std::unique_ptr<RandomSource> save() const { return nullptr; }
  // Returns to a state that this source's save() gave.
  virtual void restore(const RandomSource& saved) { (void)saved; }
};

// ChaCha keystream generator: 256-bit key, 64-bit nonce and 64-bit block
// counter (both starting at 0), yielding the keystream's 32-bit words in
// stream order. Tables use 12 rounds; the round count is a parameter so the
// same code can be checked against published 20-round vectors.
class ChaChaRng : public RandomSource {
 public:
  explicit ChaChaRng(const std::array<uint8_t, 32>& key, int rounds = 12, uint64_t nonce = 0);

  // A 12-round generator keyed with 32 bytes of operating-system randomness
  // (getrandom, else /dev/urandom). No randomness is a fatal error.
  static ChaChaRng from_os_entropy();

  uint32_t next_u32() override;
  std::unique_ptr<RandomSource> save() const override;
  void restore(const RandomSource& saved) override;

 private:
  void refill();

  std::array<uint32_t, 16> state_;  // constants, key, counter, nonce
  std::array<uint32_t, 16> block_;  // current keystream block
  int rounds_;
  int next_word_;  // index into block_; 16 means exhausted
};

}  // namespace tarnvale

#endif  // TARNVALE_RNG_CHACHA_RNG_H_
