// Stored weight types, weight decompression at load, control flow and concurrent predictions.
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "platform/concurrency/Cancellation.h"
#include "platform/ml/weights/BlobStorage.h"
#include "tests/platform/ml/OpHarness.h"

using namespace mltest;
using namespace bundlebuilder;
namespace mil = platform::ml::mil;

TEST(BlobStorage, EveryStoredTypeRoundTrips) {
  // `in` is what gets written and `out` what must be read back; they differ where the type cannot
  // hold the value. 70000 exceeds the largest finite fp16 (65504) and becomes infinity, while 300
  // as int8 and -3 as uint8 saturate to 127 and 0. The uint32 value 4000000000 is expected back as
  // the int32 with the same bits, -294967296.
  struct Case {
    ElemType type;
    std::vector<double> in, out;
  } cases[] = {
      {ElemType::fp32, {1.5, -2.25, 1e-30}, {1.5, -2.25, static_cast<float>(1e-30)}},
      {ElemType::fp16, {1.0 / 3, 70000, -0.0}, {0.333251953125, INFINITY, -0.0}},
      {ElemType::bf16, {1.0 / 3, 3}, {0.333984375, 3}},
      {ElemType::int8, {-128, 5, 300}, {-128, 5, 127}},
      {ElemType::uint8, {0, 255, -3}, {0, 255, 0}},
      {ElemType::int16, {-32768, 7}, {-32768, 7}},
      {ElemType::uint16, {65535, 3}, {65535, 3}},
      {ElemType::int32, {-5, 123456}, {-5, 123456}},
      {ElemType::uint32, {4000000000.0}, {static_cast<double>(static_cast<int32_t>(4000000000u))}},
      {ElemType::int4, {-8, 7, -1, 3, 5}, {-8, 7, -1, 3, 5}},
      {ElemType::uint1, {1, 0, 1, 1, 0, 0, 1, 0, 1}, {1, 0, 1, 1, 0, 0, 1, 0, 1}},
      {ElemType::uint2, {3, 0, 2, 1, 3}, {3, 0, 2, 1, 3}},
      {ElemType::uint3, {7, 1, 5, 0, 6, 2, 3}, {7, 1, 5, 0, 6, 2, 3}},
      {ElemType::uint4, {15, 0, 9}, {15, 0, 9}},
      {ElemType::uint6, {63, 1, 40, 17}, {63, 1, 40, 17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::ml::elemTypeName(c.type));
    platform::ml::BlobWriter w;
    w.add(ElemType::fp32, {9});  // a first blob, so the second sits at a later offset
    uint64_t off = w.add(c.type, c.in);
    const auto& bytes = w.bytes();
    // The writer pads its buffer to a multiple of 64 bytes, even after a blob of two or three
    // bytes.
    EXPECT_EQ(bytes.size() % 64, 0u);
    auto t = platform::ml::BlobReader::readFrom(bytes.data(), bytes.size(), off, c.type,
                                                {static_cast<int64_t>(c.in.size())});
    std::vector<double> got;
    for (int64_t k = 0; k < t.count(); ++k) got.push_back(t.at(k));
    EXPECT_VALUES_NEAR(got, c.out, 0);
    // Sub-byte blobs take exactly the bytes their bits need.
    uint64_t size;
    // The blob's byte size is a 64-bit field 8 bytes past the offset that add() returned; memcpy
    // reads it without assuming alignment. Nine uint1 values need (9 + 7) / 8 = 2 bytes, seven
    // uint3 values (21 + 7) / 8 = 3.
    std::memcpy(&size, bytes.data() + off + 8, 8);
    EXPECT_EQ(size, (c.in.size() * static_cast<size_t>(platform::ml::blobTypeBits(c.type)) + 7) / 8);
  }
}

namespace {
// y = x @ W^T with W produced by a decompression operation, to see the folded weight.
platform::ml::MultiArray applyWeight(BundleBuilder& b, Function& f, Var w, int64_t rows) {
  // Finishes the program around w, so it must be called before run(); the returned array is the
  // value to feed as "x".
  Var x = f.input("x", ElemType::fp32, {1, 2});
  f.output(f.op("linear", {{"x", x}, {"weight", w}}, {"y", ElemType::fp32, Shape{1, rows}}));
  (void)b;
  // The inputs 1 and 10 keep the two columns of W apart in the sum: row (1, 2) gives 21, while a
  // swapped row (2, 1) would give 12.
  return array({1, 2}, {1, 10});
}
}  // namespace

// Each block builds its own program and reads the folded weight through a linear operation. The
// two palette forms encode exactly [[1, 2], [3, 4]] and share `expect`; the affine, sparse and
// block-wise ones decode to other matrices and state their own results.
TEST(WeightDecompression, EveryFoldedFormGivesTheDenseWeight) {
  // Dense weight [[1, 2], [3, 4]] written four ways; y = [1, 10] x W^T = [21, 43].
  const std::vector<double> expect = {21, 43};
  {
    SCOPED_TRACE("affine, per-row scale and zero point, int8");
    BundleBuilder b;
    auto& f = b.function("main", "ios16");
    // Row 0 is (3 - 1, 5 - 1) * 1 = (2, 4) and row 1 is (5 + 1, 7 + 1) * 0.5 = (3, 4), giving y =
    // 2 + 40 and 3 + 40. The negative zero point checks that it is read as signed.
    Var q = f.weightValues("q", {2, 2}, {3, 5, 5, 7}, ElemType::int8);  // (q - zp) * s
    Var zp = f.weightValues("zp", {2}, {1, -1}, ElemType::int8);
    Var s = f.weight("s", {2}, {1.0f, 0.5f});
    Var ax = f.scalar("ax", 0);
    Var w = f.op("constexpr_affine_dequantize", {{"quantized_data", q}, {"zero_point", zp}, {"scale", s}, {"axis", ax}},
                 {"w", ElemType::fp32, Shape{2, 2}});
    auto x = applyWeight(b, f, w, 2);
    EXPECT_VALUES_NEAR(values(output(run(b, {{"x", x}}), "y")), (std::vector<double>{2 + 40, 3 + 40}), 1e-6);
  }
  {
    SCOPED_TRACE("attribute form of older compilers: lut with packed 2-bit indices");
    BundleBuilder b;
    auto& f = b.function("main", "ios16");
    // indices 0,1,2,3 packed least significant bits first: 0b11100100
    uint64_t lutOff = b.weights().add(ElemType::fp32, {1, 2, 3, 4});
    // One byte holds the four indices. Nothing in the operation states their width; it has to
    // follow from the four palette entries.
    uint64_t idxOff = b.weights().add(ElemType::uint8, {0xE4});
    Var w = f.attributeOp("constexpr_lut_to_dense",
                          {{"lut", blobLiteral(lutOff, ElemType::fp32, {4})},
                           {"indices", blobLiteral(idxOff, ElemType::uint8, {1})},
                           {"shape", typedLiteral(ElemType::uint32, {2}, {2, 2})}},
                          {"w", ElemType::fp32, Shape{2, 2}});
    auto x = applyWeight(b, f, w, 2);
    EXPECT_VALUES_NEAR(values(output(run(b, {{"x", x}}), "y")), expect, 1e-6);
  }
  {
    SCOPED_TRACE("lut with unpacked uint2 indices and one palette per row");
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    // Row 1 reads its own palette {4, 3} with indices 1, 0 and decodes to (3, 4). Using row 0's
    // palette there would give (2, 1), so the result shows which palette was taken.
    Var idx = f.weightValues("idx", {2, 2}, {0, 1, 1, 0}, ElemType::uint2);
    Var lut = f.weight("lut", {2, 1, 2, 1}, {1, 2, 4, 3});  // row 0: {1, 2}; row 1: {4, 3}
    Var w = f.op("constexpr_lut_to_dense", {{"indices", idx}, {"lut", lut}}, {"w", ElemType::fp32, Shape{2, 2}});
    auto x = applyWeight(b, f, w, 2);
    EXPECT_VALUES_NEAR(values(output(run(b, {{"x", x}}), "y")), expect, 1e-6);
  }
  {
    SCOPED_TRACE("sparse with a uint1 mask");
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    Var mask = f.weightValues("mask", {2, 2}, {1, 0, 1, 1}, ElemType::uint1);
    // The three values fill the set mask positions in row-major order, so the dense weight is [[1,
    // 0], [3, 4]] and y = 1 + 0, 3 + 40.
    Var nz = f.weight("nz", {3}, {1, 3, 4});
    Var w =
        f.op("constexpr_sparse_to_dense", {{"nonzero_data", nz}, {"mask", mask}}, {"w", ElemType::fp32, Shape{2, 2}});
    auto x = applyWeight(b, f, w, 2);
    EXPECT_VALUES_NEAR(values(output(run(b, {{"x", x}}), "y")), (std::vector<double>{1, 43}), 1e-6);
  }
  {
    SCOPED_TRACE("block-wise shift and scale over int4 data");
    BundleBuilder b;
    auto& f = b.function("main", "ios18");
    // 7 and -8 are the ends of the int4 range. Subtracting the offset -1 from 7 gives 8, which
    // int4 cannot hold, so the arithmetic must be done in a wider type.
    Var data = f.weightValues("data", {2, 2}, {2, 3, 7, -8}, ElemType::int4);
    Var scale = f.weight("scale", {2, 1}, {1.0f, 0.5f}, ElemType::fp16);
    Var offset = f.weightValues("offset", {2, 1}, {1, -1}, ElemType::int4);
    Var w = f.op("constexpr_blockwise_shift_scale", {{"data", data}, {"scale", scale}, {"offset", offset}},
                 {"w", ElemType::fp32, Shape{2, 2}});
    auto x = applyWeight(b, f, w, 2);
    // row 0: (2-1, 3-1) * 1 = (1, 2); row 1: (7+1, -8+1) * 0.5 = (4, -3.5)
    EXPECT_VALUES_NEAR(values(output(run(b, {{"x", x}}), "y")), (std::vector<double>{21, 4 - 35}), 1e-6);
  }
}

TEST(ControlFlow, CondAndWhileLoopBlocks) {
  // `cond` picks 2x or x - 1, and the loop doubles that result while counting up from zero. Loop
  // variables bind by position: (zero, c) become (i, a) in the condition block and (j, b) in the
  // body, and the body's (j1, b1) feed the next round in the same order.
  const char* text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2]> x, tensor<bool, []> p) {
        tensor<fp32, [2]> c = cond(pred = p)[name = string("c")] {
            tensor<fp32, [2]> t = mul(x = x, y = fp32(2.0))[name = string("t")];
        } -> (t), {
            tensor<fp32, [2]> e = sub(x = x, y = fp32(1.0))[name = string("e")];
        } -> (e);
        int32 zero = const()[name = string("zero"), val = int32(0)];
        int32 n, tensor<fp32, [2]> acc = while_loop(loop_vars = (zero, c))[name = string("w")] (int32 i, tensor<fp32, [2]> a) {
            bool more = less(x = i, y = int32(3))[name = string("more")];
        } -> (more), (int32 j, tensor<fp32, [2]> b) {
            int32 j1 = add(x = j, y = int32(1))[name = string("j1")];
            tensor<fp32, [2]> b1 = add(x = b, y = b)[name = string("b1")];
        } -> (j1, b1);
    } -> (acc, n);
}
)";
  // The same program with named blocks loads too.
  std::string named = text;
  // Each pair inserts one optional block keyword into the text. The search strings must match the
  // program above exactly, spaces included; the assertion stops the test if one no longer does,
  // since replace() at npos would throw.
  for (auto [from, to] :
       {std::pair<std::string, std::string>{"[name = string(\"c\")] {", "[name = string(\"c\")] then_block {"},
        {"} -> (t), {", "} -> (t), else_block {"},
        {"[name = string(\"w\")] (int32 i", "[name = string(\"w\")] cond_block(int32 i"},
        {"} -> (more), (int32 j", "} -> (more), body_block(int32 j"}}) {
    auto at = named.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    named.replace(at, from.size(), to);
  }
  for (const std::string& program : {std::string(text), named}) {
    TempDir dir;
    std::string bundle = dir / "cf.mlmodelc";
    std::filesystem::create_directories(bundle + "/weights");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before load() reads it.
    std::ofstream(bundle + "/model.mil") << program;
    std::ofstream(bundle + "/coremldata.bin") << "x";
    auto model = platform::ml::Model::load(bundle);
    // Both branches run on one loaded model, so the choice has to be made at prediction time. With
    // x = (1, 3), p = 1 gives (2, 6) and p = 0 gives (0, 2) before the loop.
    for (int p : {1, 0}) {
      platform::ml::DictionaryFeatureProvider in;
      in.set("x", platform::ml::FeatureValue(array({2}, {1, 3})));
      in.set("p", platform::ml::FeatureValue(intArray({}, {p})));
      auto out = model->predict(in);
      double scale = 8;  // three doublings
      std::vector<double> expect = p ? std::vector<double>{2 * scale, 6 * scale} : std::vector<double>{0, 2 * scale};
      EXPECT_VALUES_NEAR(values(output(out, "acc")), expect, 0);
      // The condition is tested before each pass: 0, 1 and 2 are below 3, and the loop ends with
      // the counter at 3.
      EXPECT_VALUES_NEAR(values(output(out, "n")), (std::vector<double>{3}), 0);
    }
  }
}

TEST(Concurrency, PredictFromSeveralThreadsGivesTheSameResults) {
  BundleBuilder b;
  auto& f = b.function("main");
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.1f, 0.1f);
  std::vector<float> w1(64 * 32), w2(16 * 64);
  for (auto& v : w1) v = u(rng);
  for (auto& v : w2) v = u(rng);
  // The free leading dimension lets the threads predict with different row counts at the same
  // time, so buffers sized or shared for another thread's call would show up in the results.
  // Output shapes are left unset below for the same reason.
  Var x = f.input("x", ElemType::fp32, {-1, 32});
  Var h = f.op("linear", {{"x", x}, {"weight", f.weight("w1", {64, 32}, w1)}}, {"h", ElemType::fp32, std::nullopt});
  Var a = f.op("tanh", {{"x", h}}, {"a", ElemType::fp32, std::nullopt});
  Var y = f.op("linear", {{"x", a}, {"weight", f.weight("w2", {16, 64}, w2, ElemType::fp16)}},
               {"y", ElemType::fp32, std::nullopt});
  f.output(f.op("softmax", {{"x", y}, {"axis", f.scalar("ax", -1)}}, {"s", ElemType::fp32, std::nullopt}));
  TempDir dir;
  b.write(dir / "c.mlmodelc");
  auto model = platform::ml::Model::load(dir / "c.mlmodelc");
  // Builds t + 1 rows from a sine shifted by t. It is a pure function of t, so a thread can
  // rebuild the very input used for its reference result.
  auto inputFor = [](int t) {
    std::vector<float> v(static_cast<size_t>((t + 1) * 32));
    for (size_t k = 0; k < v.size(); ++k) v[k] = std::sin(static_cast<float>(k + static_cast<size_t>(t)));
    return array({t + 1, 32}, v);
  };
  // References come from one-at-a-time predictions on the same model, finished before the first
  // thread starts; afterwards the threads only read them.
  std::vector<std::vector<double>> expect;
  for (int t = 0; t < 6; ++t) {
    platform::ml::DictionaryFeatureProvider in;
    in.set("x", platform::ml::FeatureValue(inputFor(t)));
    expect.push_back(values(output(model->predict(in), "s")));
  }
  std::vector<std::thread> threads;
  // One counter per thread: separate elements of a vector<int> can be written concurrently without
  // a lock, and the totals are read after the joins.
  std::vector<int> mismatches(6, 0);
  // t is captured by value because the loop variable changes while the threads run. The comparison
  // is exact, with no tolerance, so timing must not alter even the last bit of a result.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 50; ++r) {
        platform::ml::DictionaryFeatureProvider in;
        in.set("x", platform::ml::FeatureValue(inputFor(t)));
        if (values(output(model->predict(in), "s")) != expect[static_cast<size_t>(t)])
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(mismatches[static_cast<size_t>(t)], 0) << "thread " << t;
}

TEST(OutputBackings, OutputsAreWrittenIntoCallerArrays) {
  BundleBuilder b;
  auto& f = b.function("main");
  Var x = f.input("x", ElemType::fp32, {1, 3});
  f.output(f.op("relu", {{"x", x}}, {"y", ElemType::fp16, Shape{1, 3}}));
  TempDir dir;
  b.write(dir / "o.mlmodelc");
  auto model = platform::ml::Model::load(dir / "o.mlmodelc");
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({1, 3}, {-1, 2, 3})));
  // A padded float32 backing receives a float16 output converted, strides respected.
  platform::ml::MultiArray backing({1, 3}, platform::ml::DataType::float32, {16, 1});
  platform::ml::PredictionOptions options;
  // The map entry and the local `backing` have to refer to the same storage: the checks below read
  // the result through the local one.
  options.outputBackings["y"] = backing;
  auto out = model->predict(in, options);
  // Equal pointers show that the returned output is the caller's memory and not a fresh array with
  // the same contents.
  EXPECT_EQ(output(out, "y").data(), backing.data());
  EXPECT_VALUES_NEAR(values(backing), (std::vector<double>{0, 2, 3}), 0);
  // Same element count and data type, but shape {3} instead of {1, 3}: a backing must match the
  // output's shape, not just its size.
  options.outputBackings["y"] = platform::ml::MultiArray({3}, platform::ml::DataType::float32);
  EXPECT_THROW(model->predict(in, options), platform::ml::ModelError);
}

TEST(Cast, Float16RoundingAgreesWithTheFullConversionEverywhere) {
  // Every float16 value, the midpoints between neighbours (ties to even) and points just off them.
  std::vector<float> xs;
  // Consecutive bit patterns below 0x7c00 are neighbouring non-negative float16 values, subnormals
  // included; negatives come from pushing -v. On the last pass h + 1 is 0x7c00, infinity, so the
  // midpoint there is infinite as well.
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    float a = platform::ml::halfToFloat(static_cast<uint16_t>(h)),
          b = platform::ml::halfToFloat(static_cast<uint16_t>(h + 1));
    // Exact in float32 for finite neighbours: a midpoint needs one significant bit more than
    // float16's 11, and float32 has 24. The two nextafter calls then step one float32 unit to
    // either side of the tie.
    float mid = a + (b - a) / 2;
    for (float v : {a, mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e9f)}) {
      xs.push_back(v);
      xs.push_back(-v);
    }
  }
  // The loop does not reach the real overflow boundary. 65520 lies halfway between 65504 and
  // 65536, the next step if the exponent range went on, and ties to even, hence to infinity.
  xs.push_back(65520.0f);
  xs.push_back(1e30f);
  int64_t n = static_cast<int64_t>(xs.size());
  // A single cast over all 253954 values lets the operation use its bulk path, while the reference
  // below converts one value at a time. The result is declared fp32, so the rounded values can be
  // read directly as floats.
  auto y = mltest::runOp1("cast", {{{"x", mltest::array({n}, xs)}},
                                   [](Function& f) {
                                     return std::vector<Arg>{{"dtype", f.text("dt", "fp16")}};
                                   },
                                   {Out("y", ElemType::fp32, Shape{n})}});
  int64_t wrong = 0;
  for (int64_t k = 0; k < n; ++k) {
    float expect = platform::ml::halfToFloat(platform::ml::floatToHalf(xs[static_cast<size_t>(k)]));
    // Compared by value, so matching infinities count as equal. Mismatches are counted to get one
    // failure instead of thousands.
    if (y.dataAs<float>()[k] != expect && !(std::isnan(expect))) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(WeightDecompression, SparseToSparseFormsAndVectorPalettes) {
  // Shift-scale on sparse data, then densified: per-column scale and offset.
  BundleBuilder b;
  auto& f = b.function("main", "ios18");
  // The rows of the mask hold 2, 3, 2 and 2 set elements, matching the nine stored values, which
  // are in row-major order. Scale and offset go by the dense column, not by the position in `nz`:
  // the sixth value, 6, sits in row 2, column 2, and decodes as (6 - 3) * 0.3 = 0.9.
  Var mask = f.weightValues("mask", {4, 4}, {1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}, ElemType::uint1);
  Var nz = f.weightValues("nz", {9}, {10, 11, 3, 4, 5, 6, 7, 8, 9}, ElemType::int8);
  Var scale = f.weight("scale", {1, 4}, {0.1f, 0.2f, 0.3f, 0.4f});
  Var offset = f.weightValues("offset", {1, 4}, {1, 2, 3, 4}, ElemType::int8);
  // Yields two results, the mask first and the values second, so the densifying operation below
  // takes sparse[1] as data and sparse[0] as mask.
  auto sparse = f.ops("constexpr_sparse_blockwise_shift_scale",
                      {{"data_mask", mask}, {"nonzero_data", nz}, {"scale", scale}, {"offset", offset}},
                      {Out("m2", ElemType::uint1, Shape{4, 4}), Out("v2", ElemType::fp32, Shape{9})});
  Var dense = f.op("constexpr_sparse_to_dense", {{"nonzero_data", sparse[1]}, {"mask", sparse[0]}},
                   {"dense", ElemType::fp32, Shape{4, 4}});
  // A vector palette: each index picks two values along axis 1.
  Var idx = f.weightValues("idx", {1, 2}, {1, 0}, ElemType::uint1);
  Var lut = f.weight("lut", {1, 1, 2, 2}, {5, 6, 7, 8});
  Var ax = f.scalar("va", 1);
  Var vp = f.op("constexpr_lut_to_dense", {{"indices", idx}, {"lut", lut}, {"vector_axis", ax}},
                {"vp", ElemType::fp32, Shape{1, 4}});
  // Palettised sparse data: indices under a mask, then densified.
  Var lmask = f.weightValues("lmask", {1, 4}, {0, 1, 1, 0}, ElemType::uint1);
  Var lnz = f.weightValues("lnz", {2}, {1, 0}, ElemType::uint1);
  Var llut = f.weight("llut", {1, 1, 2, 1}, {-2, 3});
  auto ls = f.ops("constexpr_lut_to_sparse", {{"indices_mask", lmask}, {"indices_nonzero_data", lnz}, {"lut", llut}},
                  {Out("lm", ElemType::uint1, Shape{1, 4}), Out("lv", ElemType::fp32, Shape{2})});
  Var ld = f.op("constexpr_sparse_to_dense", {{"nonzero_data", ls[1]}, {"mask", ls[0]}},
                {"ld", ElemType::fp32, Shape{1, 4}});
  Var x = f.input("x", ElemType::fp32, {1});
  // None of the three weights depends on an input, so this product gives the model an input that
  // is used.
  Var z = f.op("mul", {{"x", x}, {"y", f.scalarFloat("one", 1)}}, {"z", ElemType::fp32, Shape{1}});
  for (Var v : {dense, vp, ld}) f.output(f.op("identity", {{"x", v}}, {v.name + "_out", ElemType::fp32, std::nullopt}));
  f.output(z);
  auto out = run(b, {{"x", array({1}, {1})}});
  EXPECT_VALUES_NEAR(values(output(out, "dense_out")),
                     (std::vector<double>{0.9, 1.8, 0, 0, 0.2, 0.4, 0.6, 0, 0, 0, 0.9, 1.2, 0.7, 1.4, 0, 0}), 1e-6);
  EXPECT_VALUES_NEAR(values(output(out, "vp_out")), (std::vector<double>{7, 8, 5, 6}), 0);
  EXPECT_VALUES_NEAR(values(output(out, "ld_out")), (std::vector<double>{0, 3, -2, 0}), 0);
}

TEST(Cancellation, PredictStopsBetweenOperationsWhenCancelled) {
  // A loop long enough to run for minutes; cancellation from another thread ends it.
  const char* text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1]> x) {
        int32 zero = const()[name = string("zero"), val = int32(0)];
        int32 n, tensor<fp32, [1]> acc = while_loop(loop_vars = (zero, x))[name = string("w")] (int32 i, tensor<fp32, [1]> a) {
            bool more = less(x = i, y = int32(100000000))[name = string("more")];
        } -> (more), (int32 j, tensor<fp32, [1]> b) {
            int32 j1 = add(x = j, y = int32(1))[name = string("j1")];
            tensor<fp32, [1]> b1 = add(x = b, y = fp32(1.0))[name = string("b1")];
        } -> (j1, b1);
    } -> (acc);
}
)";
  TempDir dir;
  std::string bundle = dir / "loop.mlmodelc";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/model.mil") << text;
  std::ofstream(bundle + "/coremldata.bin") << "x";
  auto model = platform::ml::Model::load(bundle);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({1}, {0})));
  // The request is already pending when predict() starts, so it must throw without working through
  // the loop.
  platform::cancellation::request();
  EXPECT_THROW(model->predict(in), platform::CancellationError);
  // A request stays in force until it is reset. Without this line the next predict() would stop on
  // the old request and the one from the thread would go untested.
  platform::cancellation::reset();
  // The delay gives predict() time to get well into the loop. Should the request come earlier on a
  // slow machine, it stays pending and the test still passes.
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::cancellation::request();
  });
  EXPECT_THROW(model->predict(in), platform::CancellationError);
  // The thread must be joined before it is destroyed, or the program terminates. Resetting after
  // the join leaves no request behind to cancel predictions in later tests.
  canceller.join();
  platform::cancellation::reset();
}

TEST(ControlFlow, LoopsAccumulateIntoLists) {
  // for i in 0..3: ls[i] = [x * i, i]; then read, gather and count.
  const char* text = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1]> x) {
        list<tensor<fp32, [2]>, ?> empty = make_list(init_length = int32(1), dynamic_length = bool(true), elem_shape = tensor<int32, [1]>([2]), dtype = string("fp32"))[name = string("empty")];
        int32 zero = const()[name = string("zero"), val = int32(0)];
        int32 n, list<tensor<fp32, [2]>, ?> full = while_loop(loop_vars = (zero, empty))[name = string("w")] (int32 i, list<tensor<fp32, [2]>, ?> a) {
            bool more = less(x = i, y = int32(4))[name = string("more")];
        } -> (more), (int32 j, list<tensor<fp32, [2]>, ?> b) {
            fp32 jf = cast(x = j, dtype = string("fp32"))[name = string("jf")];
            tensor<fp32, [1]> xj = mul(x = x, y = jf)[name = string("xj")];
            tensor<fp32, [1]> jv = expand_dims(x = jf, axes = tensor<int32, [1]>([0]))[name = string("jv")];
            tensor<fp32, [2]> row = concat(values = (xj, jv), axis = int32(0))[name = string("row")];
            list<tensor<fp32, [2]>, ?> b1 = list_write(ls = b, index = j, value = row)[name = string("b1")];
            int32 j1 = add(x = j, y = int32(1))[name = string("j1")];
        } -> (j1, b1);
        int32 len = list_length(ls = full)[name = string("len")];
        tensor<fp32, [2]> third = list_read(ls = full, index = int32(2))[name = string("third")];
        tensor<fp32, [2, 2]> picked = list_gather(ls = full, indices = tensor<int32, [2]>([3, 0]))[name = string("picked")];
        list<tensor<fp32, [2]>, ?> patched = list_scatter(ls = full, indices = tensor<int32, [1]>([5]), value = tensor<fp32, [1, 2]>([[9, 9]]))[name = string("patched")];
        int32 plen = list_length(ls = patched)[name = string("plen")];
    } -> (len, third, picked, plen);
}
)";
  TempDir dir;
  std::string bundle = dir / "lists.mlmodelc";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle + "/model.mil") << text;
  std::ofstream(bundle + "/coremldata.bin") << "x";
  auto model = platform::ml::Model::load(bundle);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({1}, {1.5f})));
  auto out = model->predict(in);
  EXPECT_VALUES_NEAR(values(output(out, "len")), (std::vector<double>{4}), 0);
  EXPECT_VALUES_NEAR(values(output(out, "third")), (std::vector<double>{3, 2}), 0);
  // Gathering follows the order of the indices, 3 and then 0, not the order in the list.
  EXPECT_VALUES_NEAR(values(output(out, "picked")), (std::vector<double>{4.5, 3, 0, 0}), 0);
  // Scattering to index 5 of a four-element list extends it to 6, leaving index 4 unwritten.
  EXPECT_VALUES_NEAR(values(output(out, "plen")), (std::vector<double>{6}), 0);
  // A fixed-length list refuses to grow.
  std::string fixed = text;
  // 27 is the length of the text searched for, so exactly that argument is replaced.
  fixed.replace(fixed.find("dynamic_length = bool(true)"), 27, "dynamic_length = bool(false)");
  TempDir dir2;
  std::string b2 = dir2 / "fixed.mlmodelc";
  std::filesystem::create_directories(b2);
  std::ofstream(b2 + "/model.mil") << fixed;
  std::ofstream(b2 + "/coremldata.bin") << "x";
  // Loading is outside the try block because it must succeed: the lengths are known only when the
  // loop runs. Writing index 0 still fits the list of length 1, and index 1 on the second pass is
  // the first to need growth.
  auto m2 = platform::ml::Model::load(b2);
  try {
    m2->predict(in);
    FAIL() << "expected an error";
  } catch (const platform::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("fixed-length list"), std::string::npos) << e.what();
  }
}
