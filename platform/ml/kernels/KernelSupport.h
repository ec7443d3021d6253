#pragma once
// Small helpers shared by several kernel files.
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {

inline void copyWords(Tensor& dst, int64_t dOff, const Tensor& src, int64_t sOff, int64_t n) {
  if (n > 0) std::memcpy(dst.i() + dOff, src.i() + sOff, static_cast<size_t>(n) * 4);
}

// y = x under a new shape: x's buffer is taken over when x dies here, copied otherwise.
inline void relabel(OpContext& c, Arg xa, const Tensor& x, const Shape& shape) {
  Tensor& y = c.out(0);
  if (c.node.movesInput) {
    y.swap(c.session.mutableValue(c.tuple(xa).front()));
    y.reshape(shape);
    return;
  }
  y.reset(x.type(), shape);
  copyWords(y, 0, x, 0, x.count());
}

// outer x n x inner around one axis.
inline void splitAt(const Shape& s, int64_t axis, int64_t& outer, int64_t& n, int64_t& inner) {
  outer = 1;
  inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= s[static_cast<size_t>(k)];
  n = s.empty() ? 1 : s[static_cast<size_t>(axis)];
  for (size_t k = static_cast<size_t>(axis) + 1; k < s.size(); ++k) inner *= s[k];
}
inline void requireFloat(OpContext& c, const Tensor& t, const char* what) {
  if (!t.isFloat()) c.fail(std::string(what) + " must be a floating tensor");
}

// No default: the argument must be given.
constexpr int64_t kRequired = std::numeric_limits<int64_t>::min();

// An `axis` parameter, read when the kernel is built where it is a constant and the input's rank
// is declared: checked against that rank (plus `extra` for operations that add an axis) and kept
// normalised for it. An input of another rank, or an axis known only while running, reads it on
// each run.
class AxisParam {
 public:
  AxisParam(const KernelInfo& info, Arg input, int64_t def, int64_t extra = 0, bool scalarsAsVectors = false)
      : arg_(info.arg("axis")), def_(def) {
    if (!info.known(arg_)) return;
    int64_t r = info.declaredRank(input, scalarsAsVectors);
    if (r < 0) return;
    rank_ = r + extra;
    axis_ = info.axis(read(info), rank_);
  }
  // The axis for an input of rank `rank` (already including `extra`).
  int64_t operator()(const NodeView& c, int64_t rank) const {
    return rank == rank_ ? axis_ : c.axis(read(c), rank);
  }

 private:
  int64_t read(const NodeView& c) const { return def_ == kRequired ? c.intParam(arg_) : c.intParam(arg_, def_); }
  Arg arg_;
  int64_t def_;
  int64_t rank_ = -1, axis_ = 0;
};

}  // namespace platform::ml
