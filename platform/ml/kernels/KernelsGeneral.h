#pragma once
// Internal: the general forms of operations whose common forms have their own fast kernels.
// The common kernels hand over to these when the input needs them.
#include "platform/ml/graph/Kernels.h"

namespace platform::ml {

// conv over [N, C, D, H, W] with weight [Cout, C/groups, kD, kH, kW].
void conv3d(OpContext& c);
// avg_pool / max_pool / l2_pool over [N, C, D, H, W].
enum class Pool3d { avg, max, l2 };
void pool3d(OpContext& c, Pool3d kind);
// layer_norm over any set of axes (all when none are given), adjacent or not.
void layerNormAnyAxes(OpContext& c, const Tensor& x, const Tensor* gamma, const Tensor* beta, double eps,
                      const std::optional<std::vector<int64_t>>& axes);
// Mean and (biased) variance of n contiguous floats, summed in double.
void rowMeanVariance(const float* p, int64_t n, double& mean, double& variance);

}  // namespace platform::ml
