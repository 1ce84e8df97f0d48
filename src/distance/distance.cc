#include "distance/distance.h"

#if defined(__x86_64__)
#include <immintrin.h>

// GCC 12 reports the deliberately undefined lanes inside its own AVX-512
// intrinsics (_mm512_undefined_*) as maybe-uninitialized; they never reach a
// result.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <cmath>
#include <initializer_list>
#include <string>

#include "common/panic.h"
#include "distance/dot_kernels.h"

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

// Every kernel below keeps one accumulator per row, in one SIMD lane, and adds
// that row's terms in index order; the lanes only share instructions. Each
// product is formed as row element times query element, as in dot_product.
// (A NaN's payload may differ between kernels, as it may between compilers;
// that a result is NaN never does.)

float plain_dot(const float* row, const float* q, size_t n) {
  return dot_product(std::span<const float>(row, n), std::span<const float>(q, n));
}

// kSquares: each row's sum of squares (q is unused), as sum_of_squares forms
// it; otherwise its dot product with q. One flag through every kernel, so the
// two sums share their code.
template <bool kSquares>
float plain_one(const float* row, const float* q, size_t n) {
  if constexpr (kSquares) {
    return sum_of_squares(std::span<const float>(row, n));
  } else {
    return plain_dot(row, q, n);
  }
}

template <bool kSquares>
void many_scalar(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
  for (size_t j = 0; j < count; ++j) out[j] = plain_one<kSquares>(rows[j], q, n);
}

// Runs a kernel over `count` rows in blocks of kLanes * kMaxGroups; the last,
// partial block is padded to whole groups with repeats of its last row (whose
// results are dropped). One sum alone is bound by the latency of its
// additions, so a group costs little more than one row, and several groups
// side by side overlap their addition chains. A single row left over takes
// the plain loop.
//
// A graph search hands over mostly partial blocks of a few rows, where the
// cost of getting to the kernel weighs: this is inlined into each kernel's
// entry point, so that the kernel is called directly rather than through a
// pointer, and only the padding slots in use are written. Measured at 128
// floats, blocks of 2 to 24 rows took 4-12% less time than through an
// outlined call that cleared every slot first.
template <bool kSquares, size_t kLanes, size_t kMaxGroups, typename Kernel>
[[gnu::always_inline]] inline void run_in_blocks(const float* q, size_t n,
                                                 const float* const* rows, size_t count,
                                                 float* out, Kernel kernel) {
  constexpr size_t kBlock = kLanes * kMaxGroups;
  size_t j = 0;
  for (; j + kBlock <= count; j += kBlock) kernel(kMaxGroups, q, n, rows + j, out + j);
  const size_t left = count - j;
  if (left == 0) return;
  if (left == 1) {
    out[j] = plain_one<kSquares>(rows[j], q, n);
    return;
  }
  const size_t groups = (left + kLanes - 1) / kLanes;
  const float* r[kBlock];  // the first groups * kLanes are set, and only they are read
  float tmp[kBlock];
  for (size_t t = 0; t < groups * kLanes; ++t) r[t] = rows[j + (t < left ? t : left - 1)];
  kernel(groups, q, n, r, tmp);
  for (size_t t = 0; t < left; ++t) out[j + t] = tmp[t];
}

// How far ahead of the sums each row is asked for. A kernel reads its rows
// side by side, a few floats of each at a step, so the processor's own
// prefetcher follows up to 32 streams at once and falls behind on long rows:
// the search's first lines of each row (prefetched before the call) are
// soon used up, and the sums then wait for every further line. Asking for
// the line 256 bytes ahead in each row, one line a row per line's worth of
// steps, measured (old and new side by side) on rows of 784 floats: builds
// 6-12% faster (one row at a time and the parallel batch), searches 10-20%;
// on 100,000 rows of 128 about 5%, and no change where the rows stay in
// the caches (10,000 rows of 128). 128 or 512 bytes ahead gained about half
// as much on rows of 784, and 1 KiB nothing.
constexpr size_t kAheadFloats = 64;

// At step i (a multiple of 4, four floats of every row per step), asks for
// the line kAheadFloats ahead in the rows k, k + 4, ... of the group rg of
// `lanes` rows, k = (i / 4) % 4: every row once in four steps, one line.
// Not past the end of a row. Only a hint: no result depends on it.
inline void prefetch_ahead(const float* const* rg, size_t lanes, size_t i, size_t n) {
  if (i + kAheadFloats >= n) return;
  for (size_t k = (i / 4) % 4; k < lanes; k += 4) __builtin_prefetch(rg[k] + i + kAheadFloats);
}

#if defined(__x86_64__)
#define TARNVALE_X86_KERNELS 1

// The products of row values x with the query's qv (or, for squares, with
// x itself), at each width.
template <bool kSquares>
inline __m128 times(__m128 x, __m128 qv) {
  return _mm_mul_ps(x, kSquares ? x : qv);
}

template <bool kSquares>
__attribute__((target("avx2"))) inline __m256 times(__m256 x, __m256 qv) {
  return _mm256_mul_ps(x, kSquares ? x : qv);
}

template <bool kSquares>
__attribute__((target("avx512f"))) inline __m512 times(__m512 x, __m512 qv) {
  return _mm512_mul_ps(x, kSquares ? x : qv);
}

// --- SSE: four rows per group -------------------------------------------
// The products of four elements of each row are formed together, then
// transposed so that one vector addition adds element i of all four rows,
// and the next adds element i + 1.
template <bool kSquares, size_t G>
void sse_rows(const float* q, size_t n, const float* const* r, float* out) {
  __m128 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 qv = kSquares ? _mm_setzero_ps() : _mm_loadu_ps(q + i);
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 4 * g;
      prefetch_ahead(rg, 4, i, n);
      __m128 a = times<kSquares>(_mm_loadu_ps(rg[0] + i), qv);
      __m128 b = times<kSquares>(_mm_loadu_ps(rg[1] + i), qv);
      __m128 c = times<kSquares>(_mm_loadu_ps(rg[2] + i), qv);
      __m128 d = times<kSquares>(_mm_loadu_ps(rg[3] + i), qv);
      _MM_TRANSPOSE4_PS(a, b, c, d);
      acc[g] = _mm_add_ps(acc[g], a);
      acc[g] = _mm_add_ps(acc[g], b);
      acc[g] = _mm_add_ps(acc[g], c);
      acc[g] = _mm_add_ps(acc[g], d);
    }
  }
  for (; i < n; ++i) {
    const __m128 qv = kSquares ? _mm_setzero_ps() : _mm_set1_ps(q[i]);
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 4 * g;
      const __m128 rv = _mm_setr_ps(rg[0][i], rg[1][i], rg[2][i], rg[3][i]);
      acc[g] = _mm_add_ps(acc[g], times<kSquares>(rv, qv));
    }
  }
  for (size_t g = 0; g < G; ++g) _mm_storeu_ps(out + 4 * g, acc[g]);
}

template <bool kSquares>
void many_sse(const float* q, size_t n, const float* const* rows, size_t count, float* out) {
  run_in_blocks<kSquares, 4, 2>(
      q, n, rows, count, out,
      [](size_t groups, const float* q, size_t n, const float* const* r, float* o) {
        if (groups == 1) {
          sse_rows<kSquares, 1>(q, n, r, o);
        } else {
          sse_rows<kSquares, 2>(q, n, r, o);
        }
      });
}

// --- AVX2: eight rows per group -----------------------------------------
// Rows g and g + 4 share one register, four elements in each 128-bit half;
// a 4x4 transpose within each half then leaves element i of rows 0..7 in
// lanes 0..7 of one register. No lane ever sees another row's terms.
__attribute__((target("avx2"))) inline __m256 avx2_pair(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

template <bool kSquares, size_t G>
__attribute__((target("avx2"))) void avx2_rows(const float* q, size_t n, const float* const* r,
                                                float* out) {
  __m256 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm256_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256 qv = kSquares ? _mm256_setzero_ps()
                               : _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + i));
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 8 * g;
      prefetch_ahead(rg, 8, i, n);
      const __m256 a = times<kSquares>(avx2_pair(rg[0] + i, rg[4] + i), qv);
      const __m256 b = times<kSquares>(avx2_pair(rg[1] + i, rg[5] + i), qv);
      const __m256 c = times<kSquares>(avx2_pair(rg[2] + i, rg[6] + i), qv);
      const __m256 d = times<kSquares>(avx2_pair(rg[3] + i, rg[7] + i), qv);
      const __m256 ab_lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1
      const __m256 ab_hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3
      const __m256 cd_lo = _mm256_unpacklo_ps(c, d);  // c0 d0 c1 d1
      const __m256 cd_hi = _mm256_unpackhi_ps(c, d);  // c2 d2 c3 d3
      acc[g] = _mm256_add_ps(acc[g], _mm256_shuffle_ps(ab_lo, cd_lo, 0x44));  // element i
      acc[g] = _mm256_add_ps(acc[g], _mm256_shuffle_ps(ab_lo, cd_lo, 0xEE));  // i + 1
      acc[g] = _mm256_add_ps(acc[g], _mm256_shuffle_ps(ab_hi, cd_hi, 0x44));  // i + 2
      acc[g] = _mm256_add_ps(acc[g], _mm256_shuffle_ps(ab_hi, cd_hi, 0xEE));  // i + 3
    }
  }
  for (; i < n; ++i) {
    const __m256 qv = kSquares ? _mm256_setzero_ps() : _mm256_set1_ps(q[i]);
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 8 * g;
      const __m256 rv = _mm256_setr_ps(rg[0][i], rg[1][i], rg[2][i], rg[3][i], rg[4][i],
                                       rg[5][i], rg[6][i], rg[7][i]);
      acc[g] = _mm256_add_ps(acc[g], times<kSquares>(rv, qv));
    }
  }
  for (size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

template <bool kSquares>
__attribute__((target("avx2"))) void avx2_groups(size_t groups, const float* q, size_t n,
                                                 const float* const* r, float* out) {
  switch (groups) {
    case 1: avx2_rows<kSquares, 1>(q, n, r, out); break;
    case 2: avx2_rows<kSquares, 2>(q, n, r, out); break;
    case 3: avx2_rows<kSquares, 3>(q, n, r, out); break;
    default: avx2_rows<kSquares, 4>(q, n, r, out); break;
  }
}

template <bool kSquares>
__attribute__((target("avx2"))) void many_avx2(const float* q, size_t n,
                                               const float* const* rows, size_t count,
                                               float* out) {
  run_in_blocks<kSquares, 8, 4>(q, n, rows, count, out, avx2_groups<kSquares>);
}

// --- AVX-512: sixteen rows per group ------------------------------------
// As above with four 128-bit blocks per register: rows g, g + 4, g + 8 and
// g + 12 share a register, and the in-block transpose leaves element i of
// rows 0..15 in lanes 0..15.
__attribute__((target("avx512f"))) inline __m512 avx512_quad(const float* a, const float* b,
                                                             const float* c, const float* d) {
  __m512 v = _mm512_zextps128_ps512(_mm_loadu_ps(a));
  v = _mm512_insertf32x4(v, _mm_loadu_ps(b), 1);
  v = _mm512_insertf32x4(v, _mm_loadu_ps(c), 2);
  return _mm512_insertf32x4(v, _mm_loadu_ps(d), 3);
}

template <bool kSquares, size_t G>
__attribute__((target("avx512f"))) void avx512_rows(const float* q, size_t n,
                                                    const float* const* r, float* out) {
  __m512 acc[G];
  for (size_t g = 0; g < G; ++g) acc[g] = _mm512_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m512 qv = kSquares ? _mm512_setzero_ps() : _mm512_broadcast_f32x4(_mm_loadu_ps(q + i));
#pragma GCC unroll 4
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 16 * g;
      prefetch_ahead(rg, 16, i, n);
      const __m512 a =
          times<kSquares>(avx512_quad(rg[0] + i, rg[4] + i, rg[8] + i, rg[12] + i), qv);
      const __m512 b =
          times<kSquares>(avx512_quad(rg[1] + i, rg[5] + i, rg[9] + i, rg[13] + i), qv);
      const __m512 c =
          times<kSquares>(avx512_quad(rg[2] + i, rg[6] + i, rg[10] + i, rg[14] + i), qv);
      const __m512 d =
          times<kSquares>(avx512_quad(rg[3] + i, rg[7] + i, rg[11] + i, rg[15] + i), qv);
      const __m512 ab_lo = _mm512_unpacklo_ps(a, b);
      const __m512 ab_hi = _mm512_unpackhi_ps(a, b);
      const __m512 cd_lo = _mm512_unpacklo_ps(c, d);
      const __m512 cd_hi = _mm512_unpackhi_ps(c, d);
      acc[g] = _mm512_add_ps(acc[g], _mm512_shuffle_ps(ab_lo, cd_lo, 0x44));  // element i
      acc[g] = _mm512_add_ps(acc[g], _mm512_shuffle_ps(ab_lo, cd_lo, 0xEE));  // i + 1
      acc[g] = _mm512_add_ps(acc[g], _mm512_shuffle_ps(ab_hi, cd_hi, 0x44));  // i + 2
      acc[g] = _mm512_add_ps(acc[g], _mm512_shuffle_ps(ab_hi, cd_hi, 0xEE));  // i + 3
    }
  }
  for (; i < n; ++i) {
    const __m512 qv = kSquares ? _mm512_setzero_ps() : _mm512_set1_ps(q[i]);
    for (size_t g = 0; g < G; ++g) {
      const float* const* rg = r + 16 * g;
      const __m512 rv = _mm512_setr_ps(rg[0][i], rg[1][i], rg[2][i], rg[3][i], rg[4][i],
                                       rg[5][i], rg[6][i], rg[7][i], rg[8][i], rg[9][i],
                                       rg[10][i], rg[11][i], rg[12][i], rg[13][i], rg[14][i],
                                       rg[15][i]);
      acc[g] = _mm512_add_ps(acc[g], times<kSquares>(rv, qv));
    }
  }
  for (size_t g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

template <bool kSquares>
__attribute__((target("avx512f"))) void avx512_groups(size_t groups, const float* q, size_t n,
                                                     const float* const* r, float* out) {
  if (groups == 1) {
    avx512_rows<kSquares, 1>(q, n, r, out);
  } else {
    avx512_rows<kSquares, 2>(q, n, r, out);
  }
}

template <bool kSquares>
__attribute__((target("avx512f"))) void many_avx512(const float* q, size_t n,
                                                   const float* const* rows, size_t count,
                                                   float* out) {
  // Eight rows or fewer fit one group of the narrower kernel, whose
  // registers are half as wide; every processor with this kernel has it.
  if (count <= 8) {
    many_avx2<kSquares>(q, n, rows, count, out);
    return;
  }
  run_in_blocks<kSquares, 16, 2>(q, n, rows, count, out, avx512_groups<kSquares>);
}

#endif  // __x86_64__

using ManyFn = void (*)(const float*, size_t, const float* const*, size_t, float*);

template <bool kSquares>
ManyFn kernel_fn(DotKernel k) {
  switch (k) {
    case DotKernel::kScalar: return many_scalar<kSquares>;
#if TARNVALE_X86_KERNELS
    case DotKernel::kSse: return many_sse<kSquares>;
    case DotKernel::kAvx2: return many_avx2<kSquares>;
    case DotKernel::kAvx512: return many_avx512<kSquares>;
#endif
    default: return nullptr;
  }
}

bool cpu_has(DotKernel k) {
  switch (k) {
    case DotKernel::kScalar: return true;
#if TARNVALE_X86_KERNELS
    case DotKernel::kSse: return true;  // part of the x86-64 baseline
    case DotKernel::kAvx2: return __builtin_cpu_supports("avx2");
    case DotKernel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2");
#endif
    default: return false;
  }
}

// The first kernel of `order` that this processor runs, else the plain loop.
DotKernel first_available(std::initializer_list<DotKernel> order) {
  for (DotKernel k : order) {
    if (dot_kernel_available(k)) return k;
  }
  return DotKernel::kScalar;
}

// The widest kernel this processor runs.
DotKernel widest_kernel() {
  return first_available({DotKernel::kAvx512, DotKernel::kAvx2, DotKernel::kSse});
}

// Dot products serve the searches (active_dot_kernel). Sums of squares run
// over whole stored rows one after another (the norms of a loaded index),
// where the widest kernel keeps ahead: measured over 60,000 rows of 784
// floats, AVX-512 took 7% less time than AVX2 (about even at 128 floats).
template <bool kSquares>
ManyFn active_fn() {
  static const ManyFn fn = kernel_fn<kSquares>(kSquares ? widest_kernel() : active_dot_kernel());
  return fn;
}

}  // namespace

bool dot_kernel_available(DotKernel k) { return kernel_fn<false>(k) != nullptr && cpu_has(k); }

// Chosen once, on first use; every thread sees the same choice. AVX2 comes
// before AVX-512: it fills a register (eight values) with one lane
// insertion, where AVX-512 needs three for sixteen values, and insertions
// and transposes share one execution port. Measured on a graph search (one
// query against 8 to 32 rows at a time), 128-float rows were searched 8-11%
// faster and 784-float rows 4% faster. The AVX-512 kernel still forms the
// sums of squares (active_fn).
DotKernel active_dot_kernel() {
  static const DotKernel chosen =
      first_available({DotKernel::kAvx2, DotKernel::kAvx512, DotKernel::kSse});
  return chosen;
}

void dot_product_many(const float* q, size_t n, const float* const* rows, size_t count,
                      float* out) {
  active_fn<false>()(q, n, rows, count, out);
}

void sum_of_squares_many(const float* const* rows, size_t n, size_t count, float* out) {
  active_fn<true>()(nullptr, n, rows, count, out);
}

const char* dot_kernel_name(DotKernel k) {
  switch (k) {
    case DotKernel::kScalar: return "scalar";
    case DotKernel::kSse: return "sse";
    case DotKernel::kAvx2: return "avx2";
    case DotKernel::kAvx512: return "avx512";
  }
  return "unknown";
}

void dot_product_many_with(DotKernel k, const float* q, size_t n, const float* const* rows,
                           size_t count, float* out) {
  if (!dot_kernel_available(k)) panic(std::string("dot kernel ") + dot_kernel_name(k) + " is not available");
  kernel_fn<false>(k)(q, n, rows, count, out);
}

void sum_of_squares_many_with(DotKernel k, const float* const* rows, size_t n, size_t count,
                              float* out) {
  if (!dot_kernel_available(k)) panic(std::string("dot kernel ") + dot_kernel_name(k) + " is not available");
  kernel_fn<true>(k)(nullptr, n, rows, count, out);
}

float norm_of(DistanceAlgorithm d, std::span<const float> v) {
  float s = sum_of_squares(v);
  return d == DistanceAlgorithm::L2Sqr ? s : std::sqrt(s);
}

float DistanceAdapter::distance(DistanceAlgorithm d, std::span<const float> a,
                                std::span<const float> b) {
  // The same formula as from cached norms; for Cosine that means the product
  // of the two roots, not the root of the product (the two round differently).
  return distance_from_norms(d, norm_of(d, a), norm_of(d, b), dot_product(a, b));
}

}  // namespace tarnvale
