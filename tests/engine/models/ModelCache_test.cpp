/*
 * Checks the rules by which cached model files are accepted, reported or removed, using small
 * bundles in a temporary folder and no hub. Tests build a complete bundle, damage one thing in it
 * and compare the exact message or list that comes back. Layout checks look inside a single
 * bundle, while the incomplete and missing lists apply to a set of names in the cache folder. The
 * remaining tests cover what is deleted: folders of another revision, failed models with their
 * partial files, and plain files standing where a folder must go.
 */
#include "engine/models/ModelCache.h"

#include <gtest/gtest.h>

#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

class ModelCacheTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Writes a complete bundle into the test's folder, so a test only has to add the fault it is
  // about.
  fs::path bundle(const std::string& name = "Encoder.mlmodelc") {
    auto p = dir_.path() / name;
    testfixtures::writeBundle(p, 256);
    return p;
  }
};

// The first fault found decides the message, which names the model by the label passed in, not by
// its full path.
TEST_F(ModelCacheTest, CompiledModelLayoutFailures) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> damage;
    std::optional<std::string> description;  // none: accepted
  };
  // A program cut short is reported as missing although the file exists: its last character other
  // than white space has to be the closing brace. Blank space after that brace does no harm.
  const Case cases[] = {
      {"complete", [](const fs::path&) {}, std::nullopt},
      {"white space after the closing brace",
       [](const fs::path& p) { writeFile(p / "model.mil", "program(1.0)\n{\n}\n \t\r\n"); }, std::nullopt},
      {"missing", [](const fs::path& p) { fs::remove_all(p); }, "Model file not found: M.mlmodelc"},
      {"a file",
       [](const fs::path& p) {
         // The folder has to go first, since a file cannot be written under a name that a folder
         // holds.
         fs::remove_all(p);
         writeFile(p, "x");
       },
       "Model path is not a directory: M.mlmodelc"},
      {"no coremldata", [](const fs::path& p) { fs::remove(p / "coremldata.bin"); },
       "Missing coremldata.bin in model: M.mlmodelc"},
      {"truncated program", [](const fs::path& p) { writeFile(p / "model.mil", "program(1.0)\n{\n  func main"); },
       "Missing model.mil in model: M.mlmodelc"},
      {"empty weights", [](const fs::path& p) { writeFile(p / "weights" / "weight.bin", ""); },
       "Missing weights/weight.bin in model: M.mlmodelc"},
      {"no program at all", [](const fs::path& p) { fs::remove(p / "model.mil"); },
       "Missing model.mil in model: M.mlmodelc"},
      {"older network format",
       [](const fs::path& p) {
         // A bundle without model.mil is still complete if it has the older network file, so the
         // absence of model.mil alone proves nothing.
         fs::remove(p / "model.mil");
         writeFile(p / "model.espresso.net", "{}");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = dir_.path() / "M.mlmodelc";
    // The case before may have left a damaged folder, or even a file, under this name.
    fs::remove_all(p);
    testfixtures::writeBundle(p, 64);
    c.damage(p);
    vantrel::testing::StderrCapture quiet;
    if (!c.description) {
      EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(p, "M.mlmodelc"));
      continue;
    }
    try {
      ModelCache::validateCompiledModelLayout(p, "M.mlmodelc");
      // Records the failure and goes on with the remaining cases, whereas FAIL would leave the
      // test.
      ADD_FAILURE() << "accepted";
    } catch (const ModelCache::FileError& e) {
      EXPECT_EQ(std::string(e.what()), *c.description);
    }
  }
}

TEST_F(ModelCacheTest, NestedModelsAreCheckedInOrder) {
  auto p = dir_.path() / "Multi.mlmodelc";
  // The outer folder has no program of its own; its parts are expected to bring theirs.
  writeFile(p / "coremldata.bin", "x");
  testfixtures::writeBundle(p / "b_part", 64);
  testfixtures::writeBundle(p / "a_part", 64);
  // This folder has a coremldata.bin but no program. If it counted as a part, the complete model
  // below would be reported as lacking one.
  writeFile(p / "analytics" / "coremldata.bin", "ignored");
  EXPECT_EQ(ModelCache::missingProgramFile(p), std::nullopt);
  writeFile(p / "b_part" / "weights" / "weight.bin", "");
  // The answer is relative to the outer model and includes the part's folder.
  EXPECT_EQ(ModelCache::missingProgramFile(p), "b_part/weights/weight.bin");
  fs::remove_all(p / "a_part");
  fs::remove_all(p / "b_part");
  // With no parts left, the outer folder is judged as a plain model and lacks its own program.
  EXPECT_EQ(ModelCache::missingProgramFile(p), "model.mil");
}

TEST_F(ModelCacheTest, IncompleteFilesSeesPartialsAnywhereInsideAModel) {
  bundle("Encoder.mlmodelc");
  bundle("Decoder.mlmodelc");
  writeFile(dir_.path() / "vocab.json", "{}");
  std::set<std::string> names{"Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"};
  EXPECT_TRUE(ModelCache::incompleteFiles(dir_.path(), names).empty());
  // The files a model needs are all still present, so only a search for partials at any depth can
  // mark this one as incomplete.
  writeFile(dir_.path() / "Encoder.mlmodelc" / "weights" / "extra.bin.partial", "abc");
  names.insert("Joint.mlmodelc");
  names.insert("other.txt");
  vantrel::testing::StderrCapture quiet;
  EXPECT_EQ(ModelCache::incompleteFiles(dir_.path(), names),
            (std::vector<std::string>{"Encoder.mlmodelc", "Joint.mlmodelc", "other.txt"}));
  // Encoder is not in this list: missing means absent from disk, while incomplete also covers
  // models that are present but unfinished.
  EXPECT_EQ(ModelCache::missingModels(dir_.path(), names), (std::vector<std::string>{"Joint.mlmodelc", "other.txt"}));
}

TEST_F(ModelCacheTest, PrepareForDownloadHonoursTheRevisionMarker) {
  auto repo = dir_.path() / "tessel-2.5";
  const std::string pinned(40, 'a');
  writeFile(repo / "stale.bin", "old");
  ModelCache::prepareForDownload(repo, pinned);  // no marker, pinned: wiped and marked
  EXPECT_FALSE(fs::exists(repo / "stale.bin"));
  EXPECT_EQ(vantrel::testing::readFile(repo / ".corvaaudio-revision"), pinned + "\n");
  EXPECT_TRUE(ModelCache::revisionMatches(repo, pinned));

  writeFile(repo / "kept.bin", "x");
  ModelCache::prepareForDownload(repo, pinned);  // matching marker: kept
  EXPECT_TRUE(fs::exists(repo / "kept.bin"));

  // Spaces and extra newlines around the revision are trimmed when it is read, so the wipe below
  // is due to the other revision and not to the formatting.
  writeFile(repo / ".corvaaudio-revision", "  " + std::string(40, 'b') + "\n\n");
  EXPECT_EQ(ModelCache::readRevisionMarker(repo), std::string(40, 'b'));
  ModelCache::prepareForDownload(repo, pinned);  // another revision: wiped
  EXPECT_FALSE(fs::exists(repo / "kept.bin"));

  // A folder that follows main has no fixed revision to compare, so it is neither wiped nor
  // marked.
  auto main = dir_.path() / "parakeet-zenith";
  writeFile(main / "a.bin", "x");
  ModelCache::prepareForDownload(main, "main");
  EXPECT_TRUE(fs::exists(main / "a.bin"));
  EXPECT_FALSE(fs::exists(main / ".corvaaudio-revision"));
}

TEST_F(ModelCacheTest, PurgeAndRobustDirectories) {
  bundle("Encoder.mlmodelc");
  // Partial files and their validators lie beside the bundle under its name and have to go with
  // it, or a later download could resume from them.
  writeFile(dir_.path() / "Encoder.mlmodelc.partial", "p");
  writeFile(dir_.path() / "Encoder.mlmodelc.partial.etag", "e");
  // A name that is not on disk is passed over without an error.
  ModelCache::purgeCorruptedFiles({"Encoder.mlmodelc", "Absent.mlmodelc"}, dir_.path());
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // The file blocks a parent of the wanted folder, not the folder itself, so the whole path has to
  // be examined.
  writeFile(dir_.path() / "a" / "b", "a file where a folder must go");
  vantrel::testing::StderrCapture err;
  ModelCache::createDirectoryRobustly(dir_.path() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a" / "b" / "c"));
  EXPECT_NE(err.text().find("Removing file blocking directory creation: " + (dir_.path() / "a" / "b").string()),
            std::string::npos);
}

TEST_F(ModelCacheTest, UndersizedFilesStripTheSubPath) {
  writeFile(dir_.path() / "Encoder.mlmodelc" / "weights" / "weight.bin", std::string(10, 'x'));
  // The first path is looked up without "juniper-3.0/" and has 10 of 20 bytes. The second is
  // absent and counts as 0 of 5. A published size of 0 cannot be undershot, and -1 gives nothing
  // to compare, so neither of the last two is reported.
  std::vector<RemoteFile> remote{{"juniper-3.0/Encoder.mlmodelc/weights/weight.bin", 20, std::nullopt},
                                 {"juniper-3.0/Encoder.mlmodelc/coremldata.bin", 5, std::nullopt},
                                 {"juniper-3.0/empty.txt", 0, std::nullopt},
                                 {"juniper-3.0/unknown.bin", -1, std::nullopt}};
  EXPECT_EQ(ModelCache::undersizedFiles(remote, dir_.path(), std::string("juniper-3.0")),
            (std::vector<std::string>{"Encoder.mlmodelc/weights/weight.bin (10/20 bytes)",
                                      "Encoder.mlmodelc/coremldata.bin (0/5 bytes)"}));
  // An absent file has no size at all here; it becomes 0 only in the undersized report.
  EXPECT_EQ(ModelCache::fileSize(dir_.path() / "nothing"), std::nullopt);
}

}  // namespace
}  // namespace corva
