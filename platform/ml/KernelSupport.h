#pragma once
// Small helpers shared by several kernel files.
#include <cstring>

#include "platform/ml/Kernels.h"

namespace platform::ml {

inline void copyWords(Tensor& dst, int64_t dOff, const Tensor& src, int64_t sOff, int64_t n) {
  if (n > 0) std::memcpy(dst.i() + dOff, src.i() + sOff, static_cast<size_t>(n) * 4);
}

// y = x under a new shape: x's buffer is taken over when x dies here, copied otherwise.
inline void relabel(OpContext& c, const Tensor& x, const Shape& shape) {
  Tensor& y = c.out(0);
  if (c.node.movesInput) {
    y.swap(c.session.mutableValue(c.node.argument("x")->front()));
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

}  // namespace platform::ml
