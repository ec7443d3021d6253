#pragma once
// Internal: the general forms of operations whose common forms have their own fast kernels.
// The common kernels hand over to these when the input needs them.
#include "platform/ml/graph/Kernels.h"

namespace platform::ml {

// The arguments of a convolution or a pooling, bound when its kernel is built.
struct WindowArgs {
  explicit WindowArgs(const KernelInfo& info)
      : x(info.input("x")),
        weight(info.arg("weight")),
        bias(info.arg("bias")),
        strides(info.arg("strides")),
        dilations(info.arg("dilations")),
        pad(info.arg("pad")),
        padType(info.arg("pad_type")),
        groups(info.arg("groups")),
        outputShape(info.arg("output_shape")),
        kernelSizes(info.arg("kernel_sizes")),
        ceilMode(info.arg("ceil_mode")),
        excludePadding(info.arg("exclude_padding_from_average")) {}
  Arg x, weight, bias, strides, dilations, pad, padType, groups, outputShape, kernelSizes, ceilMode, excludePadding;
};

// conv over [N, C, D, H, W] with weight [Cout, C/groups, kD, kH, kW].
void conv3d(OpContext& c, const WindowArgs& a);
// avg_pool / max_pool / l2_pool over [N, C, D, H, W].
enum class Pool3d { avg, max, l2 };
void pool3d(OpContext& c, const WindowArgs& a, Pool3d kind);
// layer_norm over any set of axes (all when none are given), adjacent or not.
void layerNormAnyAxes(OpContext& c, const Tensor& x, const Tensor* gamma, const Tensor* beta, double eps,
                      const std::optional<std::vector<int64_t>>& axes);
// Mean and (biased) variance of n contiguous floats, summed in double.
void rowMeanVariance(const float* p, int64_t n, double& mean, double& variance);

}  // namespace platform::ml
