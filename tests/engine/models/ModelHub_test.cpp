/*
 * Runs the model store's public calls against a local hub and checks the files left in the cache,
 * the requests the hub logged, the waits between attempts and the text on stderr. A test publishes
 * bundles, starts the hub, often fills the cache once and clears the log, then changes something
 * and calls again, so that the log holds only what the change caused. The bundles are not programs
 * the runtime can run, so a load that gets past the cache logic ends in a ModelError, which the
 * tests expect. Covered are the choice of files, offline use, retries, pinned revisions and two
 * processes sharing a cache.
 */
#include "engine/models/ModelHub.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/models/ModelCache.h"
#include "engine/models/VerifiedFiles.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using testfixtures::countContaining;
using vantrel::testing::readFile;
using vantrel::testing::writeFile;

const std::string sortformerBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";

// Every regular file below `folder`, relative, with its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  // Maps each path to its content, so comparing two maps reveals a missing, an extra and a changed
  // file at once. Folders without files do not appear.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[e.path().lexically_relative(folder).generic_string()] = readFile(e.path());
  return out;
}

class ModelHubTest : public ::testing::Test, protected testfixtures::HubTest {
 protected:
  // Besides the wanted bundle this publishes things a download must tell apart: a second bundle in
  // the same folder, a root file, a note one level up and an image beside the bundles.
  void SetUp() override {
    sortformerRepo_ = root_.path() / "Tarnwell" / "diar-streaming-sortformer-coreml";
    testfixtures::writeBundle(sortformerRepo_ / sortformerBundle, 300000, 11);
    testfixtures::writeBundle(sortformerRepo_ / "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", 5000, 12);
    writeFile(sortformerRepo_ / "config.json", "{\"a\":1}");
    writeFile(sortformerRepo_ / "v3" / "README.txt", "notes");
    writeFile(sortformerRepo_ / "v3" / "fp16" / "image.png", "not wanted");
    writeFile(sortformerRepo_ / sortformerBundle / "analytics" / "empty.bin", "");
  }
  fs::path repoFolder() const { return cache_.path() / "sortformer"; }

  fs::path sortformerRepo_;
};

TEST_F(ModelHubTest, DownloadFetchesTheRequiredModelAndRootMetadataOnly) {
  // Two entries per page, so the wanted files are spread over several pages and have to be
  // gathered from them.
  startHub(/*pageSize=*/2);
  std::vector<DownloadProgress> progress;
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle, {}, {},
                     [&](const DownloadProgress& p) { progress.push_back(p); });
  auto got = tree(repoFolder());
  // The record is made by the store and not published by the hub, so it has to leave the map
  // before the comparison.
  EXPECT_EQ(got.erase(VerifiedFiles::recordName), 1u) << "what was verified is recorded";
  std::map<std::string, std::string> expected;
  // Text and JSON files outside the bundle are wanted too, even v3/README.txt below the root, but
  // neither the image nor the other bundle is.
  for (const auto& [path, bytes] : tree(sortformerRepo_))
    if (path.rfind(sortformerBundle, 0) == 0 || path == "config.json" || path == "v3/README.txt")
      expected[path] = bytes;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(countContaining(hub_->requestLog(), "SortformerNvidiaHigh"), 0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().phase, DownloadPhase::listing());
  // Downloading fills only the first half of the scale; the rest belongs to compiling, which this
  // call does not do.
  EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 0.5);
  EXPECT_FALSE(fs::exists(repoFolder() / ".corvaaudio-revision"));
}

TEST_F(ModelHubTest, ExistingFilesAreKeptOrReplacedByTheirPublishedSize) {
  startHub();
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
  const auto weight = repoFolder() / sortformerBundle / "weights" / "weight.bin";
  // 5 bytes against a published 300000, so the size alone shows that the file has to be replaced.
  writeFile(weight, "short");
  // A local change that has to survive: the second download leaves this file as it finds it.
  writeFile(repoFolder() / sortformerBundle / "analytics" / "empty.bin", "local notes");
  hub_->clearLog();
  vantrel::testing::StderrCapture err;
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
  EXPECT_EQ(readFile(weight), readFile(sortformerRepo_ / sortformerBundle / "weights" / "weight.bin"));
  EXPECT_EQ(readFile(repoFolder() / sortformerBundle / "analytics" / "empty.bin"), "local notes");
  // Just the shortened weight file is requested; the others are kept without a content request.
  EXPECT_EQ(countContaining(hub_->requestLog(), "/resolve/"), 1);
  EXPECT_NE(
      err.text().find("Re-downloading " + sortformerBundle + "/weights/weight.bin: 5 bytes on disk, 300000 published"),
      std::string::npos)
      << err.text();
}

TEST_F(ModelHubTest, OfflineMissingModelFailsBeforeAnyRequest) {
  startHub();
  // Set after the hub is up and reachable, so an empty log is due to the mode and not to a dead
  // server.
  HFClient::setOfflineMode(true);
  vantrel::testing::StderrCapture err;
  try {
    ModelHub::loadModels(Repo::sortformer, {sortformerBundle}, cache_.path(), platform::ml::ComputeUnits::all,
                         sortformerBundle);
    FAIL() << "expected modelMissing";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "CorvaAudio offline mode: required models missing for sortformer: " + sortformerBundle);
  }
  EXPECT_TRUE(hub_->requestLog().empty());
  EXPECT_NE(err.text().find("Offline mode: load failed and re-download blocked. "), std::string::npos);
  // Offline mode holds for the other entry points too. The address fetched below is the running
  // hub's own, so nothing but the mode can stop that call.
  EXPECT_THROW(ModelHub::download(Repo::sortformer, cache_.path()), DownloadError);
  EXPECT_THROW(ModelHub::fetchFile(hub_->baseURL() + "/x", "vocab"), DownloadError);
  EXPECT_TRUE(hub_->requestLog().empty());
}

TEST_F(ModelHubTest, CompleteCacheOnMainNeedsNoNetwork) {
  startHub();
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
  hub_->clearLog();
  // Turns any need for the network into a DownloadError, which the handler below does not catch,
  // so a cache wrongly judged incomplete fails the test.
  HFClient::setOfflineMode(true);
  vantrel::testing::StderrCapture quiet;
  try {
    // A single attempt without recovery. loadModels would answer the expected load error by
    // purging the model and trying to fetch it again.
    ModelHub::loadModelsOnce(Repo::sortformer, {sortformerBundle}, cache_.path(), platform::ml::ComputeUnits::all,
                             sortformerBundle);
  } catch (const platform::ml::ModelError&) {
    // These bundles are files for the cache logic, not programs the runtime can run.
  }
  EXPECT_TRUE(hub_->requestLog().empty());
}

// The load fails, the model is purged and fetched once, and the second failure reaches the caller.
// The limit matters because these bundles never load; without it the cycle would not end.
TEST_F(ModelHubTest, UnloadableModelIsPurgedAndFetchedAgainOnce) {
  startHub();
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
  // A copy whose files were never verified (placed by hand, or from before they were recorded).
  fs::remove(repoFolder() / VerifiedFiles::recordName);
  // A leftover beside the bundle, not inside it, which the purge has to find by name.
  writeFile(repoFolder() / (sortformerBundle + ".partial"), "leftover");
  hub_->clearLog();
  vantrel::testing::StderrCapture err;
  EXPECT_THROW(ModelHub::loadModels(Repo::sortformer, {sortformerBundle}, cache_.path(),
                                    platform::ml::ComputeUnits::all, sortformerBundle),
               platform::ml::ModelError);
  auto log = hub_->requestLog();
  // One request per file means one recovery round, and shows that the first attempt used the
  // cached copy.
  EXPECT_EQ(countContaining(log, "/resolve/main/" + sortformerBundle + "/weights/weight.bin"), 1);
  EXPECT_EQ(countContaining(log, "/resolve/main/" + sortformerBundle + "/model.mil"), 1);
  EXPECT_FALSE(fs::exists(repoFolder() / (sortformerBundle + ".partial")));
  EXPECT_NE(err.text().find("First load failed: "), std::string::npos);
  // After the second failure the published sizes are compared with the disk, which tells the
  // reader that the download was not cut short.
  EXPECT_NE(err.text().find("files match their published HuggingFace sizes"), std::string::npos) << err.text();
  // The purge comes before the second fetch, not after the second failure, so the new copy stays
  // in place.
  EXPECT_TRUE(fs::exists(repoFolder() / sortformerBundle / "weights" / "weight.bin"));
}

// Purging is meant for models that do not load. A cancelled run or a hub that is briefly
// unavailable says nothing about the files, so they have to stay for the next attempt.
TEST_F(ModelHubTest, CancelledOrTransientFailuresKeepTheCache) {
  startHub();
  ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
  auto before = tree(repoFolder());
  vantrel::testing::StderrCapture quiet;

  // Requested before the call, so the load meets it at its first check.
  platform::cancellation::request();
  EXPECT_THROW(ModelHub::loadModels(Repo::sortformer, {sortformerBundle}, cache_.path(),
                                    platform::ml::ComputeUnits::all, sortformerBundle),
               platform::CancellationError);
  // The request is state of the whole process and stays until it is reset; the next load would
  // otherwise be cancelled as well.
  platform::cancellation::reset();
  EXPECT_EQ(tree(repoFolder()), before);

  // Missing weights that the hub keeps refusing: a transient failure, nothing purged.
  fs::remove(repoFolder() / sortformerBundle / "weights" / "weight.bin");
  // Without a times= limit the fault outlasts every attempt.
  hub_->setFaults("/Tarnwell/diar-streaming-sortformer-coreml/resolve/main/" + sortformerBundle +
                  "/weights/weight.bin status 503\n");
  try {
    ModelHub::loadModels(Repo::sortformer, {sortformerBundle}, cache_.path(), platform::ml::ComputeUnits::all,
                         sortformerBundle);
    FAIL() << "expected rateLimited";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::rateLimited);
  }
  // Three waits, each twice the one before, lie between four attempts.
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2, 4}));
  // Only the weights were removed by the test; the rest of the bundle has to outlive the failed
  // run.
  EXPECT_TRUE(fs::exists(repoFolder() / sortformerBundle / "model.mil"));
  EXPECT_NE(quiet.text().find("Load failed with transient network error; preserving model cache for resume."),
            std::string::npos);
}

TEST_F(ModelHubTest, PinnedRepositoryWithAStaleMarkerIsWiped) {
  auto repo = root_.path() / "Quillfeather" / "tessel-2.5-coreml";
  for (const auto& name : ModelNames::getRequiredModelNames(Repo::tessel25))
    testfixtures::writeBundle(repo / name, 2000);
  startHub();
  auto folder = cache_.path() / "tessel-2.5";
  // A marker that differs from the pinned revision makes the whole folder stale.
  writeFile(folder / ".corvaaudio-revision", std::string(40, '0') + "\n");
  // Lies inside a bundle that is wanted, so it would survive if new files were merely written over
  // the old ones.
  writeFile(folder / "Encoder.mlmodelc" / "stale.bin", "from another revision");
  ModelHub::download(Repo::tessel25, cache_.path());
  EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc" / "stale.bin"));
  // The marker now names the revision in use, so the next run keeps the folder.
  EXPECT_EQ(readFile(folder / ".corvaaudio-revision"), std::string(revision(Repo::tessel25)) + "\n");
  EXPECT_TRUE(ModelCache::incompleteFiles(folder, ModelNames::getRequiredModelNames(Repo::tessel25)).empty());
  // A pinned repository is fetched by its revision, not from main, so what the hub moves to later
  // does not matter.
  EXPECT_GE(countContaining(hub_->requestLog(), "/resolve/" + std::string(revision(Repo::tessel25)) + "/"), 1);
}

// Gentler than ModelCache::prepareForDownload, which wipes an unmarked pinned folder. Here each
// file found is compared with the published content, so a copy placed by hand need not be fetched
// whole.
TEST_F(ModelHubTest, UnmarkedPinnedCopyKeepsOnlyFilesWhoseContentMatches) {
  auto repo = root_.path() / "Quillfeather" / "tessel-2.5-coreml";
  for (const auto& name : ModelNames::getRequiredModelNames(Repo::tessel25))
    testfixtures::writeBundle(repo / name, 2000);
  startHub();
  auto folder = cache_.path() / "tessel-2.5";
  // Created without a marker, so nothing states which revision the files belong to.
  fs::create_directories(folder);
  fs::copy(repo / "Preprocessor.mlmodelc", folder / "Preprocessor.mlmodelc", fs::copy_options::recursive);
  fs::copy(repo / "Encoder.mlmodelc", folder / "Encoder.mlmodelc", fs::copy_options::recursive);
  // Same size, other bytes: only the content hash can tell.
  writeFile(folder / "Encoder.mlmodelc" / "weights" / "weight.bin", vantrel::testing::patternBytes(2000, 99));
  // The finished coremldata.bin lies beside this partial and is good, so the partial is of no use
  // and has to go.
  writeFile(folder / "Encoder.mlmodelc" / "coremldata.bin.partial", "x");
  ModelHub::download(Repo::tessel25, cache_.path());
  std::vector<std::string> log;
  // Listing requests may name the same folders, so only content requests are kept for the counts
  // below.
  for (const auto& line : hub_->requestLog())
    if (line.find("/resolve/") != std::string::npos) log.push_back(line);
  // A matching bundle costs no content request at all, and in the mixed one just the altered file
  // is replaced.
  EXPECT_EQ(countContaining(log, "/Preprocessor.mlmodelc/"), 0);
  EXPECT_EQ(countContaining(log, "/Encoder.mlmodelc/weights/weight.bin"), 1);
  EXPECT_EQ(countContaining(log, "/Encoder.mlmodelc/model.mil"), 0);
  EXPECT_EQ(readFile(folder / "Encoder.mlmodelc" / "weights" / "weight.bin"),
            readFile(repo / "Encoder.mlmodelc" / "weights" / "weight.bin"));
  EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc" / "coremldata.bin.partial"));
  EXPECT_EQ(readFile(folder / ".corvaaudio-revision"), std::string(revision(Repo::tessel25)) + "\n");
}

TEST_F(ModelHubTest, SubPathRepositoryIsStoredWithoutItsFolder) {
  auto repo = root_.path() / "Tarnwell" / "juniper-3.0-coreml";
  // Both folders hold the same bundle names, and one folder name is the beginning of the other. A
  // filter on the bare prefix, without the slash, would take in "juniper-3.0-clean" too.
  for (const auto& name : ModelNames::getRequiredModelNames(Repo::juniper3)) {
    testfixtures::writeBundle(repo / "juniper-3.0" / name, 1500, 4);
    testfixtures::writeBundle(repo / "juniper-3.0-clean" / name, 1500, 5);
  }
  writeFile(repo / "juniper-3.0" / "parakeet_vocab.json", "{\"0\":\"a\"}");
  startHub();
  ModelHub::download(Repo::juniper3, cache_.path());
  auto folder = cache_.path() / "juniper-3.0";
  EXPECT_TRUE(ModelCache::incompleteFiles(folder, ModelNames::getRequiredModelNames(Repo::juniper3)).empty());
  // Compared with the copy in the wanted folder, since the sibling publishes a file of the same
  // name and size.
  EXPECT_EQ(readFile(folder / "Encoder.mlmodelc" / "weights" / "weight.bin"),
            readFile(repo / "juniper-3.0" / "Encoder.mlmodelc" / "weights" / "weight.bin"));
  EXPECT_TRUE(fs::exists(folder / "parakeet_vocab.json"));
  // The sub path is cut off when files are stored, so the models lie directly in the cache folder
  // where the lookup by name expects them.
  EXPECT_FALSE(fs::exists(folder / "juniper-3.0"));
  EXPECT_EQ(countContaining(hub_->requestLog(), "juniper-3.0-clean"), 0);
}

TEST_F(ModelHubTest, FetchFileRetriesAndReturnsTheBytes) {
  startHub();
  hub_->setFaults("/Tarnwell/diar-streaming-sortformer-coreml/resolve/main/config.json status 502 times=1\n");
  vantrel::testing::StderrCapture quiet;
  auto url = ModelRegistry::resolveModel("Tarnwell/diar-streaming-sortformer-coreml", "config.json", "main");
  // The bytes are returned to the caller. The second argument matches the file's name here, while
  // the URL alone decides what is requested.
  EXPECT_EQ(ModelHub::fetchFile(url, "config.json"), "{\"a\":1}");
  // One failed attempt leads to one wait, after which the second request succeeds.
  EXPECT_EQ(sleeps, (std::vector<double>{1}));
}

// The repository's folder name is appended to the shared root, so each repository has its own
// place below it.
TEST(ModelHubPaths, CacheRootFollowsXdgDataHome) {
  {
    // The inner block ends the life of this setting before the next one is made for the same
    // variable.
    vantrel::testing::ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(ModelHub::defaultModelsDirectory(), fs::path("/srv/data/CorvaAudio/Models"));
    EXPECT_EQ(ModelHub::defaultModelsDirectory(Repo::parakeetZenith),
              fs::path("/srv/data/CorvaAudio/Models/parakeet-zenith"));
  }
  vantrel::testing::ScopedEnv xdg("XDG_DATA_HOME", "");
  // The fallback is built from HOME, which is set here so that the result does not depend on who
  // runs the test.
  vantrel::testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(ModelHub::defaultModelsDirectory(Repo::sortformer),
            fs::path("/home/someone/.local/share/CorvaAudio/Models/sortformer"));
}

// Two real processes are needed, since threads would share state that separate programs do not.
// The one that comes second has to wait for the first and then use its files.
TEST_F(ModelHubTest, TwoProcessesFillingOneCacheBothEndComplete) {
  startHub();
  // Slow enough that the second process arrives while the first is still downloading.
  hub_->setFaults("/Tarnwell/diar-streaming-sortformer-coreml/resolve/main/" + sortformerBundle +
                  "/weights/weight.bin slow 600000\n");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    // Both children start before either is waited for; waiting inside this loop would run them one
    // after the other.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The exit code is the child's only way to report: 0 for a complete cache, 2 for files still
      // missing, 1 for an exception. A failed expectation in the child would not reach the parent.
      int rc = 0;
      try {
        ModelHub::download(Repo::sortformer, cache_.path(), sortformerBundle);
        auto missing = ModelCache::incompleteFiles(repoFolder(), {sortformerBundle});
        rc = missing.empty() ? 0 : 2;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "child failed: %s\n", e.what());
        rc = 1;
      }
      // Leaving through _exit skips the usual flushing of streams and keeps the child from running
      // the rest of the test, so the message has to be flushed by hand.
      std::fflush(stderr);
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this has to hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // Complete by name is not enough: two writers on one file could mix their bytes, so each file is
  // compared with the published one.
  for (const auto& [path, bytes] : tree(sortformerRepo_ / sortformerBundle)) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(repoFolder() / sortformerBundle / path), bytes);
  }
  // A partial left behind would show that one of the two had begun a download of its own and not
  // finished it.
  for (const auto& [path, bytes] : tree(repoFolder())) EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
  // The second process found the first one's complete copy instead of fetching it again.
  EXPECT_EQ(countContaining(hub_->requestLog(), "/weights/weight.bin 200"), 1);
}

}  // namespace
}  // namespace corva
