// Matrix products: linear, matmul and scaled dot-product attention, all through gemm(); einsum is in
// KernelsEinsum.cpp.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

#include "platform/ml/kernels/KernelSupport.h"
#include "platform/ml/simd/VectorMath.h"

namespace platform::ml {
namespace {

// A shape buffer reused by the calling thread, so steady-state predictions do not allocate.
Shape& scratchShape(const Shape& from) {
  thread_local Shape s;
  s.assign(from.begin(), from.end());
  return s;
}

// The weights the plan packed for this product, and the activation it fused into it, are taken
// when the kernel is built.
class Linear final : public OpKernel {
 public:
  explicit Linear(const KernelInfo& info)
      : x_(info.input("x")),
        weight_(info.arg("weight")),
        bias_(info.arg("bias")),
        packed_(info.packed(weight_)),
        activation_(static_cast<Activation>(info.node.activation)) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, weight_, bias_;
  const PackedMatrix* packed_;
  Activation activation_;
};

void Linear::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor* b = c.opt(bias_);
  requireFloat(c, x, "x");
  if (const PackedMatrix* pw = packed_) {
    int64_t K = pw->rows(), N = pw->cols();
    if (x.rank() < 1 || x.dim(-1) != K)
      c.fail("weight has " + std::to_string(K) + " inputs, x has " + (x.rank() ? std::to_string(x.dim(-1)) : "none"));
    if (b && b->count() != N) c.fail("bias does not match the weight");
    Shape& out = scratchShape(x.shape());
    out.back() = N;
    Tensor& y = c.output(0, out);
    packedGemm(x.count() / K, x.f(), K, 1, *pw, b ? b->f() : nullptr, y.f(), N, 1, 0, activation_);
    return;
  }
  const Tensor& w = c.in(weight_);
  requireFloat(c, w, "weight");
  if (w.rank() != 2 || x.rank() < 1) c.fail("weight must be [out, in] and x at least rank 1");
  int64_t K = x.dim(-1), N = w.dim(0);
  if (w.dim(1) != K) c.fail("weight has " + std::to_string(w.dim(1)) + " inputs, x has " + std::to_string(K));
  if (b && b->count() != N) c.fail("bias does not match the weight");
  Shape& out = scratchShape(x.shape());
  out.back() = N;
  Tensor& y = c.output(0, out);
  int64_t M = K ? x.count() / K : shapeCount(out) / std::max<int64_t>(N, 1);
  float* yp = y.f();
  if (b) {
    for (int64_t m = 0; m < M; ++m) std::memcpy(yp + m * N, b->f(), static_cast<size_t>(N) * 4);
  }
  gemm(false, true, M, N, K, 1.0f, x.f(), K, w.f(), K, b ? 1.0f : 0.0f, yp, N);
}

// Batched matmul with numpy broadcasting of the batch dimensions.
class Matmul final : public OpKernel {
 public:
  explicit Matmul(const KernelInfo& info)
      : x_(info.input("x")),
        y_(info.input("y")),
        transposeX_(info, "transpose_x", false),
        transposeY_(info, "transpose_y", false),
        packed_(info.packed(y_)),
        activation_(static_cast<Activation>(info.node.activation)) {}
  void run(OpContext& c) const override;

 private:
  Arg x_, y_;
  Param<bool> transposeX_, transposeY_;
  const PackedMatrix* packed_;
  Activation activation_;
};

void Matmul::run(OpContext& c) const {
  const Tensor& x = c.in(x_);
  const Tensor& yv = c.in(y_);
  requireFloat(c, x, "x");
  if (!packed_) requireFloat(c, yv, "y");
  bool tx = transposeX_(c), ty = transposeY_(c);
  if (const PackedMatrix* pw = packed_) {
    // Planned only for a constant 2-D y and an untransposed x.
    int64_t K = pw->rows(), N = pw->cols();
    if (x.rank() < 1 || x.dim(-1) != K)
      c.fail("inner dimensions differ: " + shapeString(x.shape()) + " x " + shapeString(c.argValue(y_).shape));
    Shape& out = scratchShape(x.shape());
    out.back() = N;
    Tensor& z = c.output(0, out);
    packedGemm(x.count() / K, x.f(), K, 1, *pw, nullptr, z.f(), N, 1, 0, activation_);
    return;
  }
  thread_local Shape xs, ys, bx, by, bo, out;
  xs.assign(x.shape().begin(), x.shape().end());
  ys.assign(yv.shape().begin(), yv.shape().end());
  bool xVec = xs.size() == 1, yVec = ys.size() == 1;
  if (xs.empty() || ys.empty()) c.fail("matmul needs rank 1 or more");
  if (xVec) {
    xs.insert(xs.begin(), 1);
    tx = false;
  }
  if (yVec) {
    ys.push_back(1);
    ty = false;
  }
  int64_t M = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  int64_t K = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  int64_t K2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  int64_t N = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (K != K2) c.fail("inner dimensions differ: " + shapeString(x.shape()) + " x " + shapeString(yv.shape()));
  bx.assign(xs.begin(), xs.end() - 2);
  by.assign(ys.begin(), ys.end() - 2);
  if (!broadcastShapes(bx, by, bo)) c.fail("batch dimensions do not broadcast");
  out.assign(bo.begin(), bo.end());
  if (!xVec) out.push_back(M);
  if (!yVec) out.push_back(N);
  Tensor& z = c.output(0, out);
  int64_t batches = shapeCount(bo);
  size_t r = bo.size();
  // By references: inside the lambda below, the thread_locals' own names would be each pool
  // worker's own shapes.
  const Shape &bxs = bx, &bys = by, &bos = bo;
  auto batchOffset = [&bos, r](const Shape& bs, int64_t lin) {
    int64_t off = 0, mul = 1;
    for (size_t k = r; k-- > 0;) {
      int64_t i = lin % bos[k];
      lin /= bos[k];
      size_t pos = k + bs.size();
      if (pos >= r) {
        int64_t d = bs[pos - r];
        if (d != 1) off += i * mul;
        mul *= d;
      }
    }
    return off;
  };
  int64_t xMat = M * K, yMat = K * N;
  // Rows [m0, m1) of product b.
  auto product = [&](int64_t b, int64_t m0, int64_t m1) {
    const float* xp = x.f() + batchOffset(bxs, b) * xMat + (tx ? m0 : m0 * K);
    const float* yp = yv.f() + batchOffset(bys, b) * yMat;
    gemm(tx, ty, m1 - m0, N, K, 1.0f, xp, tx ? M : K, yp, ty ? K : N, 0.0f, z.f() + b * M * N + m0 * N, N);
  };
  // Several products (attention's heads): tasks of one block of a product's rows each,
  // single-threaded (gemm nested in the pool runs inline), so eight heads share six threads
  // evenly. The blocks are a fixed number of rows whatever the thread count: OpenBLAS may sum a
  // row of a block in another order than the same row of a larger block, and the result must not
  // depend on the machine. One product splits itself.
  if (batches > 1) {
    constexpr int64_t kBlockRows = 64;
    const int64_t step = std::max<int64_t>(1, std::min(M, kBlockRows)), blocks = (M + step - 1) / step;
    parallelRange(batches * blocks, 2 * step * N * K, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        int64_t b = t / blocks, m0 = t % blocks * step;
        product(b, m0, std::min(M, m0 + step));
      }
    });
    return;
  }
  for (int64_t b = 0; b < batches; ++b) product(b, 0, M);
}

// softmax(Q K^T / sqrt(E) + mask) V over the last two axes, batch axes broadcast.
class ScaledDotProductAttention final : public OpKernel {
 public:
  explicit ScaledDotProductAttention(const KernelInfo& info)
      : query_(info.input("query")), key_(info.input("key")), value_(info.input("value")), mask_(info.arg("attn_mask")) {}
  void run(OpContext& c) const override;

 private:
  Arg query_, key_, value_, mask_;
};

void ScaledDotProductAttention::run(OpContext& c) const {
  const Tensor& q = c.in(query_);
  const Tensor& k = c.in(key_);
  const Tensor& v = c.in(value_);
  const Tensor* mask = c.opt(mask_);
  if (q.rank() < 3 || k.rank() != q.rank() || v.rank() != q.rank())
    c.fail("query, key and value must share a rank of 3 or more");
  int64_t L = q.dim(-2), E = q.dim(-1), S = k.dim(-2), Ev = v.dim(-1);
  if (k.dim(-1) != E || v.dim(-2) != S) c.fail("key and value do not match the query");
  int64_t B = q.count() / std::max<int64_t>(1, L * E);
  if (k.count() != B * S * E || v.count() != B * S * Ev) c.fail("batch dimensions differ");
  Shape out = q.shape();
  out.back() = Ev;
  Tensor& y = c.output(0, out);
  int64_t mL = 0, mS = 0, mB = 1;
  if (mask) {
    if (mask->rank() < 2) c.fail("attn_mask must have rank 2 or more");
    mL = mask->dim(-2);
    mS = mask->dim(-1);
    if ((mL != L && mL != 1) || mS != S) c.fail("attn_mask does not match the scores");
    mB = mask->count() / std::max<int64_t>(1, mL * mS);
    if (mB != 1 && mB != B) c.fail("attn_mask batch does not match");
  }
  float scale = 1.0f / std::sqrt(static_cast<float>(E));
  // Heads run in parallel; each products stays single-threaded inside.
  parallelRange(B, L * S * E * 2, [&](int64_t b0, int64_t b1) {
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(L * S));
    for (int64_t b = b0; b < b1; ++b) {
      gemm(false, true, L, S, E, scale, q.f() + b * L * E, E, k.f() + b * S * E, E, 0.0f, scores.data(), S);
      for (int64_t i = 0; i < L; ++i) {
        float* row = scores.data() + i * S;
        if (mask) {
          int64_t mrow = ((mB == 1 ? 0 : b) * mL + (mL == 1 ? 0 : i)) * mS;
          for (int64_t j = 0; j < S; ++j) {
            if (mask->isFloat())
              row[j] += mask->f()[mrow + j];
            else if (!mask->i()[mrow + j])
              row[j] = -INFINITY;
          }
        }
        float m = vmax(row, S);
        float sum = 0;
        if (m == -INFINITY)
          std::fill(row, row + S, 0.0f);
        else
          sum = vexpShiftedSum(row, S, m);
        float inv = sum > 0 ? 1.0f / sum : 0.0f;
        for (int64_t j = 0; j < S; ++j) row[j] *= inv;
      }
      gemm(false, false, L, Ev, S, 1.0f, scores.data(), S, v.f() + b * S * Ev, Ev, 0.0f, y.f() + b * L * Ev, Ev);
    }
  });
}

}  // namespace

void registerProductKernels() {
  registerKernel<Linear>("linear");
  registerKernel<Matmul>("matmul");
  registerKernel<ScaledDotProductAttention>("scaled_dot_product_attention");
}

}  // namespace platform::ml
