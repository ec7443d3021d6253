// Loads through the hub facade with bundles the runtime can run.
#include <gtest/gtest.h>

#include "engine/models/ModelHub.h"
#include "tests/engine/models/Fixtures.h"
#include "tests/generators/bundle-builder/BundleBuilder.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using testfixtures::countContaining;

const std::string bundleName = "v3/fp16/Sortformer_v2.1.mlmodelc";

// One linear layer from four inputs to two outputs. The rows of w pick x[0] and x[1], and b shifts
// them by 0.5 and -0.5, so an input of {3, 5, 7, 9} gives {3.5, 4.5}.
void writeLinearBundle(const fs::path& folder) {
  bundlebuilder::BundleBuilder b;
  auto& f = b.function("main");
  auto x = f.input("x", platform::ml::ElemType::fp32, {1, 4});
  auto w = f.weight("w", {2, 4}, {1, 0, 0, 0, 0, 1, 0, 0});
  auto bias = f.weight("b", {2}, {0.5f, -0.5f});
  auto y = f.op("linear", {{"x", x}, {"weight", w}, {"bias", bias}},
                bundlebuilder::Out("y", platform::ml::ElemType::fp32, platform::ml::Shape{1, 2}));
  f.output(y);
  b.write(folder.string());
}

class ModelHubLoadTest : public ::testing::Test, protected testfixtures::HubTest {
 protected:
  void SetUp() override {
    writeLinearBundle(root_.path() / "Tarnwell" / "diar-streaming-sortformer-coreml" / bundleName);
    startHub();
  }
};

TEST_F(ModelHubLoadTest, DownloadsAndLoadsIntoARunnableModel) {
  std::vector<DownloadProgress> progress;
  auto models = ModelHub::loadModels(Repo::sortformer, {bundleName}, cache_.path(), platform::ml::ComputeUnits::all,
                                     bundleName, {}, [&](const DownloadProgress& p) { progress.push_back(p); });
  ASSERT_EQ(models.size(), 1u);
  // A missing model stops the test here, before the pointer is used below.
  ASSERT_TRUE(models[bundleName]);
  EXPECT_NE(models[bundleName]->description().input("x"), nullptr);
  EXPECT_TRUE(models[bundleName]->configuration().allowLowPrecisionAccumulationOnGPU);
  // Calling back() on an empty vector is undefined, so an empty list has to end the test.
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
  EXPECT_EQ(progress.back().phase, DownloadPhase::compiling(""));
}

TEST_F(ModelHubLoadTest, CorruptCachedProgramIsReplacedAndTheSecondLoadSucceeds) {
  auto local = cache_.path() / "sortformer" / bundleName;
  // Fills the cache with the bundle the hub serves, so that the next step leaves model.mil as the
  // one broken file.
  writeLinearBundle(local);
  // Still ends in "}", so only the loader can tell it is broken.
  vantrel::testing::writeFile(local / "model.mil", "program(1.0)\n{\n  func main<ios17>(garbage) {\n}\n");
  vantrel::testing::StderrCapture err;
  auto models = ModelHub::loadModels(Repo::sortformer, {bundleName}, cache_.path(), platform::ml::ComputeUnits::cpuOnly,
                                     bundleName);
  ASSERT_TRUE(models[bundleName]);
  EXPECT_NE(err.text().find("First load failed: "), std::string::npos) << err.text();
  // The broken file does not match its published digest, so it is fetched again after the failed
  // load, once, and the second load finds a program it can run. A model that fails with matching
  // digests gets no such fetch.
  EXPECT_EQ(countContaining(hub_->requestLog(), "/resolve/main/" + bundleName + "/model.mil 200"), 1);
}

}  // namespace
}  // namespace corva
