#pragma once
// Repositories on disk for the local hub, and the process-wide settings the store reads.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/models/HFClient.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/RetryPolicy.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"

namespace corva::testfixtures {

// A compiled model folder: coremldata.bin, a model.mil referencing its weights, the weights.
inline void writeBundle(const std::filesystem::path& folder, size_t weightBytes, unsigned seed = 1) {
  using vantrel::testing::writeFile;
  writeFile(folder / "coremldata.bin", "coreml-data-" + std::to_string(seed));
  writeFile(folder / "model.mil",
            "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1]> x) {\n"
            "    tensor<fp32, [1]> w = const()[val = tensor<fp32, [1]>(BLOBFILE(path = "
            "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
            "  } -> (w);\n}\n");
  writeFile(folder / "metadata.json", "[{\"shortDescription\":\"test\"}]");
  writeFile(folder / "weights" / "weight.bin", vantrel::testing::patternBytes(weightBytes, seed));
}

// Resets the process-wide switches each test may touch.
class StoreTest {
 public:
  StoreTest() {
    HFClient::setOfflineMode(false);
    platform::cancellation::reset();
    RetryPolicy::setSleeperForTesting([this](double s) {
      sleeps.push_back(s);
      return true;
    });
  }
  ~StoreTest() {
    HFClient::setOfflineMode(false);
    platform::cancellation::reset();
    RetryPolicy::setSleeperForTesting({});
    ModelRegistry::setBaseURL(std::nullopt);
  }
  std::vector<double> sleeps;
  vantrel::testing::ScopedEnv hfToken{"HF_TOKEN", std::nullopt};
  vantrel::testing::ScopedEnv hubToken{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
  vantrel::testing::ScopedEnv apiToken{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
  vantrel::testing::ScopedEnv httpsProxy{"https_proxy", std::nullopt};
  vantrel::testing::ScopedEnv httpProxy{"http_proxy", std::nullopt};
};

// A StoreTest with a hub root to fill, a cache folder, and the local hub serving the root.
class HubTest : public StoreTest {
 protected:
  void startHub(vantrel::testing::LocalHub::Options options) {
    hub_.emplace(std::move(options));
    ModelRegistry::setBaseURL(hub_->baseURL());
  }
  void startHub(int pageSize = 0) { startHub(vantrel::testing::LocalHub::serving(root_.path(), pageSize)); }

  vantrel::testing::TempDir root_, cache_;
  std::optional<vantrel::testing::LocalHub> hub_;
};

inline int countContaining(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace corva::testfixtures
