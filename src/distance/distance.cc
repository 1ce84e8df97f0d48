#include "distance/distance.h"

#include <cmath>

namespace tarnvale {

// The loops below are deliberately plain: one accumulator, index order. The
// compiler may not reassociate float additions (no -ffast-math, no
// contraction), so they compile to exactly the sequential sum.

float sum_of_squares(std::span<const float> v) {
  float s = -0.0f;
  for (size_t i = 0; i < v.size(); ++i) {
    float t = v[i] * v[i];
    s += t;
  }
  return s;
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  float s = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float t = a[i] * b[i];
    s += t;
  }
  return s;
}

float norm_of(DistanceAlgorithm d, std::span<const float> v) {
  float s = sum_of_squares(v);
  return d == DistanceAlgorithm::L2Sqr ? s : std::sqrt(s);
}

float DistanceAdapter::distance(DistanceAlgorithm d, std::span<const float> a,
                                std::span<const float> b) {
  const float sa = sum_of_squares(a);
  const float sb = sum_of_squares(b);
  const float dot = dot_product(a, b);
  if (d == DistanceAlgorithm::L2Sqr) return (sa + sb) - (dot + dot);
  // The product of the two roots, not the root of the product: the two round
  // differently, and the cached-norm form multiplies two cached roots.
  return distance_from_norms(d, std::sqrt(sa), std::sqrt(sb), dot);
}

}  // namespace tarnvale
