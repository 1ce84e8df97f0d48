// The kernels behind dot_product_many.
//
// Each kernel computes several dot products side by side, one SIMD lane per
// row, so that every sum keeps its own accumulator and adds its terms in index
// order: the results are bit-identical to the plain loop of dot_product. The
// kernels for dot products (active_dot_kernel says which) and for sums of
// squares are chosen once, at run time, among those the processor supports;
// the others stay callable so that tests can hold each against the plain
// loop.
#ifndef TARNVALE_DISTANCE_DOT_KERNELS_H_
#define TARNVALE_DISTANCE_DOT_KERNELS_H_

#include <cstddef>

namespace tarnvale {

enum class DotKernel {
  kScalar,  // the plain loop, one row after another: the reference
  kSse,     // groups of four rows (x86-64 baseline)
  kAvx2,    // groups of eight rows
  kAvx512,  // groups of sixteen rows
};

inline constexpr DotKernel kAllDotKernels[] = {DotKernel::kScalar, DotKernel::kSse,
                                               DotKernel::kAvx2, DotKernel::kAvx512};

const char* dot_kernel_name(DotKernel k);

// True when this build has the kernel and this processor can run it.
bool dot_kernel_available(DotKernel k);

// The kernel dot_product_many uses (sum_of_squares_many uses the widest).
DotKernel active_dot_kernel();

// dot_product_many through the given kernel; it must be available.
void dot_product_many_with(DotKernel k, const float* q, size_t n, const float* const* rows,
                           size_t count, float* out);
// sum_of_squares_many through the given kernel; it must be available.
void sum_of_squares_many_with(DotKernel k, const float* const* rows, size_t n, size_t count,
                              float* out);

}  // namespace tarnvale

#endif  // TARNVALE_DISTANCE_DOT_KERNELS_H_
