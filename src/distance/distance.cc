#include "distance/distance.h"

#include <emmintrin.h>
#include <xmmintrin.h>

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

namespace {

// Four sums side by side, one per SIMD lane: the products of four elements of
// each row are formed together, then transposed so that one vector addition
// adds element i of all four rows, and the next adds element i + 1. Each lane
// therefore sees exactly its own row's terms in index order.
struct Lanes4 {
  __m128 acc = _mm_set1_ps(-0.0f);

  inline void step4(const float* q, const float* r0, const float* r1, const float* r2,
                    const float* r3, size_t i) {
    const __m128 qv = _mm_loadu_ps(q + i);
    __m128 a = _mm_mul_ps(_mm_loadu_ps(r0 + i), qv);
    __m128 b = _mm_mul_ps(_mm_loadu_ps(r1 + i), qv);
    __m128 c = _mm_mul_ps(_mm_loadu_ps(r2 + i), qv);
    __m128 d = _mm_mul_ps(_mm_loadu_ps(r3 + i), qv);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    acc = _mm_add_ps(acc, a);
    acc = _mm_add_ps(acc, b);
    acc = _mm_add_ps(acc, c);
    acc = _mm_add_ps(acc, d);
  }

  inline void step1(const float* q, const float* r0, const float* r1, const float* r2,
                    const float* r3, size_t i) {
    const __m128 qv = _mm_set1_ps(q[i]);
    const __m128 rv = _mm_setr_ps(r0[i], r1[i], r2[i], r3[i]);
    acc = _mm_add_ps(acc, _mm_mul_ps(rv, qv));
  }
};

// Eight rows: two independent groups of four, interleaved so that the
// processor overlaps their addition chains.
void dot8(const float* q, size_t n, const float* const* r, float* out) {
  Lanes4 g0, g1;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    g0.step4(q, r[0], r[1], r[2], r[3], i);
    g1.step4(q, r[4], r[5], r[6], r[7], i);
  }
  for (; i < n; ++i) {
    g0.step1(q, r[0], r[1], r[2], r[3], i);
    g1.step1(q, r[4], r[5], r[6], r[7], i);
  }
  _mm_storeu_ps(out, g0.acc);
  _mm_storeu_ps(out + 4, g1.acc);
}

void dot4(const float* q, size_t n, const float* const* r, float* out) {
  Lanes4 g;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) g.step4(q, r[0], r[1], r[2], r[3], i);
  for (; i < n; ++i) g.step1(q, r[0], r[1], r[2], r[3], i);
  _mm_storeu_ps(out, g.acc);
}

}  // namespace

void dot_product_many(const float* q, size_t n, const float* const* rows, size_t count,
                      float* out) {
  // One sum alone is bound by the latency of its additions; padding a group
  // with repeats of a row already in it (results dropped) costs little more
  // than the group itself, and a group of eight is the cheapest per row.
  size_t j = 0;
  for (; j + 8 <= count; j += 8) dot8(q, n, rows + j, out + j);
  const size_t left = count - j;
  if (left == 0) return;
  if (left == 1) {
    out[j] = dot_product(std::span<const float>(rows[j], n), std::span<const float>(q, n));
    return;
  }
  const float* r[8];
  float tmp[8];
  const size_t width = left <= 4 ? 4 : 8;
  for (size_t t = 0; t < width; ++t) r[t] = rows[j + (t < left ? t : 0)];
  if (width == 4) {
    dot4(q, n, r, tmp);
  } else {
    dot8(q, n, r, tmp);
  }
  for (size_t t = 0; t < left; ++t) out[j + t] = tmp[t];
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
