// Distance kinds and the bit-exact distance of two vectors.
//
// Every sum here is one single-precision accumulator that starts at -0.0 and
// adds its terms in index order, each term rounded to 32 bits before it is
// added: the same two vectors always give the same bits, on every machine and
// with every kernel. Faster kernels must reproduce the plain loop exactly.
#ifndef TARNVALE_DISTANCE_DISTANCE_H_
#define TARNVALE_DISTANCE_DISTANCE_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnvale {

enum class DistanceAlgorithm : uint32_t {
  L2Sqr = 0,
  Cosine = 1,
};

// The floor of the cosine denominator: the float nearest to 1e-10.
inline constexpr float kCosineFloor = 1e-10f;

// Sum of x*x over v, by the summation rule.
float sum_of_squares(std::span<const float> v);

// Dot product over the first min(len(a), len(b)) elements, by the summation rule.
float dot_product(std::span<const float> a, std::span<const float> b);

// Dot products of q with each of rows[0..count) over their first n elements,
// into out[0..count). Each is bit-identical to dot_product: several sums run
// side by side, but every one keeps its own accumulator and index order.
void dot_product_many(const float* q, size_t n, const float* const* rows, size_t count,
                      float* out);

// sum_of_squares of each of rows[0..count) over its first n elements, into
// out[0..count): several sums side by side, each bit-identical to the
// one-row form.
void sum_of_squares_many(const float* const* rows, size_t n, size_t count, float* out);

// The norm the index caches per row: s(v) for L2Sqr, sqrt(s(v)) for Cosine.
float norm_of(DistanceAlgorithm d, std::span<const float> v);

// The distance from two cached norms and the dot product.
//   L2Sqr:  (na + nb) - (dot + dot)
//   Cosine: 1 - dot / m,  m = na*nb when greater than 1e-10 else 1e-10 (NaN too)
inline float distance_from_norms(DistanceAlgorithm d, float na, float nb, float dot) {
  if (d == DistanceAlgorithm::L2Sqr) return (na + nb) - (dot + dot);
  float p = na * nb;
  float m = p > kCosineFloor ? p : kCosineFloor;
  return 1.0f - dot / m;
}

// The distance between two vectors of any lengths; never fails.
struct DistanceAdapter {
  static float distance(DistanceAlgorithm d, std::span<const float> a, std::span<const float> b);
};

}  // namespace tarnvale

#endif  // TARNVALE_DISTANCE_DISTANCE_H_
