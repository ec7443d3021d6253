// The remaining operation families: trigonometry, rounding, one-hot and sorting, sliced updates,
// windows, (de)quantisation, gru / rnn, and the runtime-only activations.
#include <cmath>
#include <numeric>

#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;
using P = std::function<std::vector<Arg>(Function&)>;

// Table-driven check of elementwise operators: each row names an operator, its optional extra
// arguments and a double-precision reference applied to the same inputs. Rounding ties and the
// logical operators need other inputs, so they follow the loop.
TEST(MoreUnaryOps, TrigonometryRoundingAndThresholds) {
  // The samples stay strictly inside (-1, 1), where asin, acos and atanh are all defined and
  // finite. They cover both signs and zero.
  const std::vector<float> xs = {-0.9f, -0.2f, 0.0f, 0.4f, 0.8f};
  struct Case {
    const char* op;
    // A null entry leaves this function empty, for operators that are given x and nothing else.
    P params;
    std::function<double(double)> ref;
  } cases[] = {
      {"sin", nullptr, [](double v) { return std::sin(v); }},
      {"cos", nullptr, [](double v) { return std::cos(v); }},
      {"tan", nullptr, [](double v) { return std::tan(v); }},
      {"asin", nullptr, [](double v) { return std::asin(v); }},
      {"acos", nullptr, [](double v) { return std::acos(v); }},
      {"atan", nullptr, [](double v) { return std::atan(v); }},
      {"atanh", nullptr, [](double v) { return std::atanh(v); }},
      {"sinh", nullptr, [](double v) { return std::sinh(v); }},
      {"cosh", nullptr, [](double v) { return std::cosh(v); }},
      {"exp2", nullptr, [](double v) { return std::exp2(v); }},
      {"round", nullptr, [](double v) { return std::nearbyint(v); }},
      {"inverse",
       [](Function& f) {
         // An epsilon this large shows up clearly in the result: -0.9 gives 1 / -0.4 = -2.5. None
         // of the samples brings the denominator to zero.
         return std::vector<Arg>{{"epsilon", f.scalarFloat("e", 0.5)}};
       },
       [](double v) { return 1 / (v + 0.5); }},
      {"threshold",
       [](Function& f) {
         // Acts as a floor: 0.0 and the negative samples come out as 0.1, while 0.4 passes
         // through.
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 0.1)}};
       },
       [](double v) { return std::max(v, 0.1); }},
      {"thresholded_relu",
       [](Function& f) {
         // Unlike threshold, values below alpha become 0 rather than alpha. Here 0.4 stays 0.4 and
         // 0.0 stays 0.
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 0.3)}};
       },
       [](double v) { return v >= 0.3 ? v : 0; }},
      {"linear_activation",
       [](Function& f) {
         // The two constants differ so that swapping slope and offset would be noticed: 0.4 must
         // give 1.8, not 2.4.
         return std::vector<Arg>{{"alpha", f.scalarFloat("a", 2)}, {"beta", f.scalarFloat("b", 1)}};
       },
       [](double v) { return 2 * v + 1; }},
      {"hard_swish", nullptr, [](double v) { return v * std::min(std::max(v + 3, 0.0), 6.0) / 6; }},
      {"identity", nullptr, [](double v) { return v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto y = runOp1(c.op, {{{"x", array({5}, xs)}}, c.params});
    std::vector<double> expect;
    // The reference receives the float widened to double, so it starts from the same rounded input
    // as the operator, 0.4f rather than 0.4.
    for (float v : xs) expect.push_back(c.ref(v));
    // The tolerance leaves room for single-precision results compared with double-precision
    // references.
    EXPECT_VALUES_NEAR(values(y), expect, 2e-5);
  }
  // Ties go to the even neighbour: 0.5 to 0, 1.5 to 2 and -2.5 to -2. Rounding away from zero
  // would give 1, 2 and -3. The samples above contain no ties, so this case is needed separately.
  auto halves = runOp1("round", {{{"x", array({4}, {0.5f, 1.5f, -2.5f, 2.6f})}}});
  EXPECT_VALUES_NEAR(values(halves), (std::vector<double>{0, 2, -2, 3}), 0);
  // The two inputs together run through the whole truth table, and only the last pair, 1 and 1,
  // gives true. The output is declared as boolean because the inputs are integers.
  auto logic = runOp1("logical_and", {{{"x", intArray({4}, {0, 1, 0, 1})}, {"y", intArray({4}, {0, 0, 1, 1})}},
                                      nullptr,
                                      {Out("y", ElemType::boolean, Shape{4})}});
  EXPECT_VALUES_NEAR(values(logic), (std::vector<double>{0, 0, 0, 1}), 0);
  // Two pairs are enough to tell this from the and above: 1 with 0 must now give true.
  auto lor = runOp1(
      "logical_or",
      {{{"x", intArray({2}, {0, 1})}, {"y", intArray({2}, {0, 0})}}, nullptr, {Out("y", ElemType::boolean, Shape{2})}});
  EXPECT_VALUES_NEAR(values(lor), (std::vector<double>{0, 1}), 0);
  auto lnot = runOp1("logical_not", {{{"x", intArray({2}, {0, 1})}}, nullptr, {Out("y", ElemType::boolean, Shape{2})}});
  EXPECT_VALUES_NEAR(values(lnot), (std::vector<double>{1, 0}), 0);
}

TEST(MoreTensorOps, OneHotNonZeroArgsortSliceUpdateWindows) {
  auto oh = runOp1("one_hot",
                   {{{"indices", intArray({2}, {2, 0})}}, [](Function& f) {
                      // Axis -1 puts the new dimension of size 3 last, one row per index: 2
                      // becomes 0, 0, 1 and 0 becomes 1, 0, 0.
                      return std::vector<Arg>{{"one_hot_vector_size", f.scalar("n", 3)}, {"axis", f.scalar("a", -1)}};
                    }});
  EXPECT_VALUES_NEAR(values(oh), (std::vector<double>{0, 0, 1, 1, 0, 0}), 0);
  // The number of rows depends on the data, so the output is declared without a shape.
  auto nz =
      runOp1("non_zero", {{{"x", array({2, 2}, {0, 3, 4, 0})}}, nullptr, {Out("y", ElemType::int32, std::nullopt)}});
  EXPECT_EQ(nz.shape(), (Shape{2, 2}));
  // One row of coordinates per nonzero element in row-major order: 3 sits at (0, 1) and 4 at (1,
  // 0).
  EXPECT_VALUES_NEAR(values(nz), (std::vector<double>{0, 1, 1, 0}), 0);
  auto as = runOp1("argsort", {{{"x", array({4}, {3, 1, 4, 2})}},
                               [](Function& f) {
                                 // The result lists source positions, not ranks: the smallest
                                 // value 1 is at index 1, then 2 at 3, 3 at 0 and 4 at 2.
                                 return std::vector<Arg>{{"ascending", f.flag("asc", true)}};
                               },
                               {Out("y", ElemType::int32, Shape{4})}});
  EXPECT_VALUES_NEAR(values(as), (std::vector<double>{1, 3, 0, 2}), 0);
  auto am = runOp1("reduce_argmin", {{{"x", array({2, 2}, {5, 1, 0, 9})}},
                                     [](Function& f) {
                                       // Axis 0 compares down the columns: 5 against 0 picks row
                                       // 1, and 1 against 9 picks row 0. Axis 1 would give 1, 0 as
                                       // well, from 5 against 1 and 0 against 9.
                                       return std::vector<Arg>{{"axis", f.scalar("a", 0)}};
                                     },
                                     {Out("y", ElemType::int32, Shape{2})}});
  EXPECT_VALUES_NEAR(values(am), (std::vector<double>{1, 0}), 0);
  auto su =
      runOp1("slice_update",
             {{{"x", array({2, 3}, std::vector<float>(6, 0))}, {"update", array({2, 1}, {7, 8})}}, [](Function& f) {
                // The half-open ranges [0, 2) and [2, 3) select the last column of both rows,
                // which has the 2 x 1 shape of the update.
                return std::vector<Arg>{{"begin", f.ints("b", {0, 2})}, {"end", f.ints("e", {2, 3})}};
              }});
  EXPECT_VALUES_NEAR(values(su), (std::vector<double>{0, 0, 7, 0, 0, 8}), 0);
  // Windows start at 0 and 2, since (5 - 3) / 2 + 1 = 2. The axis of length 5 turns into the
  // window count, followed by a new axis for the window size, and element 2 appears in both
  // windows.
  auto sw = runOp1(
      "sliding_windows",
      {{{"x", array({1, 5}, {0, 1, 2, 3, 4})}}, [](Function& f) {
         return std::vector<Arg>{{"axis", f.scalar("a", 1)}, {"size", f.scalar("s", 3)}, {"stride", f.scalar("st", 2)}};
       }});
  EXPECT_EQ(sw.shape(), (Shape{1, 2, 3}));
  EXPECT_VALUES_NEAR(values(sw), (std::vector<double>{0, 1, 2, 2, 3, 4}), 0);
  auto fl = runOp1("flatten2d", {{{"x", array({2, 3, 2}, std::vector<float>(12, 1))}}, [](Function& f) {
                                   // Dimensions before the axis are multiplied into the first
                                   // result dimension, 2 * 3 = 6, and the rest into the second.
                                   return std::vector<Arg>{{"axis", f.scalar("a", 2)}};
                                 }});
  EXPECT_EQ(fl.shape(), (Shape{6, 2}));
  auto rv = runOp1("reverse", {{{"x", array({2, 2}, {1, 2, 3, 4})}}, [](Function& f) {
                                 // Only the order within each row changes; the rows keep their
                                 // places.
                                 return std::vector<Arg>{{"axes", f.ints("a", {1})}};
                               }});
  EXPECT_VALUES_NEAR(values(rv), (std::vector<double>{2, 1, 4, 3}), 0);
  // Each row of indices is a full coordinate into data: (0, 1) receives 5 and (1, 0) receives 6.
  auto sn = runOp1("scatter_nd", {{{"data", array({2, 2}, {0, 0, 0, 0})},
                                   {"indices", intArray({2, 2}, {0, 1, 1, 0})},
                                   {"updates", array({2}, {5, 6})}}});
  EXPECT_VALUES_NEAR(values(sn), (std::vector<double>{0, 5, 6, 0}), 0);
  // Both updates aim at position 2 and no mode is passed, so the default has to add and duplicates
  // have to accumulate: 1 + 3 + 4 = 8.
  auto sa = runOp1(
      "scatter_along_axis",
      {{{"data", array({1, 3}, {1, 1, 1})}, {"indices", intArray({1, 2}, {2, 2})}, {"updates", array({1, 2}, {3, 4})}},
       [](Function& f) {
         return std::vector<Arg>{{"axis", f.scalar("a", 1)}};
       }});
  EXPECT_VALUES_NEAR(values(sa), (std::vector<double>{1, 1, 8}), 0);
  // The reference supplies its shape; its values of 9 must not appear in the result.
  auto flike = runOp1("fill_like", {{{"ref_tensor", array({2}, {9, 9})}}, [](Function& f) {
                                      return std::vector<Arg>{{"value", f.scalarFloat("v", -1)}};
                                    }});
  EXPECT_VALUES_NEAR(values(flike), (std::vector<double>{-1, -1}), 0);
  // Equal inputs share the probability equally, so both results are log(1 / 2).
  auto ls = runOp1("log_softmax", {{{"x", array({2}, {0, 0})}}});
  EXPECT_VALUES_NEAR(values(ls), (std::vector<double>{std::log(0.5), std::log(0.5)}), 1e-6);
}

// Quantizing computes x / scale + zero_point, with parameters chosen by the index along the axis;
// dequantizing computes (q - zero_point) * scale.
TEST(Quantization, QuantizeAndDequantizeArePerAxisAffine) {
  auto q = runOp1("quantize", {{{"input", array({2, 2}, {1.0f, -1.0f, 2.0f, 100.0f})}},
                               [](Function& f) {
                                 // With axis 0 each row has its own parameters. Row 0 gives 1 /
                                 // 0.5 = 2 and -1 / 0.5 = -2; row 1 gives 2 + 10 = 12 and 100 + 10
                                 // = 110, still inside the int8 range.
                                 return std::vector<Arg>{{"scale", f.floats("s", {2}, {0.5f, 1.0f})},
                                                         {"zero_point", f.ints("z", {0, 10})},
                                                         {"axis", f.scalar("a", 0)},
                                                         {"output_dtype", f.text("dt", "int8")}};
                               },
                               {Out("y", ElemType::int8, Shape{2, 2})}});
  EXPECT_VALUES_NEAR(values(q), (std::vector<double>{2, -2, 12, 110}), 0);
  auto d = runOp1("dequantize",
                  {{{"input", intArray({2}, {12, -2})}}, [](Function& f) {
                     // Scalar parameters apply to the whole tensor, so no axis is given: (12 - 2)
                     // * 0.25 = 2.5 and (-2 - 2) * 0.25 = -1.
                     return std::vector<Arg>{{"scale", f.scalarFloat("s", 0.25)}, {"zero_point", f.scalar("z", 2)}};
                   }});
  EXPECT_VALUES_NEAR(values(d), (std::vector<double>{2.5, -1}), 0);
  // No target type is passed, and the values must come through unchanged, including the fraction
  // of 1.5.
  auto c = runOp1("constexpr_cast", {{{"source_val", array({2}, {1.5f, 2})}}});
  EXPECT_VALUES_NEAR(values(c), (std::vector<double>{1.5, 2}), 0);
}

TEST(MoreRecurrent, GruAndRnnMatchTheirEquations) {
  // H = 1, I = 1, one step from a given state.
  float x = 0.7f, h0 = -0.2f;
  auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
  // The three entries of each vector belong to z, r and o in that order. The reference below
  // depends on that order, and so does the stacking of the weight rows passed to the operator.
  std::vector<float> wih = {0.3f, -0.5f, 0.9f}, whh = {0.2f, 0.4f, -0.6f}, b = {0.1f, 0.0f, -0.1f};
  double z = sig(wih[0] * x + whh[0] * h0 + b[0]), r = sig(wih[1] * x + whh[1] * h0 + b[1]);
  // r scales the product of weight and old state, and the bias is added outside it. Applying r
  // before the product agrees at H = 1, but with more units it would be a different cell.
  double o = std::tanh(wih[2] * x + r * (whh[2] * h0) + b[2]);
  // z is the share of the old state that is kept, so z = 1 would return h0 unchanged.
  double gruH = (1 - z) * o + z * h0;
  // The check reads the second result, the final state, which after a single step is the whole
  // outcome.
  auto g = runOp("gru", {{{"x", array({1, 1, 1}, {x})},
                          {"initial_h", array({1, 1}, {h0})},
                          {"weight_ih", array({3, 1}, wih)},
                          {"weight_hh", array({3, 1}, whh)},
                          {"bias", array({3}, b)}},
                         nullptr,
                         {Out("o", ElemType::fp32, Shape{1, 1, 1}), Out("h", ElemType::fp32, Shape{1, 1})}});
  EXPECT_VALUES_NEAR(values(g[1]), (std::vector<double>{gruH}), 1e-6);
  // Two steps with opposite inputs make the second result depend on the state carried over from
  // the first.
  auto rn = runOp("rnn", {{{"x", array({2, 1, 1}, {x, -x})},
                           {"initial_h", array({1, 1}, {h0})},
                           {"weight_ih", array({1, 1}, {0.5f})},
                           {"weight_hh", array({1, 1}, {0.8f})},
                           {"bias", array({1}, {0.1f})}},
                          [](Function& f) {
                            // Asks for the state after every step, which is why the first output
                            // is declared with length 2 on the sequence axis.
                            return std::vector<Arg>{{"output_sequence", f.flag("os", true)}};
                          },
                          {Out("o", ElemType::fp32, Shape{2, 1, 1}), Out("h", ElemType::fp32, Shape{1, 1})}});
  // h2 feeds on h1, so the steps must be evaluated in this order.
  double h1 = std::tanh(0.5 * x + 0.8 * h0 + 0.1), h2 = std::tanh(-0.5 * x + 0.8 * h1 + 0.1);
  EXPECT_VALUES_NEAR(values(rn[0]), (std::vector<double>{h1, h2}), 1e-6);
  // The state output has to equal the last element of the sequence.
  EXPECT_VALUES_NEAR(values(rn[1]), (std::vector<double>{h2}), 1e-6);
}

TEST(MoreNN, PreluLrnL2PoolUpsampleBilinearNearestResize) {
  // One slope per channel, applied to negative values only: channel 0 turns -1 into -0.5, channel
  // 1 turns -3 into -0.3, and 2 and 4 pass through.
  auto p = runOp1("prelu", {{{"x", array({1, 2, 1, 2}, {-1, 2, -3, 4})}, {"alpha", array({2}, {0.5f, 0.1f})}}});
  EXPECT_VALUES_NEAR(values(p), (std::vector<double>{-0.5, 2, -0.3, 4}), 1e-6);
  // The formula is alpha * log(1 + exp(beta * x)). At x = 0 the exponent vanishes, leaving 2 *
  // log(2).
  auto sp = runOp1("softplus_parametric",
                   {{{"x", array({1, 1, 1, 1}, {0})}, {"alpha", array({1}, {2})}, {"beta", array({1}, {3})}}});
  EXPECT_VALUES_NEAR(values(sp), (std::vector<double>{2 * std::log(2.0)}), 1e-6);
  // An even size has no middle channel; the window here covers the channel itself and the next one
  // up, cut off at the last channel.
  auto lrn = runOp1("local_response_norm", {{{"x", array({1, 2, 1, 1}, {1, 2})}}, [](Function& f) {
                                              return std::vector<Arg>{{"size", f.scalar("s", 2)},
                                                                      {"alpha", f.scalarFloat("a", 2)},
                                                                      {"beta", f.scalarFloat("b", 1)},
                                                                      {"k", f.scalarFloat("k", 1)}};
                                            }});
  // channel 0 sees channels 0 and 1: 1 / (1 + 2/2 * 5); channel 1 sees itself: 2 / (1 + 4)
  EXPECT_VALUES_NEAR(values(lrn), (std::vector<double>{1.0 / 6, 2.0 / 5}), 1e-6);
  // The kernel covers both columns, so one value remains: sqrt(9 + 16) = 5, without dividing by
  // the number of elements.
  auto l2 = runOp1("l2_pool", {{{"x", array({1, 1, 1, 2}, {3, 4})}}, [](Function& f) {
                                 return std::vector<Arg>{{"kernel_sizes", f.ints("k", {1, 2})},
                                                         {"strides", f.ints("s", {1, 2})},
                                                         {"pad_type", f.text("pt", "valid")}};
                               }});
  EXPECT_VALUES_NEAR(values(l2), (std::vector<double>{5}), 1e-6);
  // Width 2 becomes 4. With aligned corners the end pixels coincide, so neighbouring samples are
  // (2 - 1) / (4 - 1) = 1/3 apart.
  auto ub = runOp1("upsample_bilinear", {{{"x", array({1, 1, 1, 2}, {0, 1})}}, [](Function& f) {
                                           return std::vector<Arg>{{"scale_factor_height", f.scalarFloat("h", 1)},
                                                                   {"scale_factor_width", f.scalarFloat("w", 2)},
                                                                   {"align_corners", f.flag("ac", true)}};
                                         }});
  EXPECT_VALUES_NEAR(values(ub), (std::vector<double>{0, 1.0 / 3, 2.0 / 3, 1}), 1e-6);
  // Height shrinks and width grows in the same call. The single output row is source row 0, and
  // each of its two columns is repeated.
  auto rn = runOp1(
      "resize_nearest_neighbor",
      {{{"x", array({1, 1, 2, 2}, {1, 2, 3, 4})}}, [](Function& f) {
         return std::vector<Arg>{{"target_size_height", f.scalar("h", 1)}, {"target_size_width", f.scalar("w", 4)}};
       }});
  EXPECT_VALUES_NEAR(values(rn), (std::vector<double>{1, 1, 2, 2}), 0);
}

TEST(RandomOps, SeededDrawsRepeatAndFollowTheirDistributions) {
  // The inputs are empty because these operators are driven by their arguments alone.
  auto draw = [](const char* op, P params) { return values(runOp1(op, {{}, params})); };
  P normal = [](Function& f) {
    return std::vector<Arg>{{"shape", f.ints("s", {20000})},
                            {"mean", f.scalarFloat("m", 3)},
                            {"stddev", f.scalarFloat("sd", 2)},
                            {"seed", f.scalar("seed", 42)}};
  };
  auto a = draw("random_normal", normal), b = draw("random_normal", normal);
  // Exact equality is intended: the same seed must reproduce the same sequence bit for bit.
  EXPECT_EQ(a, b);
  double mean = 0, var = 0;
  // The mean has to be complete before the variance loop starts, hence two passes.
  for (double v : a) mean += v / static_cast<double>(a.size());
  for (double v : a) var += (v - mean) * (v - mean) / static_cast<double>(a.size());
  // With 20000 draws of deviation 2 the standard error of the mean is about 0.014, so 0.1 is a
  // wide margin, and the fixed seed keeps the outcome stable.
  EXPECT_NEAR(mean, 3, 0.1);
  EXPECT_NEAR(std::sqrt(var), 2, 0.1);
  auto u = draw("random_uniform", [](Function& f) {
    return std::vector<Arg>{{"shape", f.ints("s", {5000})},
                            {"low", f.scalarFloat("l", -1)},
                            {"high", f.scalarFloat("h", 1)},
                            {"seed", f.scalar("seed", 1)}};
  });
  // The range is half-open: -1 may be drawn, 1 may not.
  EXPECT_TRUE(std::all_of(u.begin(), u.end(), [](double v) { return v >= -1 && v < 1; }));
  auto bern = draw("random_bernoulli", [](Function& f) {
    return std::vector<Arg>{
        {"shape", f.ints("s", {10000})}, {"prob", f.scalarFloat("p", 0.25)}, {"seed", f.scalar("seed", 2)}};
  });
  // The draws are 0 or 1, so their average is the share of ones. Its standard error is about
  // 0.0043, well within 0.03.
  EXPECT_NEAR(std::accumulate(bern.begin(), bern.end(), 0.0) / 10000, 0.25, 0.03);
  // One class carries all the probability.
  auto cat = values(runOp1("random_categorical", {{{"x", array({2, 3}, {0, 1, 0, 0, 0, 1})}},
                                                  [](Function& f) {
                                                    // The inputs must be read as probabilities. Taken as
                                                    // logits, the zeros would still leave the other
                                                    // classes a chance.
                                                    return std::vector<Arg>{{"mode", f.text("m", "probs")},
                                                                            {"size", f.scalar("n", 4)},
                                                                            {"seed", f.scalar("seed", 3)}};
                                                  },
                                                  {Out("y", ElemType::int32, Shape{2, 4})}}));
  // Four draws per row: row 0 can give only class 1 and row 1 only class 2, whatever the seed.
  EXPECT_VALUES_NEAR(cat, (std::vector<double>{1, 1, 1, 1, 2, 2, 2, 2}), 0);
}

// Saves and loads the model directly instead of using the one-shot helpers, because both
// predictions have to run on the same loaded model. A result computed once and reused would make
// them equal.
TEST(RandomOps, UnseededDrawsDifferBetweenPredictions) {
  BundleBuilder b;
  auto& f = b.function("main");
  f.output(f.op("random_uniform", {{"shape", f.ints("s", {64})}}, {"y", ElemType::fp32, Shape{64}}));
  // Declared before the model, so the directory object outlives it: locals are destroyed in
  // reverse order.
  TempDir dir;
  b.write(dir / "r.mlmodelc");
  auto model = platform::ml::Model::load(dir / "r.mlmodelc");
  // The function declares no inputs, so an empty provider is enough.
  auto first = values(output(model->predict(platform::ml::DictionaryFeatureProvider{}), "y"));
  auto second = values(output(model->predict(platform::ml::DictionaryFeatureProvider{}), "y"));
  // Two independent draws of 64 values agree in every position with negligible probability.
  EXPECT_NE(first, second);
}

TEST(MoreNN, CropResizeCutsBoxesAndResamples) {
  // 1x1x3x3 image of 0..8; box rows 0..2, columns 1..2.
  std::vector<float> img = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // The box holds y start, x start, y end, x end. Aligned corners place 3 rows on 0, 1, 2 and 2
  // columns on 1, 2, so each sample hits a pixel and no blending occurs.
  auto aligned =
      runOp1("crop_resize",
             {{{"x", array({1, 1, 3, 3}, img)}, {"roi", array({1, 1, 4, 1, 1}, {0, 1, 2, 2})}}, [](Function& f) {
                return std::vector<Arg>{{"target_height", f.scalar("h", 3)},
                                        {"target_width", f.scalar("w", 2)},
                                        {"sampling_mode", f.text("m", "ALIGN_CORNERS")}};
              }});
  EXPECT_EQ(aligned.shape(), (Shape{1, 1, 1, 3, 2}));
  EXPECT_VALUES_NEAR(values(aligned), (std::vector<double>{1, 2, 4, 5, 7, 8}), 1e-6);
  // Indexed box in normalized corners, width first; default sampling steps by (end - start) / n.
  auto idx =
      runOp1("crop_resize", {{{"x", array({2, 1, 3, 3},
                                          [&] {
                                            auto v = img;
                                            v.insert(v.end(), img.begin(), img.end());
                                            // The second image is the first plus 10, so the
                                            // results reveal which image the box was cut from.
                                            for (size_t k = 9; k < 18; ++k) v[k] += 10;
                                            return v;
                                          }())},
                              {"roi", array({1, 1, 5, 1, 1}, {1, 0, 0, 1, 1})}},
                             [](Function& f) {
                               // The first of the five box values selects image 1. Normalized 1
                               // maps to pixel 2, and two samples over a length of 2 step by 1,
                               // reading rows and columns 0 and 1 and never reaching the far edge.
                               return std::vector<Arg>{{"target_height", f.scalar("h", 2)},
                                                       {"target_width", f.scalar("w", 2)},
                                                       {"normalized_coordinates", f.flag("n", true)},
                                                       {"box_coordinate_mode", f.text("bm", "CORNERS_WIDTH_FIRST")}};
                             }});
  EXPECT_EQ(idx.shape(), (Shape{1, 1, 1, 2, 2}));
  EXPECT_VALUES_NEAR(values(idx), (std::vector<double>{10, 11, 13, 14}), 1e-6);
}

TEST(MoreNN, ResampleAndAffineSampleWhereTheyAreTold) {
  // 1x1x2x3 image; grid points in pixels: an exact pixel, a midpoint, and points outside.
  std::vector<float> img = {0, 1, 2, 3, 4, 5};
  // On a pixel, (1, 0) reads 1. The midpoint (0.5, 0.5) averages 0, 1, 3 and 4 to 2. The last two
  // points lie left of the image and to its right, where the padding modes differ.
  std::vector<float> grid = {1, 0, 0.5, 0.5, -1, 0, 4, 1};  // (x, y) pairs
  struct Case {
    const char* padding;
    // For x = 4 in a width of 3, border clamps to column 2, reflection turns around the centre of
    // column 2 and lands on 0, and symmetric repeats the edge pixel and lands on 1. Row 1 then
    // gives 5, 3 and 4. For x = -1, reflection reads column 1 and symmetric column 0.
    std::vector<double> expect;
  } cases[] = {
      {"constant", {1, 2, 0, 0}},  // outside samples take the padding value
      {"border", {1, 2, 0, 5}},
      {"reflection", {1, 2, 1, 3}},
      {"symmetric", {1, 2, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padding);
    auto y = runOp1("resample",
                    {{{"x", array({1, 1, 2, 3}, img)}, {"coordinates", array({1, 1, 4, 2}, grid)}}, [&](Function& f) {
                       return std::vector<Arg>{{"sampling_mode", f.text("s", "bilinear")},
                                               {"padding_mode", f.text("p", c.padding)},
                                               {"padding_value", f.scalarFloat("v", 0)},
                                               {"coordinates_mode", f.text("m", "unnormalized")},
                                               {"align_corners", f.flag("a", true)}};
                     }});
    EXPECT_VALUES_NEAR(values(y), c.expect, 1e-6);
  }
  // The identity transform reproduces the image; a shift by one pixel (2 / (W - 1) normalized) moves it.
  auto params = [](std::vector<float> m) {
    // The matrix is captured by copy because the returned function runs after this call has ended.
    return [m](Function& f) {
      // The six numbers are two rows, (a, b, shift) for x and then for y. They map output
      // positions to the input positions to sample.
      return std::vector<Arg>{{"transform_matrix", f.floats("t", {1, 6}, m)},
                              {"output_height", f.scalar("h", 2)},
                              {"output_width", f.scalar("w", 3)},
                              {"sampling_mode", f.text("s", "bilinear")},
                              {"padding_mode", f.text("p", "constant")},
                              {"padding_value", f.scalarFloat("v", 0)},
                              {"coordinates_mode", f.text("m", "normalized_minus_one_to_one")},
                              {"align_corners", f.flag("a", true)}};
    };
  };
  auto id = runOp1("affine", {{{"x", array({1, 1, 2, 3}, img)}}, params({1, 0, 0, 0, 1, 0})});
  EXPECT_VALUES_NEAR(values(id), (std::vector<double>{0, 1, 2, 3, 4, 5}), 1e-6);
  // A normalized shift of 1 is one pixel at width 3. Output column 0 therefore reads input column
  // 1, the picture moves left, and the last column falls outside and takes the padding value 0.
  auto shifted = runOp1("affine", {{{"x", array({1, 1, 2, 3}, img)}}, params({1, 0, 1, 0, 1, 0})});
  EXPECT_VALUES_NEAR(values(shifted), (std::vector<double>{1, 2, 0, 4, 5, 0}), 1e-6);
}
