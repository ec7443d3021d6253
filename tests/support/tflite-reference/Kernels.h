#pragma once
// Float32 NHWC kernels for the operations of small vision networks: plain loops over the file's own
// layout, independent of the runtime's graph. Shapes are checked by the loader before a kernel runs;
// the kernels trust them.
#include <cstdint>
#include <vector>

#include "platform/ml/tflite/Network.h"

namespace vantrel::tflitereference::kernels {

using platform::ml::tflite::detail::Activation;
using platform::ml::tflite::detail::Binary;
using platform::ml::tflite::detail::nearestIndex;
using platform::ml::tflite::detail::Unary;
using platform::ml::tflite::detail::Window;

struct Shape4 {
  int64_t n = 1, h = 1, w = 1, c = 1;
  int64_t count() const { return n * h * w * c; }
};

// Called once before the first product: the kernels split work over the shared pool themselves.
void useSingleThreadedBlas();

void applyActivation(float* data, int64_t count, Activation a);

// weights [outC, kh, kw, inC]; bias may be null.
void conv2d(const float* in, Shape4 is, const float* weights, const float* bias, int64_t outC, const Window& win,
            Activation act, float* out, std::vector<float>& scratch);
// weights [1, kh, kw, inC * multiplier].
void depthwiseConv2d(const float* in, Shape4 is, const float* weights, const float* bias, int64_t multiplier,
                     const Window& win, Activation act, float* out);
// Averages count only the window cells inside the input.
void averagePool(const float* in, Shape4 is, const Window& win, Activation act, float* out);
void maxPool(const float* in, Shape4 is, const Window& win, Activation act, float* out);
// weights [outC, kh, kw, inC]; output pixel (y, x) gathers input (i, j) where y = i * sh + ky - padTop.
void transposeConv(const float* in, Shape4 is, const float* weights, const float* bias, Shape4 os, const Window& win,
                   float* out);
void resizeBilinear(const float* in, Shape4 is, int64_t outH, int64_t outW, bool alignCorners, bool halfPixelCenters,
                    float* out);
void resizeNearest(const float* in, Shape4 is, int64_t outH, int64_t outW, bool alignCorners, bool halfPixelCenters,
                   float* out);

// Numpy-style broadcasting of a and b to `os` (ranks aligned to the right, already checked).
void binary(Binary op, const float* a, const std::vector<int64_t>& as, const float* b, const std::vector<int64_t>& bs,
            const std::vector<int64_t>& os, Activation act, float* out);

void unary(Unary op, const float* in, int64_t count, float* out);

// Mean over the axes flagged in `reduce`; the output has the input's count with those axes removed.
void mean(const float* in, const std::vector<int64_t>& shape, const std::vector<bool>& reduce, float* out);
// Softmax over the last axis.
void softmax(const float* in, int64_t rows, int64_t depth, float beta, float* out);
void concatenate(const std::vector<const float*>& ins, const std::vector<int64_t>& axisSizes, int64_t outer,
                 int64_t inner, float* out);
// Constant padding; `pads` holds (before, after) per axis.
void pad(const float* in, const std::vector<int64_t>& shape, const std::vector<std::pair<int64_t, int64_t>>& pads,
         float value, float* out);
// out[rows, outC] = in[rows, inC] x weights[outC, inC]^T + bias.
void fullyConnected(const float* in, int64_t rows, int64_t inC, const float* weights, const float* bias, int64_t outC,
                    Activation act, float* out);

}  // namespace vantrel::tflitereference::kernels
