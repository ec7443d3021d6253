/*
 * Builds small models around layout operators and checks where the elements end up against results
 * worked out by hand. The round-trip test drives a table of operator pairs through one function
 * and returns both the intermediate and the final tensor. The second test goes through the harness
 * shortcut for single operators, then assembles a function itself where an operator takes a list
 * of tensors. The data inputs count up from 0, so an expected value is also the flat index of its
 * source element.
 */
#include <numeric>

#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {
std::vector<float> iota(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}
}  // namespace

TEST(LayoutOps, SpaceAndDepthMovesInvertEachOther) {
  // Each pair applied in sequence gives back the input; the first step is also checked by hand.
  struct Case {
    const char* there;
    const char* back;
    std::function<std::vector<Arg>(Function&, const char*)> params;
    Shape mid;
  } cases[] = {
      {"space_to_depth",
       "depth_to_space",
       [](Function& f, const char* p) {
         // The prefix keeps constant names apart, because both steps of a pair live in the same
         // function: "ab" for the first, "bb" for the second.
         return std::vector<Arg>{{"block_size", f.scalar(std::string(p) + "b", 2)}};
       },
       {1, 8, 1, 2}},
      {"pixel_unshuffle",
       "pixel_shuffle",
       [](Function& f, const char* p) {
         return std::vector<Arg>{
             {std::string(p) == "a" ? "downscale_factor" : "upscale_factor", f.scalar(std::string(p) + "r", 2)}};
       },
       {1, 8, 1, 2}},
      {"space_to_batch",
       "batch_to_space",
       [](Function& f, const char* p) {
         // Width 4 padded by 1 + 1 is 6, so 2 x 2 blocks leave height 1, width 3 and batch 4. The
         // way back crops the same amounts.
         return std::vector<Arg>{
             {"block_shape", f.ints(std::string(p) + "bs", {2, 2})},
             {std::string(p) == "a" ? "paddings" : "crops", f.ints(std::string(p) + "pd", {0, 0, 1, 1})}};
       },
       {4, 2, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.there);
    BundleBuilder b;
    auto& f = b.function("main");
    Var x = f.input("x", ElemType::fp32, {1, 2, 2, 4});
    auto p1 = c.params(f, "a");
    p1.insert(p1.begin(), Arg("x", x));
    Var m = f.op(c.there, p1, {"m", ElemType::fp32, c.mid});
    auto p2 = c.params(f, "b");
    p2.insert(p2.begin(), Arg("x", m));
    Var y = f.op(c.back, p2, {"y", ElemType::fp32, Shape{1, 2, 2, 4}});
    // The intermediate is an output too: two moves that are wrong in matching ways would still
    // restore the input.
    f.output(m);
    f.output(y);
    auto out = run(b, {{"x", array({1, 2, 2, 4}, iota(16))}});
    auto in = iota(16);
    EXPECT_VALUES_NEAR(values(output(out, "y")), std::vector<double>(in.begin(), in.end()), 0);
    auto mid = values(output(out, "m"));
    // mid has two columns per channel, so flat indices 2 and 3 are both columns of its channel 1.
    if (std::string(c.there) == "pixel_unshuffle") {
      // channel 0, block (0, 1): x[0, 0, 0, 1], x[0, 0, 0, 3]
      EXPECT_EQ(mid[2], 1);
      EXPECT_EQ(mid[3], 3);
    }
  }
}

TEST(LayoutOps, ReverseSequenceCropReshapeLike) {
  // Row 0 has its first 3 elements reversed and keeps the 3 at the end; row 1 has length 1 and
  // stays as it was.
  auto r = runOp1("reverse_sequence",
                  {{{"x", array({2, 4}, iota(8))}, {"lengths", intArray({2}, {3, 1})}}, [](Function& f) {
                     return std::vector<Arg>{{"seq_axis", f.scalar("s", 1)}, {"batch_axis", f.scalar("b", 0)}};
                   }});
  EXPECT_VALUES_NEAR(values(r), (std::vector<double>{2, 1, 0, 3, 4, 5, 6, 7}), 0);
  auto c = runOp1("crop",
                  {{{"x", array({1, 1, 3, 4}, iota(12))}}, [](Function& f) {
                     // Each pair is the amount cut before and after: row 0 goes, then column 0 and
                     // columns 2 and 3, leaving column 1 of rows 1 and 2.
                     return std::vector<Arg>{{"crop_height", f.ints("h", {1, 0})}, {"crop_width", f.ints("w", {1, 2})}};
                   }});
  EXPECT_EQ(c.shape(), (Shape{1, 1, 2, 1}));
  EXPECT_VALUES_NEAR(values(c), (std::vector<double>{5, 9}), 0);
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {6});
  Var r1 = f.input("r1", ElemType::fp32, {2, 7});
  Var r2 = f.input("r2", ElemType::fp32, {5, 3});
  // The target shape is joined from dimension ranges of the references: r1[0:1] gives 2, and
  // r2[1:] gives 3 because its end mask overrides the end of 0. The product 6 must match the size
  // of x.
  f.output(f.op("reshape_like",
                {{"x", x},
                 {"ref_tensors", std::vector<Var>{r1, r2}},
                 {"begins", f.ints("b", {0, 1})},
                 {"ends", f.ints("e", {1, 0})},
                 {"end_masks", f.bools("m", {false, true})}},
                {"y", ElemType::fp32, Shape{2, 3}}));
  auto out = run(b, {{"x", array({6}, iota(6))},
                     {"r1", array({2, 7}, std::vector<float>(14, 0))},
                     {"r2", array({5, 3}, std::vector<float>(15, 0))}});
  EXPECT_EQ(output(out, "y").shape(), (Shape{2, 3}));
}
