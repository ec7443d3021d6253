// Shape arithmetic as compilers write it: rank-0 values and int32 shape vectors computed while
// running, and inputs whose length is only known per prediction.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
namespace ml = platform::ml;

namespace {

// A bundle holding just this program text.
std::string writeTextBundle(const TempDir& dir, const std::string& name, const std::string& text) {
  // The returned path is valid only while the caller's TempDir exists. The folder is created first
  // because opening an ofstream does not create directories.
  std::string bundle = dir / name;
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/model.mil") << text;
  std::ofstream(bundle + "/coremldata.bin") << "x";
  return bundle;
}

// s is an int32 shape vector [2, 6, 4] and n the rank-0 int32 value 5, both given at run time so
// nothing is folded at load.
std::string shapeProgram(const std::string& body, const std::string& outType) {
  // The body can use s, n, the constants zero, one and two, and s1, which is element 1 of s and so
  // 6. It must define r with the type given in outType, because the closing identity copies r to
  // the output y under that type.
  return "program(1.3)\n"
         "[buildInfo = dict<string, string>({{\"coremlc-version\", \"3600.25.1\"}})]\n"
         "{\n"
         "    func main<ios18>(tensor<int32, [3]> s, tensor<int32, []> n) {\n"
         "            int32 zero = const()[name = string(\"zero\"), val = int32(0)];\n"
         "            int32 one = const()[name = string(\"one\"), val = int32(1)];\n"
         "            int32 two = const()[name = string(\"two\"), val = int32(2)];\n"
         "            int32 s1 = gather(axis = zero, indices = one, x = s)[name = string(\"s1\")];\n" +
         body + "            " + outType +
         " y = identity(x = r)[name = string(\"y\")];\n"
         "        } -> (y);\n"
         "}\n";
}

// outType may contain "?" where the size is computed, while shape is the concrete result to
// expect. A shape of {} means rank 0 and goes with one value; {0} means a vector without elements.
struct ShapeCase {
  const char* name;
  std::string body;  // defines r
  std::string outType;
  std::vector<int64_t> shape;
  std::vector<double> values;
};

}  // namespace

TEST(ShapeArithmetic, RankZeroValuesAndShapeVectors) {
  // All cases run with s = [2, 6, 4], n = 5 and s1 = 6. Division of int32 values drops the
  // fraction, so 5 / 2 is 2, and floor_div followed by mul gives 2 * 6 = 12. The end of a range is
  // excluded: from 1 to 5 in steps of 2 gives {1, 3}. After the casts to fp32 the same kind of
  // division keeps its fraction, and 2 / 5 is 0.4.
  const std::vector<ShapeCase> cases = {
      {"gather of one element is rank 0",
       "            int32 r = identity(x = s1)[name = string(\"r\")];\n",
       "int32",
       {},
       {6}},
      {"concat of scalars gives a vector",
       "            tensor<int32, [3]> r = concat(axis = zero, interleave = bool(false), values = (n, s1, one))"
       "[name = string(\"concat_0\")];\n",
       "tensor<int32, [3]>",
       {3},
       {5, 6, 1}},
      {"concat of a vector and scalars",
       "            tensor<int32, [5]> r = concat(axis = zero, interleave = bool(false), values = (s, n, s1))"
       "[name = string(\"concat_1\")];\n",
       "tensor<int32, [5]>",
       {5},
       {2, 6, 4, 5, 6}},
      {"real_div on int32 scalars truncates",
       "            int32 r = real_div(x = n, y = two)[name = string(\"r\")];\n",
       "int32",
       {},
       {2}},
      {"real_div of a shape vector by a scalar",
       "            tensor<int32, [3]> r = real_div(x = s, y = two)[name = string(\"r\")];\n",
       "tensor<int32, [3]>",
       {3},
       {1, 3, 2}},
      {"scalar broadcast over a shape vector",
       "            tensor<int32, [3]> r = add(x = n, y = s)[name = string(\"r\")];\n",
       "tensor<int32, [3]>",
       {3},
       {7, 11, 9}},
      {"floor_div and mul on scalars",
       "            int32 h = floor_div(x = n, y = two)[name = string(\"h\")];\n"
       "            int32 r = mul(x = h, y = s1)[name = string(\"r\")];\n",
       "int32",
       {},
       {12}},
      {"slice_by_index with a computed end",
       "            tensor<int32, [1]> e = expand_dims(axes = [0], x = two)[name = string(\"e\")];\n"
       "            tensor<int32, [?]> r = slice_by_index(begin = [0], end = e, x = s)[name = string(\"r\")];\n",
       "tensor<int32, [?]>",
       {2},
       {2, 6}},
      {"reshape to a computed shape",
       "            tensor<int32, [?]> v = range_1d(end = int32(12), start = zero, step = one)[name = string(\"v\")];\n"
       "            tensor<int32, [2]> sh = concat(axis = zero, interleave = bool(false), values = (two, s1))"
       "[name = string(\"sh\")];\n"
       "            tensor<int32, [?, ?]> r = reshape(shape = sh, x = v)[name = string(\"r\")];\n",
       "tensor<int32, [?, ?]>",
       {2, 6},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"tile by a computed count",
       "            tensor<int32, [1]> k = expand_dims(axes = [0], x = two)[name = string(\"k\")];\n"
       "            tensor<int32, [?]> r = tile(reps = k, x = s)[name = string(\"r\")];\n",
       "tensor<int32, [?]>",
       {6},
       {2, 6, 4, 2, 6, 4}},
      {"tile of a rank-0 value",
       "            int32 r = tile(reps = tensor<int32, [0]>([]), x = n)[name = string(\"r\")];\n",
       "int32",
       {},
       {5}},
      {"fill to a computed shape with a rank-0 value",
       "            tensor<int32, [2]> sh = slice_by_index(begin = [0], end = [2], x = s)[name = string(\"sh\")];\n"
       "            tensor<int32, [?, ?]> r = fill(shape = sh, value = n)[name = string(\"r\")];\n",
       "tensor<int32, [?, ?]>",
       {2, 6},
       std::vector<double>(12, 5)},
      {"range_1d over rank-0 bounds",
       "            tensor<int32, [?]> r = range_1d(end = n, start = one, step = two)[name = string(\"r\")];\n",
       "tensor<int32, [?]>",
       {2},
       {1, 3}},
      {"expand_dims of a scalar",
       "            tensor<int32, [1]> r = expand_dims(axes = [-1], x = n)[name = string(\"r\")];\n",
       "tensor<int32, [1]>",
       {1},
       {5}},
      {"cast of a scalar and of a shape",
       "            fp32 f = cast(dtype = string(\"fp32\"), x = n)[name = string(\"f\")];\n"
       "            tensor<fp32, [3]> g = cast(dtype = string(\"fp32\"), x = s)[name = string(\"g\")];\n"
       "            tensor<fp32, [3]> r = real_div(x = g, y = f)[name = string(\"r\")];\n",
       "tensor<fp32, [3]>",
       {3},
       {0.4, 1.2, 0.8}},
      {"shape of a rank-0 value is empty",
       "            tensor<int32, [0]> r = shape(x = n)[name = string(\"r\")];\n",
       "tensor<int32, [0]>",
       {0},
       {}},
  };
  // The cases share one folder, so the counter k gives each bundle a name of its own.
  TempDir dir;
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle =
        writeTextBundle(dir, "case" + std::to_string(k++) + ".mlmodelc", shapeProgram(c.body, c.outType));
    // Declared outside the assertion because the assignment happens within the macro's own scope,
    // and the model is still needed afterwards. The same holds for out below.
    std::shared_ptr<ml::Model> model;
    ASSERT_NO_THROW(model = ml::Model::load(bundle));
    ml::DictionaryFeatureProvider in;
    in.set("s", ml::FeatureValue(intArray({3}, {2, 6, 4})));
    // The rank-0 input is passed as a plain integer value, whereas s goes in as an array.
    in.set("n", ml::FeatureValue::fromInt64(5));
    ml::DictionaryFeatureProvider out;
    ASSERT_NO_THROW(out = model->predict(in));
    auto y = output(out, "y");
    // The shape is checked as well as the values because a rank-0 result and a one-element vector
    // both hold a single value and would otherwise look alike.
    EXPECT_EQ(y.shape(), c.shape);
    // The tolerance is for the fp32 case, whose quotients 0.4, 1.2 and 0.8 have no exact binary
    // form.
    EXPECT_VALUES_NEAR(values(y), c.values, 1e-6);
  }
}

// A rank-0 value may join vectors in a concat, as the cases above show, but not a matrix: m has
// rank 2 here and n has rank 0.
TEST(ShapeArithmetic, ConcatOfScalarsRefusesMixedRanks) {
  TempDir dir;
  std::string bundle = writeTextBundle(
      dir, "bad.mlmodelc",
      shapeProgram(
          "            tensor<int32, [2, 2]> m = reshape(shape = [2, 2], x = tensor<int32, [4]>([1, 2, 3, 4]))"
          "[name = string(\"m\")];\n"
          "            tensor<int32, [?, ?]> r = concat(axis = zero, interleave = bool(false), values = (m, n))"
          "[name = string(\"concat_2\")];\n",
          "tensor<int32, [?, ?]>"));
  // Loading is outside the try block and is expected to succeed. The refusal has to come from the
  // prediction.
  auto model = ml::Model::load(bundle);
  ml::DictionaryFeatureProvider in;
  in.set("s", ml::FeatureValue(intArray({3}, {2, 6, 4})));
  in.set("n", ml::FeatureValue::fromInt64(5));
  try {
    model->predict(in);
    // Reached only if predict returns normally; without it, a missing exception would let the test
    // pass.
    FAIL() << "a rank-0 value was concatenated with a matrix";
  } catch (const ml::ModelError& e) {
    // The message uses the name attribute, concat_2, and not the variable r that the result is
    // assigned to.
    EXPECT_NE(std::string(e.what()).find("'concat_2' (concat): values differ in rank"), std::string::npos) << e.what();
  }
}

namespace {

// x [1, T, 4] with T flexible: the compiler computes the half length, reshapes, slices with an end
// computed from T and scales by T, all on rank-0 values.
std::string flexibleProgram(const std::string& flexibility) {
  // The flexibility text goes between the parameter list and the body, as an attribute of the
  // function. For T = 17, half is 8 and even is 16, so cut is [1, 16, 4], pairs is [1, 8, 8] and y
  // is pairs times 17. Rounding down to an even length is what makes the reshape fit: 16 * 4
  // equals 8 * 8, while the full 17 * 4 = 68 elements would not fill rows of 8 evenly.
  return "program(1.3)\n"
         "[buildInfo = dict<string, string>({{\"coremlc-version\", \"3600.25.1\"}})]\n"
         "{\n"
         "    func main<ios18>(tensor<fp32, [1, ?, 4]> x) " +
         flexibility +
         " {\n"
         "            tensor<int32, [3]> var_4_shape = shape(x = x)[name = string(\"op_4_shape\")];\n"
         "            int32 gather_0_axis_0 = const()[name = string(\"gather_0_axis_0\"), val = int32(0)];\n"
         "            int32 gather_0_indices_0 = const()[name = string(\"gather_0_indices_0\"), val = int32(1)];\n"
         "            int32 gather_0 = gather(axis = gather_0_axis_0, indices = gather_0_indices_0, x = var_4_shape)"
         "[name = string(\"gather_0\")];\n"
         "            int32 two = const()[name = string(\"two\"), val = int32(2)];\n"
         "            int32 eight = const()[name = string(\"eight\"), val = int32(8)];\n"
         "            int32 one = const()[name = string(\"one\"), val = int32(1)];\n"
         "            int32 half = real_div(x = gather_0, y = two)[name = string(\"half\")];\n"
         "            int32 even = mul(x = half, y = two)[name = string(\"even\")];\n"
         "            tensor<int32, [3]> end = concat(axis = gather_0_axis_0, interleave = bool(false), values = "
         "(one, even, int32(4)))[name = string(\"concat_0\")];\n"
         "            tensor<fp32, [1, ?, 4]> cut = slice_by_index(begin = [0, 0, 0], end = end, x = x)"
         "[name = string(\"cut\")];\n"
         "            tensor<int32, [3]> folded = concat(axis = gather_0_axis_0, interleave = bool(false), values = "
         "(one, half, eight))[name = string(\"concat_1\")];\n"
         "            tensor<fp32, [1, ?, 8]> pairs = reshape(shape = folded, x = cut)[name = string(\"pairs\")];\n"
         "            fp32 t = cast(dtype = string(\"fp32\"), x = gather_0)[name = string(\"t\")];\n"
         "            tensor<fp32, [1, ?, 8]> y = mul(x = pairs, y = t)[name = string(\"y\")];\n"
         "        } -> (y);\n"
         "}\n";
}

// Values rise by 0.25 from -1, so no two elements are equal and a misplaced or stale one shows up.
// Quarter steps are exact in fp32.
ml::MultiArray ramp(int64_t t) {
  std::vector<float> v(static_cast<size_t>(t * 4));
  for (size_t k = 0; k < v.size(); ++k) v[k] = 0.25f * static_cast<float>(k) - 1.0f;
  return array({1, t, 4}, v);
}

// Computes the result of flexibleProgram directly. The slice cuts rows off the end and the reshape
// keeps the element order, so element k of the output is element k of the ramp times t. For t = 3
// that is 8 values, from -3 to 2.25.
std::vector<double> expectedFlexible(int64_t t) {
  std::vector<double> out;
  // The integer division has to come before the multiplication by 8, because it drops the last row
  // of an odd length: t = 3 gives 8 elements and not 12.
  for (int64_t k = 0; k < (t / 2) * 8; ++k)
    out.push_back((0.25 * static_cast<double>(k) - 1.0) * static_cast<double>(t));
  return out;
}

}  // namespace

// One loaded model serves several lengths in turn, and its results are compared with the formula,
// with a freshly loaded model and with its own earlier run.
TEST(ShapeArithmetic, FlexibleLengthAtSeveralLengthsInOneProcess) {
  TempDir dir;
  // RangeDims lists a lower and an upper bound per dimension. The first and last are fixed at 1
  // and 4, and the middle one may go from 2 to 64.
  const std::string range =
      "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
      "list<tensor<int32, [2]>, ?>>>>(((\"DefaultShapes\", {{\"x\", [1, 2, 4]}}), (\"RangeDims\", {{\"x\", [[1, 1], "
      "[2, 64], [4, 4]]}})))]";
  std::string bundle = writeTextBundle(dir, "flex.mlmodelc", flexibleProgram(range));
  auto model = ml::Model::load(bundle);
  ASSERT_EQ(model->description().inputs.size(), 1u);
  const auto& d = model->description().inputs[0];
  // The flexible dimension is described as -1, not as the 2 of the default shape.
  EXPECT_EQ(d.shape, (std::vector<int64_t>{1, -1, 4}));
  // Fixed dimensions appear in the range too, with equal bounds.
  EXPECT_EQ(d.shapeRange, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 64}, {4, 4}}));

  // Long, short, odd, then long again: buffers sized by one length must not leak into another.
  std::map<int64_t, std::vector<double>> firstRun;
  // The order matters: 40 returns after two shorter lengths, 3 and 17 are odd and lose a row, and
  // 2 is the lower bound of the range.
  for (int64_t t : {40, 3, 17, 40, 2}) {
    SCOPED_TRACE("length " + std::to_string(t));
    ml::DictionaryFeatureProvider in;
    in.set("x", ml::FeatureValue(ramp(t)));
    auto y = output(model->predict(in), "y");
    // Integer division again: length 3 gives one row and length 17 gives eight.
    EXPECT_EQ(y.shape(), (std::vector<int64_t>{1, t / 2, 8}));
    EXPECT_VALUES_NEAR(values(y), expectedFlexible(t), 1e-4);
    // The first run of a length is recorded, and a later run of the same length is held against
    // that record.
    if (!firstRun.count(t)) {
      firstRun[t] = values(y);
      // A separate model loaded for this length alone gives the same bytes.
      auto alone = ml::Model::load(bundle);
      // This model has seen no other length, so it shows what the result is without earlier runs.
      // The comparison is exact, unlike the one with the formula.
      EXPECT_EQ(values(output(alone->predict(in), "y")), firstRun[t]);
    } else {
      // Only the second 40 gets here, after the runs with 3 and 17. It must repeat the first
      // result exactly.
      EXPECT_EQ(values(y), firstRun[t]);
    }
  }

  // Lengths outside the range are refused with the input's name.
  ml::DictionaryFeatureProvider tooLong;
  // 65 is one past the upper bound, so this tests the edge of the range.
  tooLong.set("x", ml::FeatureValue(ramp(65)));
  try {
    model->predict(tooLong);
    FAIL() << "a length past the range was accepted";
  } catch (const ml::ModelError& e) {
    // The message is expected to give the actual shape of the array, not just the input's name.
    EXPECT_NE(std::string(e.what()).find("input 'x' has shape [1, 65, 4]"), std::string::npos) << e.what();
  }
}

// The same program with a list of allowed shapes in place of a range. The length 9 is odd, so its
// half is 4 and the output has 4 * 8 = 32 values.
TEST(ShapeArithmetic, EnumeratedLengths) {
  TempDir dir;
  // Each allowed shape is given in full under a key of its own, s0 to s2. The default shape is one
  // of them.
  const std::string enumerated =
      "[FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>, tuple<string, dict<string, "
      "dict<string, tensor<int32, [?]>>>>>(((\"DefaultShapes\", {{\"x\", [1, 4, 4]}}), (\"EnumeratedShapes\", "
      "{{\"x\", {{\"s0\", [1, 4, 4]}, {\"s1\", [1, 9, 4]}, {\"s2\", [1, 30, 4]}}}})))]";
  std::string bundle = writeTextBundle(dir, "enum.mlmodelc", flexibleProgram(enumerated));
  auto model = ml::Model::load(bundle);
  // The description keeps the shapes in the order of the text and drops their keys.
  EXPECT_EQ(model->description().inputs[0].enumeratedShapes,
            (std::vector<std::vector<int64_t>>{{1, 4, 4}, {1, 9, 4}, {1, 30, 4}}));
  // The lengths run in another order than they are listed, starting with the longest and not with
  // the default.
  for (int64_t t : {30, 4, 9}) {
    SCOPED_TRACE("length " + std::to_string(t));
    ml::DictionaryFeatureProvider in;
    in.set("x", ml::FeatureValue(ramp(t)));
    EXPECT_VALUES_NEAR(values(output(model->predict(in), "y")), expectedFlexible(t), 1e-4);
  }
  ml::DictionaryFeatureProvider other;
  // 5 lies between the listed 4 and 9. It would pass a check of bounds, so refusing it shows that
  // the shape is looked up in the list.
  other.set("x", ml::FeatureValue(ramp(5)));
  // Only the type of the exception is checked here, not its message.
  EXPECT_THROW(model->predict(other), ml::ModelError);
}
