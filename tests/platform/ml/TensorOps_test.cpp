/*
 * Runs small single-operation programs through the runtime and compares shapes and values with
 * results worked out by hand or by a plain reference loop in the test. Most tests pass inputs and
 * a lambda that adds constant parameters to runOp1, or to runOp where an operation has several
 * outputs; a few build a graph with BundleBuilder to check how operations connect. Operations that
 * only move or select values are compared with a tolerance of 0, while those that go through exp,
 * log or similar get a small one. The last two tests load a model and predict twice, to check that
 * buffers reused between steps and between runs don't corrupt a value still needed.
 */
#include <bit>
#include <cmath>
#include <numeric>

#include "platform/ml/graph/Graph.h"
#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;
using platform::ml::DataType;

namespace {
std::vector<float> iota(int n, float start = 0) {
  std::vector<float> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), start);
  return v;
}
using P = std::function<std::vector<Arg>(Function&)>;
}  // namespace

TEST(LayoutOps, TransposeReshapeSqueezeExpand) {
  // The input value at [j, k, i] is 6j + 2k + i, and perm {2, 0, 1} moves the last axis to the
  // front. The output therefore lists the six even numbers (i = 0) and then the six odd ones.
  auto t = runOp1("transpose", {{{"x", array({2, 3, 2}, iota(12))}}, [](Function& f) {
                                  return std::vector<Arg>{{"perm", f.ints("p", {2, 0, 1})}};
                                }});
  EXPECT_EQ(t.shape(), (Shape{2, 2, 3}));
  EXPECT_VALUES_NEAR(values(t), (std::vector<double>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}), 0);
  // The -1 is inferred from the element count: 12 values over 4 columns give 3 rows.
  auto r = runOp1("reshape", {{{"x", array({2, 3, 2}, iota(12))}}, [](Function& f) {
                                return std::vector<Arg>{{"shape", f.ints("s", {-1, 4})}};
                              }});
  EXPECT_EQ(r.shape(), (Shape{3, 4}));
  // Axis -1 names only the trailing 1, so the leading 1 must survive; squeezing every unit axis
  // would give {3}.
  auto s = runOp1("squeeze", {{{"x", array({1, 3, 1}, iota(3))}}, [](Function& f) {
                                return std::vector<Arg>{{"axes", f.ints("a", {-1})}};
                              }});
  EXPECT_EQ(s.shape(), (Shape{1, 3}));
  // Negative axes count in the result's rank, not the input's. The result has rank 3, so 0 and -1
  // are positions 0 and 2, with the original 3 between them.
  auto e = runOp1("expand_dims", {{{"x", array({3}, iota(3))}}, [](Function& f) {
                                    return std::vector<Arg>{{"axes", f.ints("a", {0, -1})}};
                                  }});
  EXPECT_EQ(e.shape(), (Shape{1, 3, 1}));
  // Six values can't fill a 4x2 shape, and the mismatch must surface as a ModelError.
  EXPECT_THROW(runOp1("reshape", {{{"x", array({2, 3}, iota(6))}},
                                  [](Function& f) {
                                    return std::vector<Arg>{{"shape", f.ints("s", {4, 2})}};
                                  }}),
               platform::ml::ModelError);
}

TEST(LayoutOps, ConcatSplitStack) {
  BundleBuilder b;
  auto& f = b.function("main");
  // The values are traced through three operations: x and y join into [[1, 2, 9], [3, 4, 8]], the
  // split cuts that into [[1], [3]] and [[2, 9], [4, 8]], and the stack puts the first part on top
  // of y to give 1, 3, 9, 8.
  Var x = f.input("x", ElemType::fp32, {2, 2});
  Var y = f.input("y", ElemType::fp32, {2, 1});
  Var c = f.op("concat", {{"values", std::vector<Var>{x, y}}, {"axis", f.scalar("ax", -1)}},
               {"c", ElemType::fp32, Shape{2, 3}});
  auto parts = f.ops("split", {{"x", c}, {"axis", f.scalar("ax1", 1)}, {"split_sizes", f.ints("ss", {1, 2})}},
                     {Out("p0", ElemType::fp32, Shape{2, 1}), Out("p1", ElemType::fp32, Shape{2, 2})});
  Var st = f.op("stack", {{"values", std::vector<Var>{parts[0], y}}, {"axis", f.scalar("ax2", 0)}},
                {"st", ElemType::fp32, Shape{2, 2, 1}});
  f.output(c);
  // The first part is not an output itself; it is checked through the stack that reads it.
  f.output(parts[1]);
  f.output(st);
  auto out = run(b, {{"x", array({2, 2}, {1, 2, 3, 4})}, {"y", array({2, 1}, {9, 8})}});
  EXPECT_VALUES_NEAR(values(output(out, "c")), (std::vector<double>{1, 2, 9, 3, 4, 8}), 0);
  EXPECT_VALUES_NEAR(values(output(out, "p1")), (std::vector<double>{2, 9, 4, 8}), 0);
  EXPECT_VALUES_NEAR(values(output(out, "st")), (std::vector<double>{1, 3, 9, 8}), 0);
}

TEST(LayoutOps, SliceByIndexMasksAndStrides) {
  // A set mask bit makes the slice ignore that begin or end and run from or to the edge in the
  // direction of the stride. In the third case, stride -1 with both masks starts at the last
  // column, so row -1 reads 11, 10, 9, 8. The last case begins past the 4 columns, which is
  // clamped to an empty {3, 0} result and is not an error.
  struct Case {
    std::vector<int64_t> begin, end, stride;
    std::vector<bool> beginMask, endMask, squeezeMask;
    Shape shape;
    std::vector<double> expect;
  } cases[] = {
      // x is 3x4 of 0..11
      {{0, 1}, {3, 3}, {1, 1}, {false, false}, {false, false}, {false, false}, {3, 2}, {1, 2, 5, 6, 9, 10}},
      {{0, 0}, {0, 4}, {2, 2}, {true, false}, {true, false}, {false, false}, {2, 2}, {0, 2, 8, 10}},
      {{-1, 0}, {0, 0}, {1, -1}, {false, true}, {true, true}, {false, false}, {1, 4}, {11, 10, 9, 8}},
      {{1, 0}, {2, 0}, {1, 1}, {false, true}, {false, true}, {true, false}, {4}, {4, 5, 6, 7}},
      {{0, -2}, {3, -1}, {1, 1}, {false, false}, {false, false}, {false, true}, {3}, {2, 6, 10}},
      {{0, 5}, {3, 9}, {1, 1}, {false, false}, {false, false}, {false, false}, {3, 0}, {}},
  };
  for (const auto& c : cases) {
    auto y = runOp1("slice_by_index",
                    {{{"x", array({3, 4}, iota(12))}}, [&](Function& f) {
                       return std::vector<Arg>{
                           {"begin", f.ints("b", c.begin)},        {"end", f.ints("e", c.end)},
                           {"stride", f.ints("s", c.stride)},      {"begin_mask", f.bools("bm", c.beginMask)},
                           {"end_mask", f.bools("em", c.endMask)}, {"squeeze_mask", f.bools("sm", c.squeezeMask)}};
                     }});
    // The shape check is what proves squeeze_mask: the fourth case holds the same four values
    // whether its shape is {4} or {1, 4}.
    EXPECT_EQ(y.shape(), c.shape);
    EXPECT_VALUES_NEAR(values(y), c.expect, 0);
  }
  // A size of -1 means everything from begin to the end of that axis, so rows 1 and 2 are taken,
  // with columns 1 and 2 of each.
  auto s = runOp1("slice_by_size",
                  {{{"x", array({3, 4}, iota(12))}}, [](Function& f) {
                     return std::vector<Arg>{{"begin", f.ints("b", {1, 1})}, {"size", f.ints("s", {-1, 2})}};
                   }});
  EXPECT_VALUES_NEAR(values(s), (std::vector<double>{5, 6, 9, 10}), 0);
}

TEST(IndexOps, GatherWithNegativeIndicesAndRangeChecks) {
  // Index -1 counts from the end of the axis and picks row 2, which holds 4 and 5; index 0 then
  // picks 0 and 1.
  auto g = runOp1("gather", {{{"x", array({3, 2}, iota(6))}, {"indices", intArray({2}, {-1, 0})}}, [](Function& f) {
                               return std::vector<Arg>{{"axis", f.scalar("a", 0)}};
                             }});
  EXPECT_VALUES_NEAR(values(g), (std::vector<double>{4, 5, 0, 1}), 0);
  // The gathered axis is replaced by the full shape of the indices, so {2, 3} with {2, 2} indices
  // on axis 1 gives {2, 2, 2}. The first row yields 2, 0, 1, 1 and the second the same columns, 5,
  // 3, 4, 4.
  auto g1 =
      runOp1("gather", {{{"x", array({2, 3}, iota(6))}, {"indices", intArray({2, 2}, {2, 0, 1, 1})}}, [](Function& f) {
                          return std::vector<Arg>{{"axis", f.scalar("a", 1)}};
                        }});
  EXPECT_EQ(g1.shape(), (Shape{2, 2, 2}));
  EXPECT_VALUES_NEAR(values(g1), (std::vector<double>{2, 0, 1, 1, 5, 3, 4, 4}), 0);
  // Index 3 is one past the end of a length-3 axis and must be reported, not read.
  EXPECT_THROW(runOp1("gather", {{{"x", array({3}, iota(3))}, {"indices", intArray({1}, {3})}}}),
               platform::ml::ModelError);
  // Here the indices pair up with the rows and don't apply to all of them: row 0 takes column 2,
  // which is 2, and row 1 takes column 0, which is 3.
  auto ga = runOp1("gather_along_axis",
                   {{{"x", array({2, 3}, iota(6))}, {"indices", intArray({2, 1}, {2, 0})}}, [](Function& f) {
                      return std::vector<Arg>{{"axis", f.scalar("a", 1)}};
                    }});
  EXPECT_VALUES_NEAR(values(ga), (std::vector<double>{2, 3}), 0);
  // Each row of the indices is a full coordinate into x, so [1, 2] reads 5 and [0, 1] reads 1.
  auto gn = runOp1("gather_nd", {{{"x", array({2, 3}, iota(6))}, {"indices", intArray({2, 2}, {1, 2, 0, 1})}}});
  EXPECT_VALUES_NEAR(values(gn), (std::vector<double>{5, 1}), 0);
  // In update mode the new value replaces the old one: 5 lands at index 2 and 7 at index 0, and
  // the untouched middle keeps its 1. Adding instead would give 8, 1, 6.
  auto sc =
      runOp1("scatter",
             {{{"data", array({3}, {1, 1, 1})}, {"indices", intArray({2}, {2, 0})}, {"updates", array({2}, {5, 7})}},
              [](Function& f) {
                return std::vector<Arg>{{"mode", f.text("m", "update")}};
              }});
  EXPECT_VALUES_NEAR(values(sc), (std::vector<double>{7, 1, 5}), 0);
}

TEST(PadOps, EveryModeOnOneRow) {
  // The pad is 2 before and 1 after. Reflect mirrors around the edge without repeating it, so 1,
  // 2, 3 gains 3, 2 in front and 2 behind, where replicate repeats the edge value itself.
  struct Case {
    const char* mode;
    std::vector<double> expect;
  } cases[] = {
      {"constant", {9, 9, 1, 2, 3, 9}},
      {"reflect", {3, 2, 1, 2, 3, 2}},
      {"replicate", {1, 1, 1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    // The two pad numbers are fewer than the two pairs a rank-2 input could take; they apply to
    // the last axis and leave the first at 1. constant_val is passed in every mode, and the
    // expected rows show that only "constant" uses it.
    auto y = runOp1("pad", {{{"x", array({1, 3}, {1, 2, 3})}}, [&](Function& f) {
                              return std::vector<Arg>{{"pad", f.ints("p", {2, 1})},
                                                      {"mode", f.text("m", c.mode)},
                                                      {"constant_val", f.scalarFloat("cv", 9)}};
                            }});
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(y.shape(), (Shape{1, 6}));
    EXPECT_VALUES_NEAR(values(y), c.expect, 0);
  }
  // Reflecting by 2 needs two values beyond the edge, but a row of length 2 has only one, so this
  // must throw.
  EXPECT_THROW(runOp1("pad", {{{"x", array({1, 2}, {1, 2})}},
                              [](Function& f) {
                                return std::vector<Arg>{{"pad", f.ints("p", {2, 0})}, {"mode", f.text("m", "reflect")}};
                              }}),
               platform::ml::ModelError);
}

// Constant padding of a rank-4 tensor on outer, middle and last axes at once, as channel pads of
// NCHW activations need, against the value each output position should hold.
TEST(PadOps, ConstantPaddingOfEveryAxisOfARank4Tensor) {
  const Shape in = {2, 3, 2, 4};
  std::vector<float> x(48);
  // The values run from 1 to 48, so none of them can be mistaken for the padding value -7 or for
  // memory left at zero.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i + 1);
  // The numbers are before/after pairs, outermost axis first. The second row pads axis 0 by 1
  // before, axis 1 by 1 after, axis 2 by 2 before and axis 3 by 3 after, turning {2, 3, 2, 4} into
  // {3, 4, 4, 7}.
  const std::vector<std::vector<int64_t>> pads = {
      {0, 0, 1, 2, 0, 0, 0, 0}, {1, 0, 0, 1, 2, 0, 0, 3}, {0, 0, 0, 0, 0, 0, 2, 1}, {0, 1, 0, 0, 1, 1, 0, 0}};
  for (const auto& p : pads) {
    auto y = runOp1("pad", {{{"x", array(in, x)}}, [&](Function& f) {
                              return std::vector<Arg>{{"pad", f.ints("p", p)}, {"constant_val", f.scalarFloat("cv", -7)}};
                            }});
    Shape out(4);
    for (size_t k = 0; k < 4; ++k) out[k] = in[k] + p[2 * k] + p[2 * k + 1];
    ASSERT_EQ(y.shape(), out);
    std::vector<double> expect;
    for (int64_t a = 0; a < out[0]; ++a)
      for (int64_t b = 0; b < out[1]; ++b)
        for (int64_t c = 0; c < out[2]; ++c)
          for (int64_t d = 0; d < out[3]; ++d) {
            // Subtracting the leading pads maps an output position back to the input. With the
            // second row of pads, output [1, 0, 2, 0] maps to input [0, 0, 0, 0] and expects 1,
            // while output [0, 0, 0, 0] maps to a negative index and expects -7.
            int64_t i[4] = {a - p[0], b - p[2], c - p[4], d - p[6]};
            bool inside = true;
            for (size_t k = 0; k < 4; ++k) inside = inside && i[k] >= 0 && i[k] < in[k];
            // The row-major offset is computed only when inside is true, so a negative or too
            // large coordinate is never used to index x.
            expect.push_back(inside ? x[static_cast<size_t>(((i[0] * in[1] + i[1]) * in[2] + i[2]) * in[3] + i[3])] : -7);
          }
    EXPECT_VALUES_NEAR(values(y), expect, 0);
  }
}

TEST(ShapeOps, TileBandPartFillRangeShape) {
  auto t = runOp1("tile", {{{"x", array({1, 2}, {1, 2})}}, [](Function& f) {
                             return std::vector<Arg>{{"reps", f.ints("r", {2, 2})}};
                           }});
  EXPECT_VALUES_NEAR(values(t), (std::vector<double>{1, 2, 1, 2, 1, 2, 1, 2}), 0);
  // With lower 0 and upper 1, the diagonal and the one above it are kept and the rest becomes 0.
  auto bp = runOp1("band_part", {{{"x", array({3, 3}, std::vector<float>(9, 1))}}, [](Function& f) {
                                   return std::vector<Arg>{{"lower", f.scalar("l", 0)}, {"upper", f.scalar("u", 1)}};
                                 }});
  EXPECT_VALUES_NEAR(values(bp), (std::vector<double>{1, 1, 0, 0, 1, 1, 0, 0, 1}), 0);
  // The end is exclusive: from 1 to 2 in steps of 0.25 there are four values, and 2 itself is not
  // among them. The operation takes no array input, hence the empty list.
  auto r = runOp1("range_1d", {{}, [](Function& f) {
                                 return std::vector<Arg>{{"start", f.scalarFloat("s", 1)},
                                                         {"end", f.scalarFloat("e", 2)},
                                                         {"step", f.scalarFloat("st", 0.25)}};
                               }});
  EXPECT_VALUES_NEAR(values(r), (std::vector<double>{1, 1.25, 1.5, 1.75}), 0);
  auto fl = runOp1("fill", {{}, [](Function& f) {
                              return std::vector<Arg>{{"shape", f.ints("s", {2, 1})}, {"value", f.scalarFloat("v", 3)}};
                            }});
  EXPECT_VALUES_NEAR(values(fl), (std::vector<double>{3, 3}), 0);
  // The result holds dimensions and not data, so an int32 output is declared explicitly; there are
  // no parameters, so nullptr stands where the lambda would be.
  auto sh = runOp1(
      "shape", {{{"x", array({2, 5, 1}, std::vector<float>(10, 0))}}, nullptr, {Out("y", ElemType::int32, Shape{3})}});
  EXPECT_VALUES_NEAR(values(sh), (std::vector<double>{2, 5, 1}), 0);
}

TEST(Reductions, AxesKeepDimsAndEveryKind) {
  // x = [[1, 2, 3], [4, 5, 6]]
  struct Case {
    // The axes cover a negative one, a kept dimension, and a reduction over both axes that leaves
    // a scalar with the empty shape {}. The logarithms and norms are written as formulas: row 1,
    // 2, 3 has a squared sum of 14, hence sqrt(14) for the L2 norm.
    const char* op;
    std::vector<int64_t> axes;
    bool keep;
    Shape shape;
    std::vector<double> expect;
  } cases[] = {
      {"reduce_sum", {1}, false, {2}, {6, 15}},
      {"reduce_mean", {0}, true, {1, 3}, {2.5, 3.5, 4.5}},
      {"reduce_max", {-1}, false, {2}, {3, 6}},
      {"reduce_min", {0, 1}, false, {}, {1}},
      {"reduce_prod", {1}, false, {2}, {6, 120}},
      {"reduce_l1_norm", {1}, false, {2}, {6, 15}},
      {"reduce_l2_norm", {1}, false, {2}, {std::sqrt(14.0), std::sqrt(77.0)}},
      {"reduce_sum_square", {0}, false, {3}, {17, 29, 45}},
      {"reduce_log_sum", {1}, false, {2}, {std::log(6.0), std::log(15.0)}},
      {"reduce_log_sum_exp",
       {1},
       false,
       {2},
       {std::log(std::exp(1) + std::exp(2) + std::exp(3)), std::log(std::exp(4) + std::exp(5) + std::exp(6))}},
  };
  for (const auto& c : cases) {
    auto y = runOp1(c.op, {{{"x", array({2, 3}, {1, 2, 3, 4, 5, 6})}}, [&](Function& f) {
                             return std::vector<Arg>{{"axes", f.ints("a", c.axes)}, {"keep_dims", f.flag("k", c.keep)}};
                           }});
    SCOPED_TRACE(c.op);
    EXPECT_EQ(y.shape(), c.shape);
    EXPECT_VALUES_NEAR(values(y), c.expect, 1e-4);
  }
  // Non-adjacent axes.
  auto y = runOp1("reduce_sum", {{{"x", array({2, 2, 2}, iota(8))}}, [](Function& f) {
                                   return std::vector<Arg>{{"axes", f.ints("a", {0, 2})}};
                                 }});
  // Reducing axes 0 and 2 leaves the middle axis, so the values summed together are not
  // contiguous: 0, 1, 4, 5 give 10 and 2, 3, 6, 7 give 18.
  EXPECT_VALUES_NEAR(values(y), (std::vector<double>{0 + 1 + 4 + 5, 2 + 3 + 6 + 7}), 0);
  // The result is a position and not a value: 9 sits at index 1 of the first row and 7 at index 0
  // of the second.
  auto am = runOp1("reduce_argmax", {{{"x", array({2, 3}, {1, 9, 3, 7, 5, 6})}},
                                     [](Function& f) {
                                       return std::vector<Arg>{{"axis", f.scalar("a", 1)}};
                                     },
                                     {Out("y", ElemType::int32, Shape{2})}});
  EXPECT_VALUES_NEAR(values(am), (std::vector<double>{1, 0}), 0);
}

TEST(Reductions, SoftmaxTopkCumsum) {
  // The inputs make the result exact by hand: exp(0) = 1 and exp(log 3) = 3 give 1/4 and 3/4, and
  // two equal inputs give one half each.
  auto s = runOp1("softmax", {{{"x", array({2, 2}, {0, std::log(3.0f), 5, 5})}}, [](Function& f) {
                                return std::vector<Arg>{{"axis", f.scalar("a", -1)}};
                              }});
  EXPECT_VALUES_NEAR(values(s), (std::vector<double>{0.25, 0.75, 0.5, 0.5}), 1e-6);
  // The second output gives positions in the input, so the values 5, 4, 3 come with 4, 2, 0.
  auto tk = runOp("topk", {{{"x", array({5}, {3, 1, 4, 1, 5})}},
                           [](Function& f) {
                             return std::vector<Arg>{{"k", f.scalar("k", 3)}};
                           },
                           {Out("v", ElemType::fp32, Shape{3}), Out("i", ElemType::int32, Shape{3})}});
  EXPECT_VALUES_NEAR(values(tk[0]), (std::vector<double>{5, 4, 3}), 0);
  EXPECT_VALUES_NEAR(values(tk[1]), (std::vector<double>{4, 2, 0}), 0);
  // Reverse sums from the end and exclusive leaves out the element itself, so a position holds the
  // sum of what follows it: 2 + 3 + 4 = 9, then 7, then 4, and 0 for the last.
  auto cs = runOp1("cumsum", {{{"x", array({4}, {1, 2, 3, 4})}}, [](Function& f) {
                                return std::vector<Arg>{{"axis", f.scalar("a", 0)},
                                                        {"exclusive", f.flag("e", true)},
                                                        {"reverse", f.flag("r", true)}};
                              }});
  EXPECT_VALUES_NEAR(values(cs), (std::vector<double>{9, 7, 4, 0}), 0);
}

// Top-k against a stable sort of each slice: the one-pass selection (small k) and the sort (large
// k) over odd sizes, the joint's 8193-wide row, a middle axis, many ties and NaN.
TEST(Reductions, TopkMatchesAStableSortOfEachSlice) {
  struct Case {
    Shape shape;
    int axis;
    int k;
    bool ascending;
    int levels;  // values drawn from this many levels, so ties are common; 0: continuous
    // The number of NaN writes; two may hit the same position, so a case can end up with fewer.
    int nans;
  };
  // Cases with k equal to the axis length (7 of 7, 63 of 63, 1 of 1) ask for the complete ordering
  // of a slice, and the rank-3 ones have slices that are not contiguous in memory.
  const std::vector<Case> cases = {
      {{1, 8193}, -1, 4, false, 0, 0},   {{1, 8193}, -1, 64, false, 0, 0}, {{1, 8193}, -1, 65, false, 0, 0},
      {{1, 8193}, -1, 64, false, 5, 0},  {{1, 8193}, -1, 64, true, 5, 3},  {{1, 8193}, -1, 4, false, 0, 2},
      {{7}, 0, 7, false, 3, 0},          {{1}, 0, 1, true, 0, 0},          {{2, 63}, 1, 63, true, 0, 1},
      {{3, 70, 5}, 1, 9, false, 4, 2},   {{3, 70, 5}, 1, 66, true, 4, 0},  {{5, 65}, -1, 1, false, 2, 0},
  };
  uint32_t seed = 12345;
  auto next = [&] {
    // The generator relies on unsigned wraparound and a fixed seed, so the data is the same on
    // every run. Its top 24 bits divided by 2^24 fit a float exactly and stay below 1, which keeps
    // positions scaled by count inside the array.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(platform::ml::shapeString(t.shape) + " axis " + std::to_string(t.axis) + " k " + std::to_string(t.k) +
                 (t.ascending ? " ascending" : ""));
    int64_t count = platform::ml::shapeCount(t.shape);
    std::vector<float> x(static_cast<size_t>(count));
    // With 5 levels the values are the whole numbers 0 to 4, so an 8193-wide row is full of ties;
    // with 0 levels they spread from -10 to 10.
    for (float& v : x) v = t.levels ? std::floor(next() * static_cast<float>(t.levels)) : next() * 20.0f - 10.0f;
    for (int j = 0; j < t.nans; ++j) x[static_cast<size_t>(next() * static_cast<float>(count))] = NAN;
    auto r = runOp("topk", {{{"x", array(t.shape, x)}},
                            [&](Function& f) {
                              return std::vector<Arg>{{"k", f.scalar("k", t.k)},
                                                      {"axis", f.scalar("a", t.axis)},
                                                      {"ascending", f.flag("asc", t.ascending)}};
                            },
                            {Out("v", ElemType::fp32, std::nullopt), Out("i", ElemType::int32, std::nullopt)}});
    // A negative axis is counted from the end before it is used as an index: -1 on a rank-2 shape
    // becomes 1.
    size_t axis = static_cast<size_t>(t.axis < 0 ? t.axis + static_cast<int>(t.shape.size()) : t.axis);
    // The shape is viewed as outer x n x inner around the sorted axis. For {3, 70, 5} with axis 1
    // that is 3 x 70 x 5, so there are 15 slices of 70 values whose neighbours lie 5 apart.
    int64_t n = t.shape[axis], outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= t.shape[d];
    for (size_t d = axis + 1; d < t.shape.size(); ++d) inner *= t.shape[d];
    Shape want = t.shape;
    want[axis] = t.k;
    ASSERT_EQ(r[0].shape(), want);
    ASSERT_EQ(r[1].shape(), want);
    std::vector<double> vals = values(r[0]), ids = values(r[1]);
    // NaN ranks above every number: first when descending, last when ascending.
    auto before = [&](float a, float b) {
      // If exactly one side is NaN, it comes first when descending and last when ascending. Two
      // NaNs count as equal, which keeps this a valid ordering for std::stable_sort; a bare < or >
      // on data with NaN would not be one.
      if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b) && std::isnan(t.ascending ? b : a);
      return t.ascending ? a < b : a > b;
    };
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t in = 0; in < inner; ++in) {
        std::vector<int64_t> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        auto at = [&](int64_t j) { return x[static_cast<size_t>((o * n + j) * inner + in)]; };
        // Positions are sorted, not values. Stability leaves equal values in index order, so the
        // operation is required to return the lower index first among ties.
        std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) { return before(at(a), at(b)); });
        for (int64_t j = 0; j < t.k; ++j) {
          // The output is laid out like the input but with k entries along the axis, so its offset
          // uses t.k where the input's uses n.
          size_t got = static_cast<size_t>((o * t.k + j) * inner + in);
          // Comparing positions is the stricter check, since among tied values the wrong pick
          // would still have the right value.
          ASSERT_EQ(ids[got], static_cast<double>(order[static_cast<size_t>(j)])) << "slice " << o << "," << in << " rank " << j;
          float v = at(order[static_cast<size_t>(j)]);
          // NaN is not equal to itself, so it needs its own test.
          if (std::isnan(v))
            EXPECT_TRUE(std::isnan(vals[got]));
          else
            EXPECT_EQ(vals[got], static_cast<double>(v));
        }
      }
  }
}

// Max, min and their arg forms along contiguous float rows (the joint's 8193 logits) give what the
// same values give along an outer axis, which takes the general path: ties, NaN first and later,
// and signed zeros included.
TEST(Reductions, ExtremaOfFloatRowsMatchTheOuterAxisPath) {
  struct Case {
    int64_t rows, R;
    int levels;  // 0: continuous values
    // These are flat positions in the row-major data: 3 in a 2x7 case is row 0, column 3, and
    // leaves row 1 without a NaN.
    std::vector<int64_t> nans;
    std::vector<int64_t> zeros;  // set to -0 (odd) or +0 (even positions)
  };
  // The last case is 2x6 with nothing but zeros of alternating sign. All of them compare equal, so
  // the result depends on which of the tied zeros a path keeps.
  const std::vector<Case> cases = {
      {1, 8193, 0, {}, {}},      {1, 8193, 3, {}, {}},    {3, 8193, 0, {0}, {}},      {2, 7, 0, {3}, {}},
      {4, 1, 0, {}, {}},         {5, 33, 2, {}, {}},      {2, 6, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f;
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.rows) + "x" + std::to_string(t.R));
    std::vector<float> x(static_cast<size_t>(t.rows * t.R)), xt(x.size());
    for (float& v : x) v = t.levels ? std::floor(next() * static_cast<float>(t.levels)) : next() * 8.0f - 4.0f;
    for (int64_t k : t.nans) x[static_cast<size_t>(k)] = NAN;
    for (int64_t k : t.zeros) x[static_cast<size_t>(k)] = k % 2 ? -0.0f : 0.0f;
    // Builds the transposed copy: row r, column j of x goes to row j, column r of xt. Reducing xt
    // over axis 0 therefore sees the same values in the same order as reducing x over its last
    // axis.
    for (int64_t r = 0; r < t.rows; ++r)
      for (int64_t j = 0; j < t.R; ++j) xt[static_cast<size_t>(j * t.rows + r)] = x[static_cast<size_t>(r * t.R + j)];
    for (const std::string op : {"reduce_max", "reduce_min", "reduce_argmax", "reduce_argmin"}) {
      SCOPED_TRACE(op);
      bool arg = op.find("arg") != std::string::npos;
      auto reduce = [&](const std::vector<float>& v, Shape shape, int axis) {
        return runOp1(op, {{{"x", array(shape, v)}},
                           [&](Function& f) {
                             // The arg forms take one scalar "axis", while reduce_max and
                             // reduce_min take a list called "axes", so the parameter is chosen by
                             // the operation's name.
                             std::vector<Arg> a{{"keep_dims", f.flag("keep", false)}};
                             if (arg)
                               a.emplace_back("axis", f.scalar("axis", axis));
                             else
                               a.emplace_back("axes", f.ints("axes", {axis}));
                             return a;
                           },
                           {Out("y", arg ? ElemType::int32 : ElemType::fp32, std::nullopt)}});
      };
      // Both calls give one result per row of x, which lets them be compared index by index.
      auto rows = reduce(x, {t.rows, t.R}, -1);
      auto outer = reduce(xt, {t.R, t.rows}, 0);
      ASSERT_EQ(rows.shape(), (Shape{t.rows}));
      ASSERT_EQ(outer.shape(), (Shape{t.rows}));
      for (int64_t r = 0; r < t.rows; ++r) {
        if (arg) {
          EXPECT_EQ(rows.dataAs<int32_t>()[r], outer.dataAs<int32_t>()[r]) << "row " << r;
        } else {
          float a = rows.dataAs<float>()[r], b = outer.dataAs<float>()[r];
          // Comparing bits is stricter than ==: it tells -0 from +0, and it accepts a NaN on both
          // sides only if the two have the same bits.
          EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << "row " << r << ": " << a << " " << b;
        }
      }
    }
  }
}

TEST(LayoutOps, ElementwiseMapsWriteOverADyingInputAndKeepALiveOne) {
  // silu is the last reader of relu's result and writes over it; relu and tanh read sq, which the
  // add reads later, so each needs a buffer of its own.
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {2, 3});
  Var sq = f.op("square", {{"x", x}}, {"sq", ElemType::fp32, Shape{2, 3}});
  Var r = f.op("relu", {{"x", sq}}, {"r", ElemType::fp32, Shape{2, 3}});
  Var s = f.op("silu", {{"x", r}}, {"s", ElemType::fp32, Shape{2, 3}});
  Var t = f.op("tanh", {{"x", sq}}, {"t", ElemType::fp32, Shape{2, 3}});
  Var sum = f.op("add", {{"x", t}, {"y", sq}}, {"sum", ElemType::fp32, Shape{2, 3}});
  f.output(s);
  f.output(sum);
  TempDir dir;
  b.write(dir / "m.mlmodelc");
  auto model = platform::ml::Model::load(dir / "m.mlmodelc");
  const auto* plan = platform::ml::graphPlanOf(*model);
  ASSERT_NE(plan, nullptr);
  // slotOf takes a value's index in the graph, so the lookup goes through the names given when the
  // graph was built. Two values with the same slot share a buffer.
  auto slot = [&](const std::string& name) {
    const auto& values = plan->graph().values;
    for (size_t k = 0; k < values.size(); ++k)
      if (values[k].name == name) return plan->slotOf(static_cast<int>(k));
    return -2;
  };
  EXPECT_NE(slot("r"), slot("sq"));  // sq is read after relu
  // This is the reuse the test wants to see; the two inequalities around it guard the case where
  // writing over the input would destroy sq before the add reads it.
  EXPECT_EQ(slot("s"), slot("r"));
  EXPECT_NE(slot("t"), slot("sq"));
  std::vector<float> in = {-1, 2, -3, 0.5f, -0.25f, 6};
  // The second pass runs on buffers the first has already written, so a result that depends on
  // leftover contents would differ.
  for (int rep = 0; rep < 2; ++rep) {
    platform::ml::DictionaryFeatureProvider feed;
    feed.set("x", platform::ml::FeatureValue(array({2, 3}, in)));
    auto out = model->predict(feed);
    std::vector<double> silu, added;
    for (float v : in) {
      // The square is never negative, so relu passes it on unchanged and silu's expected value is
      // q / (1 + exp(-q)): an input of 2 gives q = 4 and about 3.93. The other output, tanh(q) +
      // q, is wrong if relu or tanh wrote over q.
      double q = static_cast<double>(v) * v;
      silu.push_back(q / (1 + std::exp(-q)));
      added.push_back(std::tanh(q) + q);
    }
    EXPECT_VALUES_NEAR(values(output(out, "s")), silu, 1e-5);
    EXPECT_VALUES_NEAR(values(output(out, "sum")), added, 1e-5);
  }
}

TEST(LayoutOps, ReshapeTakesOverADyingBufferAndCopiesALiveOne) {
  // r1 reshapes a value that dies there (buffer taken over); r2 reshapes one still needed later.
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {2, 3});
  Var a = f.op("relu", {{"x", x}}, {"a", ElemType::fp32, Shape{2, 3}});
  Var r1 = f.op("reshape", {{"x", a}, {"shape", f.ints("s1", {3, 2})}}, {"r1", ElemType::fp32, Shape{3, 2}});
  Var c = f.op("exp", {{"x", x}}, {"c", ElemType::fp32, Shape{2, 3}});
  // Adding an axis and removing it again gives back c's shape and values, but through two steps
  // that must not take c's buffer, since r3 and the add still read it.
  Var r2 =
      f.op("squeeze",
           {{"x", f.op("expand_dims", {{"x", c}, {"axes", f.ints("ax", {0})}}, {"e", ElemType::fp32, Shape{1, 2, 3}})}},
           {"r2", ElemType::fp32, Shape{2, 3}});
  Var r3 = f.op("reshape", {{"x", c}, {"shape", f.ints("s3", {6})}}, {"r3", ElemType::fp32, Shape{6}});
  // Reads c both directly and by way of r2, so damage to either one changes the sum from its
  // expected 2 * exp(x).
  Var sum = f.op("add", {{"x", r2}, {"y", c}}, {"sum", ElemType::fp32, Shape{2, 3}});
  f.output(r1);
  f.output(r3);
  f.output(sum);
  std::vector<float> in = {-1, 2, -3, 4, -5, 6};
  TempDir dir;
  b.write(dir / "r.mlmodelc");
  auto model = platform::ml::Model::load(dir / "r.mlmodelc");
  for (int rep = 0; rep < 2; ++rep) {  // a second prediction reuses the swapped buffers
    platform::ml::DictionaryFeatureProvider feed;
    feed.set("x", platform::ml::FeatureValue(array({2, 3}, in)));
    auto out = model->predict(feed);
    // relu turns the negative inputs into 0, and the reshape to 3x2 keeps the flat order, so the
    // expected values can be listed as they come.
    EXPECT_VALUES_NEAR(values(output(out, "r1")), (std::vector<double>{0, 2, 0, 4, 0, 6}), 0);
    std::vector<double> e, twice;
    for (float v : in) {
      e.push_back(std::exp(v));
      twice.push_back(2 * std::exp(v));
    }
    EXPECT_VALUES_NEAR(values(output(out, "r3")), e, 1e-5);
    EXPECT_VALUES_NEAR(values(output(out, "sum")), twice, 1e-4);
  }
}
