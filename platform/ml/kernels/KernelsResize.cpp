// resize: the last `resized_dims` axes of x take their sizes from a shape computed while running
// (0 keeps x's size), sampled with the grid conventions of resize_bilinear and interpolated
// linearly along each axis in turn, or by nearest neighbour on the default grid.
#include <cmath>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Grid point i of n over an axis of `in` cells, clamped to [0, in - 1].
double gridPoint(const std::string& mode, int64_t i, int64_t in, int64_t n) {
  // For in = 4, n = 8 and i = 3 the default grid gives 1.5, the two align-corners modes about
  // 1.286, OFFSET_CORNERS 1.3125 and UNALIGN_CORNERS 1.25. A single output point would divide by
  // zero in the align-corners formula, so ALIGN_CORNERS takes the centre and STRICT_ALIGN_CORNERS
  // the first cell.
  double at = static_cast<double>(i), xin = static_cast<double>(in), xout = static_cast<double>(n), p;
  if (mode == "STRICT_ALIGN_CORNERS" || mode == "ALIGN_CORNERS")
    p = n == 1 ? (mode == "ALIGN_CORNERS" ? (xin - 1) / 2 : 0.0) : at * (xin - 1) / (xout - 1);
  else if (mode == "OFFSET_CORNERS")
    p = (at + 0.5) * std::max(1.0, xin - 1) / xout;
  else if (mode == "UNALIGN_CORNERS")
    p = (at + 0.5) * xin / xout - 0.5;
  else
    p = at * xin / xout;
  // The clamp needs in >= 1, or its upper bound falls below the lower one. run ensures this by
  // refusing to grow an empty axis.
  return std::clamp(p, 0.0, xin - 1);
}

class Resize final : public OpKernel {
 public:
  explicit Resize(const KernelInfo& info)
      : x_(info.arg("x")),
        shape_(info, "shape"),
        resizedDims_(info, "resized_dims"),
        interpolationMode_(info, "interpolation_mode", "LINEAR"),
        samplingMode_(info, "sampling_mode", "DEFAULT") {}
  void run(OpContext& c) const override;

 private:
  Arg x_;
  Param<std::vector<int64_t>> shape_;
  Param<int64_t> resizedDims_;
  Param<std::string> interpolationMode_;
  Param<std::string> samplingMode_;
};

void Resize::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  std::vector<int64_t> shape = shape_(c);
  int64_t dims = resizedDims_(c);
  std::string interp = interpolationMode_(c);
  std::string mode = samplingMode_(c);
  if (mode != "DEFAULT" && mode != "STRICT_ALIGN_CORNERS" && mode != "ALIGN_CORNERS" && mode != "OFFSET_CORNERS" &&
      mode != "UNALIGN_CORNERS")
    c.fail("unknown sampling_mode '" + mode + "'");
  if (interp != "LINEAR" && interp != "NEAREST_NEIGHBOR") c.fail("unknown interpolation_mode '" + interp + "'");
  if (interp == "NEAREST_NEIGHBOR" && mode != "DEFAULT")
    c.fail("nearest-neighbour resizing is supported with the DEFAULT sampling mode only");
  int64_t K = static_cast<int64_t>(shape.size());
  // These bounds keep both index computations in the loop below from going negative.
  if (dims < 0 || dims > K || K > x.rank())
    c.fail("resized_dims " + std::to_string(dims) + " does not fit a shape of " + std::to_string(K) +
           " values and x of rank " + std::to_string(x.rank()));
  Shape out = x.shape();
  for (int64_t k = 0; k < dims; ++k) {
    // Only the last dims values of shape are used, matched to the last axes of x. With x [1, 3, 8,
    // 8], dims 2 and shape [16, 0], the output is [1, 3, 16, 8].
    int64_t target = shape[static_cast<size_t>(K - dims + k)];
    size_t axis = static_cast<size_t>(x.rank() - dims + k);
    if (target < 0 || target > (int64_t{1} << 24)) c.fail("target size out of range");
    if (target > 0) out[axis] = target;
    // An empty axis may stay empty, but there is no cell to sample for a positive target.
    if (out[axis] > 0 && x.shape()[axis] == 0) c.fail("cannot resize an empty axis");
  }
  // One axis at a time: cur holds x resized along the axes handled so far.
  Tensor cur = x, next;
  // The passes below read and write raw floats, so other element types are converted once up
  // front.
  if (!cur.isFloat()) {
    Tensor f(ElemType::fp32, x.shape());
    for (int64_t k = 0; k < x.count(); ++k) f.f()[k] = static_cast<float>(x.at(k));
    cur = std::move(f);
  }
  for (int64_t k = 0; k < dims; ++k) {
    size_t axis = static_cast<size_t>(x.rank() - dims + k);
    int64_t in = cur.shape()[axis], n = out[axis];
    // At equal size the other modes map each point to itself. OFFSET_CORNERS does not: 4 to 4
    // samples 0.375, 1.125, 1.875 and 2.625, so that pass must still run.
    if (in == n && mode != "OFFSET_CORNERS" && mode != "UNALIGN_CORNERS") continue;
    Shape s = cur.shape();
    s[axis] = n;
    next.reset(ElemType::fp32, s);
    // The axis itself is left out of both products, so they hold for cur and next alike, which
    // differ only in that size.
    int64_t outer = 1, inner = 1;
    for (size_t a = 0; a < axis; ++a) outer *= s[a];
    for (size_t a = axis + 1; a < s.size(); ++a) inner *= s[a];
    for (int64_t i = 0; i < n; ++i) {
      int64_t lo, hi;
      float t;
      if (interp == "NEAREST_NEIGHBOR") {
        lo = hi = std::min(in - 1, static_cast<int64_t>(std::floor(static_cast<double>(i) * in / n)));
        t = 0;
      } else {
        double p = gridPoint(mode, i, in, n);
        lo = static_cast<int64_t>(std::floor(p));
        // At the last cell lo + 1 would be out of range; hi then equals lo, and the two weights
        // fall on the same value.
        hi = std::min(lo + 1, in - 1);
        t = static_cast<float>(p - static_cast<double>(lo));
      }
      for (int64_t o = 0; o < outer; ++o) {
        const float* a = cur.f() + (o * in + lo) * inner;
        const float* b = cur.f() + (o * in + hi) * inner;
        float* d = next.f() + (o * n + i) * inner;
        for (int64_t q = 0; q < inner; ++q) d[q] = a[q] * (1 - t) + b[q] * t;
      }
    }
    // The result becomes the input of the next axis, and the old buffer is reshaped and
    // overwritten there. A skipped axis leaves cur as it was.
    cur.swap(next);
  }
  Tensor& y = c.output(0, out);
  for (int64_t k = 0; k < y.count(); ++k) y.set(k, cur.f()[k]);
}

}  // namespace

void registerResizeKernels() { registerKernel<Resize>("resize"); }

}  // namespace platform::ml
