/*
 * Checks how the registry picks a base address, joins it with repository, revision and file,
 * applies overrides, and reads proxies from the environment. The explicit base and the overrides
 * are process-wide and would outlast a test, so the fixture clears them after each one.
 * Environment variables are changed through scoped objects that put the old value back, which lets
 * a test stack several sources and then see them fall away.
 */
#include "engine/models/ModelRegistry.h"

#include <gtest/gtest.h>

#include "engine/models/ModelNames.h"
#include "tests/support/TestSupport.h"

namespace corva {
namespace {

using vantrel::testing::ScopedEnv;
using vantrel::testing::StderrCapture;

class ModelRegistryTest : public ::testing::Test {
 protected:
  // Runs even after a fatal assertion in the test body, so a test that stops halfway leaves no
  // base or override to the next.
  void TearDown() override {
    ModelRegistry::setBaseURL(std::nullopt);
    ModelRegistry::setRepoOverrides({});
    ModelRegistry::setRevisionOverrides({});
  }
  ScopedEnv registry_{"REGISTRY_URL", std::nullopt};
  ScopedEnv modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
};

// From strongest to weakest: the base set in code, REGISTRY_URL, MODEL_REGISTRY_URL, the built-in
// default. Each step adds a stronger source while the weaker ones remain set, and clearing the
// explicit base falls back to REGISTRY_URL rather than to the default.
TEST_F(ModelRegistryTest, BaseAddressPrecedence) {
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
  {
    ScopedEnv m("MODEL_REGISTRY_URL", "http://mirror-b");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror-b");
    ScopedEnv r("REGISTRY_URL", "http://mirror-a");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror-a");
    ModelRegistry::setBaseURL("http://explicit");
    EXPECT_EQ(ModelRegistry::baseURL(), "http://explicit");
    ModelRegistry::setBaseURL(std::nullopt);
    EXPECT_EQ(ModelRegistry::baseURL(), "http://mirror-a");
  }
  EXPECT_EQ(ModelRegistry::baseURL(), "https://huggingface.co");
}

TEST_F(ModelRegistryTest, AddressBuildersUseTheBaseAsSet) {
  // The trailing slash is kept, so the join gives two slashes after the port; a base is used as
  // set, not tidied.
  ModelRegistry::setBaseURL("http://127.0.0.1:9/");
  std::string repo(remotePath(Repo::parakeetZenith));
  EXPECT_EQ(ModelRegistry::resolveModel(repo, "Encoder.mlmodelc/weights/weight.bin", "main"),
            "http://127.0.0.1:9//Tarnwell/parakeet-zenith-coreml/resolve/main/Encoder.mlmodelc/weights/weight.bin");
  ModelRegistry::setBaseURL("https://hub.example");
  EXPECT_EQ(ModelRegistry::apiModels(repo, "tree/main/v3"),
            "https://hub.example/api/models/Tarnwell/parakeet-zenith-coreml/tree/main/v3");
  EXPECT_EQ(ModelRegistry::resolveDataset("org/set", "a/b.txt", "main"),
            "https://hub.example/datasets/org/set/resolve/main/a/b.txt");
  EXPECT_EQ(ModelRegistry::resolveDatasetBase("org/set", "rev"), "https://hub.example/datasets/org/set/resolve/rev");
  EXPECT_EQ(ModelRegistry::apiDatasets("org/set", "tree/main"), "https://hub.example/api/datasets/org/set/tree/main");
}

TEST_F(ModelRegistryTest, UnparsableAddressesFailWithTheirText) {
  for (const char* base : {"not a url", "", "hub.example"}) {
    SCOPED_TRACE(base);
    ModelRegistry::setBaseURL(base);
    try {
      ModelRegistry::resolveModel("Org/repo", "file.bin", "main");
      FAIL() << "expected invalidURL";
    } catch (const ModelRegistry::Error& e) {
      std::string text = std::string(base) + "/Org/repo/resolve/main/file.bin";
      EXPECT_EQ(e.text(), text);
      EXPECT_EQ(std::string(e.what()), "Invalid URL construction: " + text);
    }
  }
}

TEST_F(ModelRegistryTest, OverridesMatchWholeIdsOrSlashPrefixesLongestFirst) {
  const std::string zenith(remotePath(Repo::parakeetZenith));
  // A key matches a whole id or an id followed by a slash. The id ending in /sub/deeper fits both
  // keys and takes the longer one, giving Other/special/deeper, while the one ending in -extra
  // fits neither and comes back unchanged.
  ModelRegistry::setRepoOverrides({{zenith, "Mirror/zenith"}, {zenith + "/sub", "Other/special"}});
  EXPECT_EQ(ModelRegistry::mapRepoPath(zenith), "Mirror/zenith");
  EXPECT_EQ(ModelRegistry::mapRepoPath(zenith + "/folder/x"), "Mirror/zenith/folder/x");
  EXPECT_EQ(ModelRegistry::mapRepoPath(zenith + "-extra"), zenith + "-extra");
  EXPECT_EQ(ModelRegistry::mapRepoPath(zenith + "/sub"), "Other/special");
  EXPECT_EQ(ModelRegistry::mapRepoPath(zenith + "/sub/deeper"), "Other/special/deeper");

  // Here a match replaces the whole revision, and a repository without a match keeps the one
  // passed in.
  ModelRegistry::setRevisionOverrides({{"Org/repo", "abc"}, {"Org/repo/juniper", "def"}});
  EXPECT_EQ(ModelRegistry::mapRevision("Org/repo", "main"), "abc");
  EXPECT_EQ(ModelRegistry::mapRevision("Org/repo/x", "main"), "abc");
  EXPECT_EQ(ModelRegistry::mapRevision("Org/repo/juniper/y", "main"), "def");
  EXPECT_EQ(ModelRegistry::mapRevision("Org/repository", "main"), "main");

  ModelRegistry::setBaseURL("http://h");
  // The override is applied inside the address builder, so callers pass the original id.
  EXPECT_EQ(ModelRegistry::resolveModel(zenith, "a.bin", "main"), "http://h/Mirror/zenith/resolve/main/a.bin");
}

TEST_F(ModelRegistryTest, ProxySettingsFromLowerCaseVariables) {
  {
    ScopedEnv https("https_proxy", "http://proxy.example:3128");
    ScopedEnv http("http_proxy", std::nullopt);
    auto s = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->https);
    EXPECT_EQ(s->https->host, "proxy.example");
    EXPECT_EQ(s->https->port, 3128);
    EXPECT_FALSE(s->http);
  }
  {
    ScopedEnv https("https_proxy", "http://proxy.example");
    ScopedEnv http("http_proxy", std::nullopt);
    // This value has a port, yet the result is still empty: the lower-case variable is refused for
    // lacking one, and the upper-case variable does not take its place.
    ScopedEnv upper("HTTPS_PROXY", "http://ignored.example:1");
    StderrCapture err;
    EXPECT_FALSE(ModelRegistry::configureProxySettings());
    EXPECT_NE(err.text().find("[WARN] [CorvaAudio.ModelRegistry] Invalid HTTPS proxy URL: http://proxy.example\n"),
              std::string::npos)
        << err.text();
  }
  {
    ScopedEnv https("https_proxy", std::nullopt);
    ScopedEnv http("http_proxy", "http://10.0.0.1:8080");
    auto s = ModelRegistry::configureProxySettings();
    ASSERT_TRUE(s && s->http);
    EXPECT_EQ(s->http->host, "10.0.0.1");
    EXPECT_EQ(s->http->port, 8080);
  }
}

}  // namespace
}  // namespace corva
