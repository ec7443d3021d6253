#pragma once
// Internal to the convolution kernels: the geometry every path reads and one table of loops per
// path.
#include <cstdint>

namespace platform::ml::conv {

struct ConvGeometry {
  int64_t N, C, H, W, Cout, kH, kW, sH, sW, dH, dW, padT, padL, OH, OW, groups;
};

// One path's loops. A null entry means the path has no such loop and the caller takes the
// general route, so a path adds only what it does faster.
struct Paths {
  // Output columns [lo, hi) of row oh of one plane (xc its input, wc its taps), all of whose taps
  // lie inside the input row; sW is 1 or 2. Bit for bit the portable loop's sums.
  void (*depthwiseInterior)(const ConvGeometry& g, const float* xc, const float* wc, int64_t oh, float bias, float* yr,
                            int64_t lo, int64_t hi);
  // All cout outputs y = bias + w x at pixels [p0, p1), with x's cin rows `ldx` apart, y's rows
  // `ldy` apart and wt [cin][cout]; bias may be null.
  void (*productBlock)(const float* x, int64_t ldx, int64_t cin, const float* wt, int64_t cout, const float* bias,
                       float* y, int64_t ldy, int64_t p0, int64_t p1);
  // d[ow] = from[ow * sW] for ow in [lo, hi), sW 1 or 2.
  void (*gatherColumns)(const float* from, int64_t sW, float* d, int64_t lo, int64_t hi);
  // 2x2 max pooling at stride 2 of the OH x OW outputs of one plane of width W whose windows lie
  // inside it; a NaN input is passed over, as the portable loop does.
  void (*maxPool2x2)(const float* x, int64_t W, float* y, int64_t OH, int64_t OW);
};

extern const Paths kPortable;
#if defined(__x86_64__)
extern const Paths kAvx512;
#endif

// The table of the path in use (activeIsa()).
const Paths& paths();

}  // namespace platform::ml::conv
