// Tensor lists, as while loops accumulate them: a list is one tensor [length, *element shape].
// Lists made with dynamic_length = false keep their length; the others grow on writes past
// their end.
#include <algorithm>
#include <cstring>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Marks a list as fixed through the tensor's text field. MakeList sets it, and copyGrown tests it
// and hands it on, so a list stays fixed through writes and scatters.
constexpr const char* kFixed = "fixed-length list";
// Caps list lengths at 16777216. listIndex applies the same bound to indices before converting
// them to integers.
constexpr int64_t kMaxLength = int64_t{1} << 24;

// Skips the leading length, so the list must have rank 1 or more; the kernels call checkList first
// for this reason.
Shape elementShape(const Tensor& list) { return Shape(list.shape().begin() + 1, list.shape().end()); }

void checkList(OpContext& c, const Tensor& list) {
  if (list.rank() < 1) c.fail("argument 'ls' is not a list");
}

// Elements per list entry: 1 for a list of scalars, whose shape is just [length], and 0 if an
// element dimension is 0.
int64_t elementCount(const Tensor& list) {
  int64_t n = 1;
  for (size_t k = 1; k < list.shape().size(); ++k) n *= list.shape()[k];
  return n;
}

// A copy of `list` at least `length` long (zero-filled growth).
void copyGrown(OpContext& c, const Tensor& list, int64_t length, Tensor& out) {
  // A length at or below the current one still gives a full copy and never shortens the list. list
  // is read after out is reset, so the two must be different tensors.
  int64_t current = list.dim(0);
  if (length > current && list.text == kFixed)
    c.fail("index " + std::to_string(length - 1) + " is past the end of a fixed-length list");
  if (length > kMaxLength) c.fail("list would grow past " + std::to_string(kMaxLength) + " elements");
  Shape s = list.shape();
  s[0] = std::max(current, length);
  out.reset(list.type(), s);
  out.text = list.text;
  if (list.count()) std::memcpy(out.i(), list.i(), static_cast<size_t>(list.count()) * 4);
  // Growing a [3, 2] list to length 5 copies 6 values and zeroes the remaining 4, so entries
  // skipped by a write past the end read as zeros.
  if (out.count() > list.count())
    std::memset(out.i() + list.count(), 0, static_cast<size_t>(out.count() - list.count()) * 4);
}

class MakeList final : public OpKernel {
 public:
  explicit MakeList(const KernelInfo& info)
      : elemShape_(info.arg("elem_shape")), initLength_(info, "init_length", 1),
        dynamicLength_(info, "dynamic_length", true),
        dtype_(info, "dtype", "fp32") {}
  void run(OpContext& c) const override;

 private:
  Arg elemShape_;
  Param<int64_t> initLength_;
  Param<bool> dynamicLength_;
  Param<std::string> dtype_;
};

void MakeList::run(OpContext& c) const {
  int64_t length = initLength_(c);
  bool dynamic = dynamicLength_(c);
  if (length < 0 || length > kMaxLength) c.fail("init_length out of range");
  Shape elem;
  // elem_shape comes in two forms: one rank-1 tensor holding all dimensions, or a tuple with one
  // value per dimension. Without it the elements are scalars.
  const std::vector<int>* ids = c.has(elemShape_) ? &c.tuple(elemShape_) : nullptr;
  if (ids) {
    if (ids->size() == 1 && c.value(ids->front()).rank() == 1) {
      const Tensor& t = c.value(ids->front());
      for (int64_t k = 0; k < t.count(); ++k) elem.push_back(static_cast<int64_t>(t.at(k)));
    } else {
      for (int id : *ids) elem.push_back(static_cast<int64_t>(c.value(id).at(0)));
    }
  }
  for (int64_t d : elem)
    if (d < 0) c.fail("element shape must be known");
  std::string dt = dtype_(c);
  ElemType t;
  if (!elemTypeFromName(dt, t)) c.fail("unknown dtype '" + dt + "'");
  Shape s{length};
  s.insert(s.end(), elem.begin(), elem.end());
  Tensor& y = c.out(0);
  y.reset(t, s);
  // Only the marker differs between the two kinds of list; both start with init_length zeroed
  // entries, and a length of 0 is allowed.
  y.text = dynamic ? "" : kFixed;
  if (y.count()) std::memset(y.i(), 0, static_cast<size_t>(y.count()) * 4);
}

class ListLength final : public OpKernel {
 public:
  explicit ListLength(const KernelInfo& info)
      : ls_(info.arg("ls")) {}
  void run(OpContext& c) const override;

 private:
  Arg ls_;
};

void ListLength::run(OpContext& c) const {
  const Tensor& ls = c.in(ls_);
  checkList(c, ls);
  c.output(0, {}).set(0, static_cast<double>(ls.dim(0)));
}

// mayGrow skips the check against the current length; callers that pass true leave a fixed list's
// limit to copyGrown. Negative indices fail rather than count from the end.
int64_t listIndex(OpContext& c, double raw, int64_t length, bool mayGrow) {
  // Written as a negated range test so that NaN, for which both comparisons are false, fails as
  // well. The bound also keeps the conversion below in range; a fraction is cut off, so 2.7
  // becomes 2.
  if (!(raw >= 0 && raw < static_cast<double>(kMaxLength))) c.fail("list index out of range");
  int64_t i = static_cast<int64_t>(raw);
  if (!mayGrow && i >= length)
    c.fail("list index " + std::to_string(i) + " is past the end (" + std::to_string(length) + ")");
  return i;
}

class ListWrite final : public OpKernel {
 public:
  explicit ListWrite(const KernelInfo& info)
      : ls_(info.arg("ls")),
        value_(info.arg("value")),
        index_(info.arg("index")) {}
  void run(OpContext& c) const override;

 private:
  Arg ls_;
  Arg value_;
  Arg index_;
};

void ListWrite::run(OpContext& c) const {
  const Tensor& ls = c.in(ls_);
  const Tensor& v = c.in(value_);
  checkList(c, ls);
  if (v.shape() != elementShape(ls))
    c.fail("value shape " + shapeString(v.shape()) + " differs from the list's elements " +
           shapeString(elementShape(ls)));
  int64_t i = listIndex(c, c.in(index_).at(0), ls.dim(0), true);
  Tensor& y = c.out(0);
  // The whole list is copied on each write, leaving the input as it was. Index i needs length i +
  // 1: writing at 5 to a list of 3 gives length 6, with entries 3 and 4 zero.
  copyGrown(c, ls, i + 1, y);
  int64_t n = elementCount(ls);
  for (int64_t k = 0; k < n; ++k) y.set(i * n + k, v.at(k));
}

class ListRead final : public OpKernel {
 public:
  explicit ListRead(const KernelInfo& info)
      : ls_(info.arg("ls")),
        index_(info.arg("index")) {}
  void run(OpContext& c) const override;

 private:
  Arg ls_;
  Arg index_;
};

void ListRead::run(OpContext& c) const {
  const Tensor& ls = c.in(ls_);
  checkList(c, ls);
  int64_t i = listIndex(c, c.in(index_).at(0), ls.dim(0), false);
  int64_t n = elementCount(ls);
  Tensor& y = c.out(0);
  y.reset(ls.type(), elementShape(ls));
  if (n) std::memcpy(y.i(), ls.i() + i * n, static_cast<size_t>(n) * 4);
}

// Picks entries in the order of indices, repeats included. The indices are taken as flat, so the
// result has one leading axis whatever their shape, and its length is 0 when there are none.
class ListGather final : public OpKernel {
 public:
  explicit ListGather(const KernelInfo& info)
      : ls_(info.arg("ls")),
        indices_(info.arg("indices")) {}
  void run(OpContext& c) const override;

 private:
  Arg ls_;
  Arg indices_;
};

void ListGather::run(OpContext& c) const {
  const Tensor& ls = c.in(ls_);
  const Tensor& idx = c.in(indices_);
  checkList(c, ls);
  int64_t n = elementCount(ls);
  Shape s{idx.count()};
  Shape e = elementShape(ls);
  s.insert(s.end(), e.begin(), e.end());
  Tensor& y = c.out(0);
  y.reset(ls.type(), s);
  for (int64_t j = 0; j < idx.count(); ++j) {
    int64_t i = listIndex(c, idx.at(j), ls.dim(0), false);
    if (n) std::memcpy(y.i() + j * n, ls.i() + i * n, static_cast<size_t>(n) * 4);
  }
}

class ListScatter final : public OpKernel {
 public:
  explicit ListScatter(const KernelInfo& info)
      : ls_(info.arg("ls")),
        indices_(info.arg("indices")),
        value_(info.arg("value")) {}
  void run(OpContext& c) const override;

 private:
  Arg ls_;
  Arg indices_;
  Arg value_;
};

void ListScatter::run(OpContext& c) const {
  const Tensor& ls = c.in(ls_);
  const Tensor& idx = c.in(indices_);
  const Tensor& v = c.in(value_);
  checkList(c, ls);
  int64_t n = elementCount(ls);
  if (v.rank() < 1 || v.dim(0) != idx.count() || v.count() != idx.count() * n)
    c.fail("value must hold one element per index");
  int64_t top = 0;
  // This pass finds the length needed and checks every index, which is why the loop that stores
  // the values converts them without another check. Indices {5, 1} give top = 6; with no indices
  // top stays 0 and the list is copied at its present length.
  for (int64_t j = 0; j < idx.count(); ++j) top = std::max(top, listIndex(c, idx.at(j), ls.dim(0), true) + 1);
  Tensor& y = c.out(0);
  copyGrown(c, ls, top, y);
  // Entries are stored in order, so for a repeated index the last value wins.
  for (int64_t j = 0; j < idx.count(); ++j) {
    int64_t i = static_cast<int64_t>(idx.at(j));
    for (int64_t k = 0; k < n; ++k) y.set(i * n + k, v.at(j * n + k));
  }
}

}  // namespace

void registerListKernels() {
  registerKernel<MakeList>("make_list");
  registerKernel<ListLength>("list_length");
  registerKernel<ListWrite>("list_write");
  registerKernel<ListRead>("list_read");
  registerKernel<ListGather>("list_gather");
  registerKernel<ListScatter>("list_scatter");
}

}  // namespace platform::ml
