// Malformed and hostile bundles fail with an error naming the bundle and what is wrong.
#include <cstring>
#include <fstream>

#include "platform/ml/weights/BlobStorage.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {

// The one sound program that most cases start from: w is a 2x2 weight read at byte 64 of the
// weights file and y is the linear product of x and w. The cases below edit it by exact text, so
// its spacing and spelling matter. Rewording a line here makes replaced throw in every case that
// looks for the old wording.
const char* kGood = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 2]> x) {
        tensor<fp32, [2, 2]> w = const()[name = string("w"), val = tensor<fp32, [2, 2]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64(64)))];
        tensor<fp32, [1, 2]> y = linear(x = x, weight = w)[name = string("y")];
    } -> (y);
}
)";

// A bundle folder with the given program text and a valid weights file holding one 2x2 float blob.
std::string writeBundle(const TempDir& dir, const std::string& text, const std::vector<uint8_t>* weights = nullptr) {
  std::string bundle = dir / "m.mlmodelc";
  std::filesystem::create_directories(bundle + "/weights");
  // Each stream here is a temporary that is destroyed at the end of its statement, so the file is
  // flushed and closed before a caller loads the bundle.
  std::ofstream(bundle + "/model.mil") << text;
  // One character is enough for the fixture to load, but the file has to exist:
  // MissingFilesAndFolders removes it and expects an error.
  std::ofstream(bundle + "/coremldata.bin") << "x";
  platform::ml::BlobWriter w;
  w.add(platform::ml::ElemType::fp32, {1, 0, 0, 1});
  // A null pointer selects the sound blob, a 2x2 identity matrix. WeightsFileFaults passes its own
  // damaged bytes instead.
  std::vector<uint8_t> bytes = weights ? *weights : w.bytes();
  std::ofstream(bundle + "/weights/weight.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bundle;
}

// Turns the outcome of a load into text: the error's message, or an empty string when the bundle
// loads. Only ModelError is caught, so an exception of another type escapes and fails the test
// rather than counting as a proper refusal.
std::string loadError(const std::string& bundle) {
  try {
    platform::ml::Model::load(bundle);
  } catch (const platform::ml::ModelError& e) {
    return e.what();
  }
  return "";
}

// Changes the first occurrence only, so the search text has to be long enough to pick the right
// place. "tensor<fp32, [2, 2]>(BLOBFILE" reaches the type of the stored value, where the same text
// without "(BLOBFILE" would hit the declaration of w that comes before it.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  // Without this check a case whose text no longer matches the fixture would go on with a program
  // that has no fault in it.
  if (at == std::string::npos) throw std::invalid_argument("fixture text not found: " + from);
  return s.replace(at, from.size(), to);
}

// The same blob writeBundle stores by default, returned as bytes so that a test can damage a copy.
std::vector<uint8_t> goodWeights() {
  platform::ml::BlobWriter w;
  w.add(platform::ml::ElemType::fp32, {1, 0, 0, 1});
  return w.bytes();
}

}  // namespace

// The control for the other tests: if the plain fixture did not load, their errors could come from
// the fixture instead of from the fault each one adds.
TEST(HostileBundles, TheUnmodifiedFixtureLoads) {
  TempDir dir;
  EXPECT_EQ(loadError(writeBundle(dir, kGood)), "");
}

TEST(HostileBundles, ProgramTextFaults) {
  // Some numbers behind the cases: the cut at 300 characters falls inside the statement that
  // defines y. 4611686018427387904 is 2^62, so times 4 it is 2^64, which wraps to 0 in 64 bits. A
  // [2, 3] fp32 value needs 6 * 4 = 24 bytes while the blob holds 16.
  struct Case {
    const char* what;
    std::string text;
    // Every fragment must occur in the message, in any order, so the rest of the wording can
    // change freely.
    std::vector<std::string> mentions;
  } cases[] = {
      {"truncated", std::string(kGood).substr(0, 300), {"model.mil", "line"}},
      {"unknown operation",
       replaced(kGood, "linear(x = x, weight = w)", "frobnicate(x = x, weight = w)"),
       {"frobnicate", "not supported", "'y'"}},
      {"undefined name",
       replaced(kGood, "linear(x = x, weight = w)", "linear(x = x, weight = nothing)"),
       {"undefined value 'nothing'", "'y'"}},
      {"use before definition",
       replaced(kGood, "        tensor<fp32, [1, 2]> y = linear(x = x, weight = w)[name = string(\"y\")];",
                "        tensor<fp32, [1, 2]> a = add(x = x, y = b)[name = string(\"a\")];\n"
                "        tensor<fp32, [1, 2]> b = add(x = a, y = x)[name = string(\"b\")];\n"
                "        tensor<fp32, [1, 2]> y = linear(x = b, weight = w)[name = string(\"y\")];"),
       {"undefined value 'b'"}},
      {"value defined twice",
       replaced(kGood, "tensor<fp32, [1, 2]> y = linear", "tensor<fp32, [1, 2]> w = linear"),
       {"defined twice"}},
      {"undefined output", replaced(kGood, "} -> (y);", "} -> (z);"), {"output 'z'"}},
      {"bad character", replaced(kGood, "linear(", "linear$("), {"unexpected character"}},
      {"deep nesting",
       replaced(kGood, "offset = uint64(64)", "offset = " + std::string(5000, '[')),
       {"nesting is too deep"}},
      {"literal size mismatch",
       replaced(
           kGood,
           "tensor<fp32, [2, 2]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))",
           "tensor<fp32, [1000]>([1, 2])"),
       {"holds 2 elements"}},
      {"path outside the bundle",
       replaced(kGood, "@model_path/weights/weight.bin", "@model_path/../../etc/passwd"),
       {"not a plain relative path"}},
      {"absolute path", replaced(kGood, "@model_path/weights/weight.bin", "/etc/passwd"), {"outside the bundle"}},
      {"offset past the end",
       replaced(kGood, "offset = uint64(64)", "offset = uint64(999999999)"),
       {"outside the weights file", "operation 'w'"}},
      {"offset at the header",
       replaced(kGood, "offset = uint64(64)", "offset = uint64(0)"),
       {"outside the weights file"}},
      {"declared type differs",
       replaced(kGood, "tensor<fp32, [2, 2]>(BLOBFILE", "tensor<fp16, [2, 2]>(BLOBFILE"),
       {"declares fp16"}},
      {"shape overflows",
       replaced(kGood, "tensor<fp32, [2, 2]>(BLOBFILE", "tensor<fp32, [4611686018427387904, 4]>(BLOBFILE"),
       {"too large"}},
      {"size differs", replaced(kGood, "tensor<fp32, [2, 2]>(BLOBFILE", "tensor<fp32, [2, 3]>(BLOBFILE"), {"needs 24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bundle = writeBundle(dir, c.text);
    std::string err = loadError(bundle);
    // An assertion rather than an expectation: with an empty message the checks below would only
    // add noise.
    ASSERT_FALSE(err.empty());
    // A process may load several bundles, so the message must carry the full path of the one at
    // fault.
    EXPECT_NE(err.find(bundle), std::string::npos) << err;
    for (const auto& m : c.mentions) EXPECT_NE(err.find(m), std::string::npos) << err;
  }
}

TEST(HostileBundles, WeightsFileFaults) {
  std::vector<uint8_t> good = goodWeights();
  // The edits below rely on this layout: a 64-byte file header, then the blob's record with its
  // sentinel at byte 64, size at 72 and data offset at 80. A cut at 100 keeps those three fields,
  // which end at byte 88, and loses what follows.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + 100);
  auto headerOnly = std::vector<uint8_t>(good.begin(), good.begin() + 64);
  auto tiny = std::vector<uint8_t>(good.begin(), good.begin() + 10);
  auto badSentinel = good;
  // Flipping all eight bits changes the byte whatever its value was.
  badSentinel[64] ^= 0xff;
  auto badVersion = good;
  badVersion[4] = 1;
  auto hugeSize = good;
  // This is 2^64 - 9, so adding a data offset of 9 or more wraps round to a small number. A bounds
  // check that simply compares offset + size with the file length would let it through.
  uint64_t big = ~uint64_t{0} - 8;
  // The field is overwritten through memcpy because the vector holds plain bytes, not uint64_t
  // objects.
  std::memcpy(hugeSize.data() + 64 + 8, &big, 8);
  auto dataPastEnd = good;
  // 1 MiB, far past the end of a file whose only blob is 16 bytes. The size field stays correct,
  // so the offset alone has to be caught.
  uint64_t far = 1 << 20;
  std::memcpy(dataPastEnd.data() + 64 + 16, &far, 8);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* mention;
  } cases[] = {
      {"truncated data", truncated, "outside the weights file"},
      {"header only", headerOnly, "outside the weights file"},
      {"shorter than the header", tiny, "too short"},
      {"bad sentinel", badSentinel, "sentinel"},
      {"bad version", badVersion, "version"},
      {"size past the end", hugeSize, "outside the weights file"},
      {"data offset past the end", dataPastEnd, "outside the weights file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string err = loadError(writeBundle(dir, kGood, &c.bytes));
    // Also fails when the bundle loads, since searching the empty string for the fragment gives
    // npos.
    EXPECT_NE(err.find(c.mention), std::string::npos) << err;
  }
}

TEST(HostileBundles, MissingFilesAndFolders) {
  TempDir dir;
  EXPECT_NE(loadError(dir / "absent.mlmodelc").find("not a model bundle folder"), std::string::npos);
  std::string bundle = writeBundle(dir, kGood);
  std::filesystem::remove(bundle + "/coremldata.bin");
  EXPECT_NE(loadError(bundle).find("coremldata.bin"), std::string::npos);
  // Both files are gone from here on, and the message must still report model.mil.
  std::filesystem::remove(bundle + "/model.mil");
  EXPECT_NE(loadError(bundle).find("missing model.mil"), std::string::npos);
  TempDir dir2;
  std::string b2 = writeBundle(dir2, kGood);
  std::filesystem::remove(b2 + "/weights/weight.bin");
  EXPECT_NE(loadError(b2).find("cannot open weights file"), std::string::npos);
  TempDir dir3;
  std::string b3 = writeBundle(dir3, kGood);
  // The fixture loads without a metadata.json, so the file is optional, but one that is present
  // has to parse.
  std::ofstream(b3 + "/metadata.json") << "{not json";
  EXPECT_NE(loadError(b3).find("metadata.json"), std::string::npos);
}

TEST(HostileBundles, RunTimeShapesThatOverflowOrDisagree) {
  // fill's shape comes from an input, so the size is only known while predicting.
  BundleBuilder b;
  auto& f = b.function("main");
  Var s = f.input("s", ElemType::int32, {3});
  f.output(f.op("fill", {{"shape", s}}, {"y", ElemType::fp32, std::nullopt}));
  TempDir dir;
  b.write(dir / "fill.mlmodelc");
  auto model = platform::ml::Model::load(dir / "fill.mlmodelc");
  platform::ml::DictionaryFeatureProvider in;
  // Each size fits in an int32, and the first two multiply to 4e18, still below 2^63 (about
  // 9.2e18). The third takes the element count to 8e27, past 64 bits.
  in.set("s", platform::ml::FeatureValue(intArray({3}, {2000000000, 2000000000, 2000000000})));
  try {
    model->predict(in);
    FAIL() << "expected an error";
  } catch (const platform::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(fill)"), std::string::npos) << e.what();
  }
  // A declared output shape the operation does not produce.
  TempDir dir2;
  std::string bad = replaced(kGood, "tensor<fp32, [1, 2]> y = linear", "tensor<fp32, [1, 3]> y = linear");
  // Loading succeeds even though a [1, 2] input times a 2x2 weight cannot give [1, 3]. The
  // mismatch is reported when the operation has run.
  auto m2 = platform::ml::Model::load(writeBundle(dir2, bad));
  platform::ml::DictionaryFeatureProvider in2;
  in2.set("x", platform::ml::FeatureValue(array({1, 2}, {1, 2})));
  try {
    m2->predict(in2);
    FAIL() << "expected an error";
  } catch (const platform::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("declared [1, 3]"), std::string::npos) << e.what();
  }
  // Wrong input shape and a missing input.
  platform::ml::DictionaryFeatureProvider wrong;
  wrong.set("x", platform::ml::FeatureValue(array({2, 2}, {1, 2, 3, 4})));
  EXPECT_THROW(m2->predict(wrong), platform::ml::ModelError);
  EXPECT_THROW(m2->predict(platform::ml::DictionaryFeatureProvider{}), platform::ml::ModelError);
}

TEST(FlexibleShapes, RangesFromTheFunctionAttributesBoundTheInputs) {
  // The input type leaves its second axis open as "?". The RangeDims entry of the function's
  // attributes bounds it: [1, 1] for the first axis and [1, 8] for the second.
  const char* text = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremltools-version", "8.0"}})]
{
    func main<ios17>(tensor<fp32, [1, ?]> x) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>, tuple<tensor<string, []>, dict<tensor<string, []>, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"x", [1, 1]}}), ("RangeDims", {{"x", [[1, 1], [1, 8]]}})))] {
        tensor<fp32, [1, ?]> y = relu(x = x)[name = tensor<string, []>("y")];
    } -> (y);
}
)";
  TempDir dir;
  std::string bundle = writeBundle(dir, text);
  auto model = platform::ml::Model::load(bundle);
  const auto& in = model->description().inputs.at(0);
  ASSERT_EQ(in.shapeRange.size(), 2u);
  // Both ends are inclusive: a length of 8 predicts below and 9 is refused.
  EXPECT_EQ(in.shapeRange[1], (std::pair<int64_t, int64_t>{1, 8}));
  platform::ml::DictionaryFeatureProvider ok;
  ok.set("x", platform::ml::FeatureValue(array({1, 8}, std::vector<float>(8, -1))));
  // relu turns each -1 into exactly 0, hence the tolerance of 0.
  EXPECT_VALUES_NEAR(values(output(model->predict(ok), "y")), std::vector<double>(8, 0), 0);
  platform::ml::DictionaryFeatureProvider tooLong;
  tooLong.set("x", platform::ml::FeatureValue(array({1, 9}, std::vector<float>(9, 1))));
  EXPECT_THROW(model->predict(tooLong), platform::ml::ModelError);
}
