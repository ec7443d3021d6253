// einsum over any number of operands. Each operand first takes the diagonal of repeated letters
// and sums the letters nobody else reads; operands are then contracted left to right as batched
// matrix products; the last one is summed and permuted into the output's letters.
#include <map>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Evaluates an equation such as "ij,jk->ik" by folding the operands into one running fp32 result.
// run parses and checks the equation, then reduceOperand prepares each operand and contract merges
// it into the accumulator, which carries its letters along with its tensor. A letter may be summed
// only once neither the output nor a later operand reads it, so each step is told which letters
// are still wanted. Axis order is free in between, as permFor derives each transpose from the
// letters.
struct Operand {
  Tensor t;
  std::string labels;  // one distinct letter per axis
};

// Row-major strides, last axis fastest: {2, 3, 4} gives {12, 4, 1}.
Shape stridesOf(const Shape& s) {
  Shape st(s.size(), 1);
  for (size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

// The operand with its letters made distinct (diagonals of repeated ones) and `drop` summed away.
Operand reduceOperand(OpContext& c, const Tensor& x, const std::string& labels, const std::string& keepLetters) {
  std::string uniq;
  for (char ch : labels)
    if (uniq.find(ch) == std::string::npos) uniq += ch;
  std::map<char, int64_t> size;
  for (size_t k = 0; k < labels.size(); ++k) {
    auto [it, fresh] = size.emplace(labels[k], x.dim(static_cast<int64_t>(k)));
    // A repeated letter is walked by a single index, so its axes must have the same length.
    if (!fresh && it->second != x.dim(static_cast<int64_t>(k))) c.fail("einsum dimension sizes differ");
  }
  std::string kept;
  for (char ch : uniq)
    if (keepLetters.find(ch) != std::string::npos) kept += ch;
  Shape outShape, allShape;
  for (char ch : kept) outShape.push_back(size[ch]);
  for (char ch : uniq) allShape.push_back(size[ch]);
  Operand o;
  o.labels = kept;
  o.t.reset(ElemType::fp32, outShape);
  // The loop below adds into the output, so it has to start from zero; a sum over an empty axis
  // then stays 0.
  std::fill(o.t.f(), o.t.f() + o.t.count(), 0.0f);
  Shape inStride = stridesOf(x.shape()), outStride = stridesOf(outShape);
  // Per distinct letter: its stride in x (summed over repeats) and in the output.
  std::vector<int64_t> xs(uniq.size(), 0), ys(uniq.size(), 0);
  for (size_t u = 0; u < uniq.size(); ++u) {
    // Adding the strides of a repeated letter walks its diagonal: "ii" on a 3 x 3 input has stride
    // 3 + 1 = 4 and visits elements 0, 4 and 8.
    for (size_t k = 0; k < labels.size(); ++k)
      if (labels[k] == uniq[u]) xs[u] += inStride[k];
    // A letter that is not kept leaves its output stride at 0, so all its positions add into the
    // same element.
    size_t p = kept.find(uniq[u]);
    if (p != std::string::npos) ys[u] = outStride[p];
  }
  int64_t total = shapeCount(allShape);
  std::vector<int64_t> idx(uniq.size(), 0);
  for (int64_t lin = 0; lin < total; ++lin) {
    int64_t xo = 0, yo = 0;
    for (size_t u = 0; u < uniq.size(); ++u) {
      xo += idx[u] * xs[u];
      yo += idx[u] * ys[u];
    }
    o.t.f()[yo] += x.isFloat() ? x.f()[xo] : static_cast<float>(x.i()[xo]);
    // Advances the index like an odometer, last letter fastest: an axis that reaches its size
    // returns to 0 and carries into the one before it.
    for (size_t u = uniq.size(); u-- > 0;) {
      if (++idx[u] < allShape[u]) break;
      idx[u] = 0;
    }
  }
  return o;
}

// Transpose order that turns have into want: "abc" to "cab" gives {2, 0, 1}. Each letter of want
// must occur in have, or its entry is -1.
std::vector<int64_t> permFor(const std::string& have, const std::string& want) {
  std::vector<int64_t> p;
  for (char ch : want) p.push_back(static_cast<int64_t>(have.find(ch)));
  return p;
}

// a and b contracted over the letters they share that `later` does not need.
Operand contract(OpContext& c, const Operand& a, const Operand& b, const std::string& later) {
  std::map<char, int64_t> size;
  for (size_t k = 0; k < a.labels.size(); ++k) size[a.labels[k]] = a.t.dim(static_cast<int64_t>(k));
  for (size_t k = 0; k < b.labels.size(); ++k) {
    char ch = b.labels[k];
    if (size.count(ch) && size[ch] != b.t.dim(static_cast<int64_t>(k))) c.fail("einsum dimension sizes differ");
    size[ch] = b.t.dim(static_cast<int64_t>(k));
  }
  std::string batch, sum, fa, fb;
  // Sorts the letters into the roles of a batched matrix product. For "ij,jk->ik", j is shared and
  // no longer needed, so it goes to sum, i goes to fa and k to fb; a shared letter still needed
  // later goes to batch.
  for (char ch : a.labels) {
    bool inB = b.labels.find(ch) != std::string::npos, needed = later.find(ch) != std::string::npos;
    (inB ? (needed ? batch : sum) : fa) += ch;
  }
  for (char ch : b.labels)
    if (a.labels.find(ch) == std::string::npos) fb += ch;
  auto prod = [&](const std::string& s) {
    int64_t p = 1;
    for (char ch : s) p *= size[ch];
    return p;
  };
  Tensor at, bt;
  // After these transposes each batch slice is a contiguous M x K matrix of a and K x N matrix of
  // b, which is what the offsets passed to gemm rely on.
  transposeTensor(c, a.t, permFor(a.labels, batch + fa + sum), at);
  transposeTensor(c, b.t, permFor(b.labels, batch + sum + fb), bt);
  int64_t B = prod(batch), M = prod(fa), K = prod(sum), N = prod(fb);
  Operand o;
  o.labels = batch + fa + fb;
  Shape shape;
  for (char ch : o.labels) shape.push_back(size[ch]);
  o.t.reset(ElemType::fp32, shape);
  // Summing over nothing gives zeros, and gemm is not called at all.
  if (K == 0) std::fill(o.t.f(), o.t.f() + o.t.count(), 0.0f);
  for (int64_t k = 0; k < B && K > 0; ++k)
    gemm(false, false, M, N, K, 1.0f, at.f() + k * M * K, K, bt.f() + k * K * N, N, 0.0f, o.t.f() + k * M * N, N);
  return o;
}

class Einsum final : public OpKernel {
 public:
  explicit Einsum(const KernelInfo& info)
      : values_(info.arg("values")),
        equation_(info, "equation", "") {}
  void run(OpContext& c) const override;

 private:
  Arg values_;
  Param<std::string> equation_;
};

void Einsum::run(OpContext& c) const {
  const auto& ids = c.tuple(values_);
  std::string eq = equation_(c);
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  size_t arrow = eq.find("->");
  if (arrow == std::string::npos) c.fail("einsum equation '" + eq + "' has no '->'");
  std::string out = eq.substr(arrow + 2);
  std::vector<std::string> terms;
  // Splits the left side at commas, the last term ending at the arrow: "ij,jk->ik" has its arrow
  // at 5 and gives "ij" and "jk". The loop runs at least once, and an empty term stands for a rank
  // 0 operand.
  for (size_t at = 0, next; at <= arrow; at = next + 1) {
    next = eq.find(',', at);
    if (next == std::string::npos || next > arrow) next = arrow;
    terms.push_back(eq.substr(at, next - at));
  }
  for (const auto& t : terms)
    for (char ch : t)
      if (!std::isalpha(static_cast<unsigned char>(ch))) c.fail("einsum equation '" + eq + "' has a bad letter");
  for (char ch : out)
    if (!std::isalpha(static_cast<unsigned char>(ch)) || std::count(out.begin(), out.end(), ch) > 1)
      c.fail("einsum output '" + out + "' must be distinct letters");
  if (terms.size() != ids.size())
    c.fail("einsum equation names " + std::to_string(terms.size()) + " operands, " + std::to_string(ids.size()) +
           " are given");
  for (size_t k = 0; k < ids.size(); ++k)
    if (static_cast<int64_t>(terms[k].size()) != c.value(ids[k]).rank())
      c.fail("einsum operand " + std::to_string(k) + " does not match '" + terms[k] + "'");
  // permFor looks up every output letter in the final labels, so each one must come from some
  // operand.
  for (char ch : out) {
    bool found = false;
    for (const auto& t : terms) found = found || t.find(ch) != std::string::npos;
    if (!found) c.fail("einsum output letter '" + std::string(1, ch) + "' is in no operand");
  }
  auto lettersAfter = [&](size_t k) {
    std::string s = out;
    for (size_t j = k + 1; j < terms.size(); ++j) s += terms[j];
    return s;
  };
  std::string firstKeep = out;
  for (size_t j = 1; j < terms.size(); ++j) firstKeep += terms[j];
  Operand acc = reduceOperand(c, c.value(ids[0]), terms[0], firstKeep);
  for (size_t k = 1; k < ids.size(); ++k) {
    // Letters shared with the accumulator must survive this reduction even if nothing later reads
    // them, because contract is the step that sums them. Summing them here would multiply separate
    // sums instead of summing products.
    std::string others = lettersAfter(k) + acc.labels;
    Operand next = reduceOperand(c, c.value(ids[k]), terms[k], others);
    acc = contract(c, acc, next, lettersAfter(k));
  }
  if (acc.labels.size() != out.size()) acc = reduceOperand(c, acc.t, acc.labels, out);
  Tensor& z = c.out(0);
  transposeTensor(c, acc.t, permFor(acc.labels, out), z);
  z.reset(c.outType(0), z.shape());
}

}  // namespace

void registerEinsumKernels() { registerKernel<Einsum>("einsum"); }

}  // namespace platform::ml
