// A compiler-written program from a public bundle, run with weights written to match its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/ml/BlobStorage.h"
#include "platform/ml/MilText.h"
#include "platform/ml/MultiArray.h"
#include "tests/platform/ml/BundleFixture.h"

namespace mil = platform::ml::mil;
using namespace mltest;

namespace {

const std::string kFixture = std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/real-mil/spoti-sing";

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct BlobEntry {
  uint64_t offset;
  std::string dtype;
  std::vector<int64_t> shape;
  std::string name;
};

const mil::Literal* unwrap(const mil::Literal* l) {
  return l && l->kind == mil::Literal::Kind::typed ? &l->items[0] : l;
}

// "Ios18.scaledDotProductAttention" -> "scaled_dot_product_attention"
std::string histogramKeyToOp(const std::string& key) {
  std::string k = key.substr(key.rfind('.') == std::string::npos ? 0 : key.rfind('.') + 1);
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (i) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

}  // namespace

class RealProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(kFixture + "/model.mil")) GTEST_SKIP() << "fixture not found at " << kFixture;
  }
};

TEST_F(RealProgram, LoadsAndRunsWithWeightsWrittenFromItsText) {
  std::string text = slurp(kFixture + "/model.mil");
  mil::Program program = mil::parse(text);
  ASSERT_EQ(program.version, "1.3");
  ASSERT_EQ(program.functions.size(), 1u);
  const mil::Function& fn = program.functions[0];
  EXPECT_EQ(fn.opset, "ios18");

  // Constants by name (inline ones), split operations by their split_sizes argument, op counts.
  std::map<std::string, const mil::Literal*> inlineConst;
  std::map<std::string, const mil::Operation*> splitBySizes;
  std::map<std::string, int64_t> counts;
  std::vector<BlobEntry> blobs;
  for (const auto& op : fn.body.operations) {
    if (op.type != "const") {
      ++counts[op.type];
      if (op.type == "split")
        if (const auto* s = op.argument("split_sizes")) splitBySizes[s->text] = &op;
      continue;
    }
    const mil::Literal* val = op.attribute("val");
    ASSERT_NE(val, nullptr);
    const mil::Literal* inner = unwrap(val);
    if (inner->kind == mil::Literal::Kind::blob) {
      blobs.push_back({inner->offset, val->type->dtype, val->type->shape, op.outputs[0].name});
    } else {
      inlineConst[op.outputs[0].name] = inner;
    }
  }
  ASSERT_FALSE(blobs.empty());

  // The weights file: each entry's metadata at its named offset, data right after it.
  std::sort(blobs.begin(), blobs.end(), [](const BlobEntry& a, const BlobEntry& b) { return a.offset < b.offset; });
  TempDir dir;
  std::string bundle = dir / "spoti.mlmodelc";
  std::filesystem::create_directories(bundle + "/weights");
  std::filesystem::copy_file(kFixture + "/model.mil", bundle + "/model.mil");
  std::filesystem::copy_file(kFixture + "/metadata.json", bundle + "/metadata.json");
  std::ofstream(bundle + "/coremldata.bin") << "x";
  {
    std::ofstream w(bundle + "/weights/weight.bin", std::ios::binary);
    std::vector<uint8_t> header(64, 0);
    put32(header, 0, static_cast<uint32_t>(blobs.size()));
    put32(header, 4, 2);
    w.write(reinterpret_cast<const char*>(header.data()), 64);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(-0.05f, 0.05f);
    std::vector<uint16_t> halfPool(10007);
    for (auto& h : halfPool) h = platform::ml::floatToHalf(uni(rng));
    uint64_t at = 64;
    for (const auto& e : blobs) {
      ASSERT_GE(e.offset, at) << e.name;
      std::vector<uint8_t> pad(e.offset - at, 0);
      w.write(reinterpret_cast<const char*>(pad.data()), static_cast<std::streamsize>(pad.size()));
      int64_t n = 1;
      for (int64_t d : e.shape) n *= d;
      std::vector<uint8_t> data;
      uint32_t code;
      if (e.dtype == "fp16") {
        // Hundreds of megabytes: tile a pool of random halves from a random start per blob.
        code = 1;
        data.resize(static_cast<size_t>(n) * 2);
        size_t start = rng() % halfPool.size();
        for (int64_t k = 0; k < n; ++k) {
          uint16_t h = halfPool[(start + static_cast<size_t>(k)) % halfPool.size()];
          std::memcpy(data.data() + 2 * k, &h, 2);
        }
      } else if (e.dtype == "fp32") {
        code = 2;
        data.resize(static_cast<size_t>(n) * 4);
        for (int64_t k = 0; k < n; ++k) {
          float v = uni(rng);
          std::memcpy(data.data() + 4 * k, &v, 4);
        }
      } else if (e.dtype == "uint16") {
        code = 7;
        data.assign(static_cast<size_t>(n) * 2, 0);
      } else if (e.dtype == "int32") {
        code = 14;
        data.assign(static_cast<size_t>(n) * 4, 0);
        auto it = splitBySizes.find(e.name);
        if (it != splitBySizes.end()) {
          // Split sizes follow from the declared outputs.
          const mil::Operation& split = *it->second;
          const mil::Literal* axisLit = unwrap(inlineConst.at(split.argument("axis")->text));
          int64_t axis = static_cast<int64_t>(axisLit->number);
          ASSERT_EQ(static_cast<int64_t>(split.outputs.size()), n);
          for (int64_t k = 0; k < n; ++k) {
            const auto& shape = split.outputs[static_cast<size_t>(k)].type.shape;
            int64_t a = axis < 0 ? axis + static_cast<int64_t>(shape.size()) : axis;
            int32_t size = static_cast<int32_t>(shape[static_cast<size_t>(a)]);
            std::memcpy(data.data() + 4 * k, &size, 4);
          }
        }
      } else {
        FAIL() << "unexpected stored type " << e.dtype;
      }
      std::vector<uint8_t> meta(64, 0);
      put32(meta, 0, 0xDEADBEEFu);
      put32(meta, 4, code);
      put64(meta, 8, data.size());
      put64(meta, 16, e.offset + 64);
      w.write(reinterpret_cast<const char*>(meta.data()), 64);
      w.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
      at = e.offset + 64 + data.size();
    }
    ASSERT_TRUE(w.good());
  }

  auto model = platform::ml::Model::load(bundle);
  const auto& d = model->description();

  // The description agrees with metadata.json and with the program text.
  auto meta = nlohmann::json::parse(slurp(kFixture + "/metadata.json"))[0];
  ASSERT_EQ(d.inputs.size(), meta["inputSchema"].size());
  ASSERT_EQ(d.outputs.size(), meta["outputSchema"].size());
  EXPECT_EQ(d.inputs[0].name, meta["inputSchema"][0]["name"].get<std::string>());
  EXPECT_EQ(d.outputs[0].name, meta["outputSchema"][0]["name"].get<std::string>());
  EXPECT_EQ(d.inputs[0].shape, (std::vector<int64_t>{1, 2050, 201, 2}));
  EXPECT_EQ(d.outputs[0].shape, (std::vector<int64_t>{1, 2050, 201, 2}));
  EXPECT_EQ(d.outputs[0].dataType, platform::ml::DataType::float32);
  EXPECT_EQ(d.license, "MIT");
  EXPECT_EQ(d.creatorDefinedMetadata.at("com.github.apple.coremltools.source"), "torch==2.9.0");
  ASSERT_EQ(d.operationCounts.size(), counts.size());
  for (const auto& [key, n] : d.operationCounts) EXPECT_EQ(counts[histogramKeyToOp(key)], n) << key;

  // One prediction: finite output of the declared shape.
  platform::ml::MultiArray in({1, 2050, 201, 2}, platform::ml::DataType::float32);
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int64_t k = 0; k < in.count(); ++k) in.dataAs<float>()[k] = normal(rng);
  platform::ml::DictionaryFeatureProvider inputs;
  inputs.set("spectrum", platform::ml::FeatureValue(in));
  auto out = model->predict(inputs);
  auto y = output(out, "vocals_spectrum");
  ASSERT_EQ(y.shape(), (std::vector<int64_t>{1, 2050, 201, 2}));
  int64_t finite = 0;
  for (int64_t k = 0; k < y.count(); ++k) finite += std::isfinite(y.dataAs<float>()[k]) ? 1 : 0;
  EXPECT_EQ(finite, y.count());
}
