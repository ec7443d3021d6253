// The formula-written model set: loaded from disk and from the local hub into an empty cache, and
// synthesised tone words transcribed with their words and times.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/support/LocalHub.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using vantrel::oracle::ScriptedWord;

// The set is written once per test program; loading it is what each test exercises.
const fs::path& oracleRepository() {
  // Both statics are initialised on the first call and live until the program exits, so the
  // returned reference stays valid for later tests. dir has to come first: repo is built from its
  // path, and the folder must outlast the models read from it.
  static vantrel::testing::TempDir dir("oracle-asr");
  static const fs::path repo = vantrel::oracle::writeOracleAsrHubRepository(dir.path() / "hub");
  return repo;
}

// Loaded straight from the folder, without the model store.
const AsrModels& oracleModels() {
  // The initialiser runs once and the tests share its result. Fields that are not set here, such
  // as encoderLadder, keep their defaults; the ladder is checked in the hub test, which loads
  // through downloadAndLoad instead.
  static const AsrModels models = [] {
    const fs::path& repo = oracleRepository();
    AsrModels m;
    m.version = AsrModelVersion::zenith;
    m.preprocessor = platform::ml::Model::load((repo / "Preprocessor.mlmodelc").string());
    m.encoder = platform::ml::Model::load((repo / "Encoder.mlmodelc").string());
    m.decoder = platform::ml::Model::load((repo / "Decoder.mlmodelc").string());
    m.joint = platform::ml::Model::load((repo / "JointDecisionv3.mlmodelc").string());
    m.vocabulary = AsrModels::parseVocabulary(repo / "parakeet_vocab.json");
    return m;
  }();
  return models;
}

// Word starts lie 0.80 to 0.90 s apart, and the last, at 9.10 s, leaves room inside the 10 s that
// the callers synthesise. alpha both opens and closes the script, so a word that returns much
// later must be kept.
std::vector<ScriptedWord> tenSecondScript() {
  return {{"alpha", 0.40},   {"echo", 1.25}, {"india", 2.10}, {"bravo", 3.00}, {"foxtrot", 3.90}, {"juliet", 4.80},
          {"charlie", 5.70}, {"golf", 6.55}, {"kilo", 7.40},  {"delta", 8.30}, {"alpha", 9.10}};
}

// Compares words in order: the text exactly, the start within one encoder frame. An ASSERT here
// leaves this helper but not the calling test, which goes on to its next check. The size check has
// to precede the loop, because the loop uses one index for both lists.
void expectWords(const ASRResult& result, const vantrel::oracle::OracleRecording& recording) {
  ASSERT_TRUE(result.tokenTimings.has_value());
  const auto words = buildWordTimings(*result.tokenTimings);
  ASSERT_EQ(words.size(), recording.words.size()) << result.text;
  for (size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(words[i].word, recording.words[i].word) << i;
    EXPECT_NEAR(words[i].startTime, recording.words[i].start, ASRConstants::secondsPerEncoderFrame) << words[i].word;
  }
}

TEST(OracleAsr, VocabularyAndPitchRanges) {
  const auto& words = vantrel::oracle::oracleAsrWords();
  ASSERT_EQ(words.size(), 12u);
  int perRange[3] = {};
  for (const auto& w : words) {
    // The bands are half open, so a frequency of 1000 belongs to range 1 and not to range 0.
    // pitchRange is the index into these arrays and must be 0, 1 or 2.
    const double lo[3] = {200, 1000, 2000}, hi[3] = {1000, 2000, 4000};
    EXPECT_GE(w.frequency, lo[w.pitchRange]) << w.text;
    EXPECT_LT(w.frequency, hi[w.pitchRange]) << w.text;
    ++perRange[w.pitchRange];
  }
  EXPECT_EQ(perRange[0], 4);
  EXPECT_EQ(perRange[1], 4);
  EXPECT_EQ(perRange[2], 4);
  // There is one entry more than there are words. The first word has id 1.
  EXPECT_EQ(oracleModels().vocabulary.size(), 13u);
  EXPECT_EQ(oracleModels().vocabulary.at(1),
            "\xE2\x96\x81"
            "alpha");
}

TEST(OracleAsr, SingleWindowTranscriptHasTheScriptedWordsAndTimes) {
  const auto recording = vantrel::oracle::synthesizeOracleRecording(tenSecondScript(), 10.0);
  // 10 s at 16,000 samples per second.
  ASSERT_EQ(recording.samples.size(), 160000u);
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  // The 2 becomes the first dimension of the state's hidden array. Each transcription here starts
  // from a new state, so no earlier token can influence it.
  auto state = TdtDecoderState::make(2);
  const ASRResult result = manager.transcribe(recording.samples, state);
  EXPECT_EQ(result.text, "alpha echo india bravo foxtrot juliet charlie golf kilo delta alpha");
  expectWords(result, recording);
  EXPECT_GT(result.confidence, 0.7f);
  EXPECT_DOUBLE_EQ(result.duration, 10.0);
}

TEST(OracleAsr, RepeatedWordAfterAShortGapIsHeardTwice) {
  // The two starts are 0.48 s apart. If the second golf were taken for a repeat of the first, two
  // words would come back instead of three, and the size check in expectWords would fail.
  const auto recording =
      vantrel::oracle::synthesizeOracleRecording({{"golf", 0.5}, {"golf", 0.98}, {"lima", 1.9}}, 3.0);
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  auto state = TdtDecoderState::make(2);
  expectWords(manager.transcribe(recording.samples, state), recording);
}

// A window that opens on a word is decoded after a quiet lead-in (one that opens 80 ms or more
// before its first word is not): the words come out the same and at exactly the same times.
TEST(OracleAsr, WindowOpeningOnAWordKeepsItsWordsAndTimes) {
  std::vector<std::vector<double>> laterStarts;
  // The first word starts at the very opening, then exactly at the 80 ms limit, then well clear of
  // it. The last run serves as the reference for the other two.
  for (const double first : {0.0, 0.08, 0.4}) {
    const auto recording =
        vantrel::oracle::synthesizeOracleRecording({{"kilo", first}, {"delta", 1.3}, {"alpha", 2.2}}, 4.0);
    AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(recording.samples, state);
    EXPECT_EQ(result.text, "kilo delta alpha") << first;
    expectWords(result, recording);
    // expectWords can fail without ending this test, so missing timings turn into an empty list
    // here, and the size check below stops the test before words[1] and words[2] are read.
    const auto words = buildWordTimings(result.tokenTimings.value_or(std::vector<TokenTiming>{}));
    ASSERT_EQ(words.size(), 3u) << first;
    laterStarts.push_back({words[1].startTime, words[2].startTime});
  }
  // These times are compared exactly. A lead-in that moved the words by a single frame could still
  // pass the tolerance in expectWords, but it fails here. The first word is left out because its
  // start differs from run to run by design.
  EXPECT_EQ(laterStarts[0], laterStarts[2]);
  EXPECT_EQ(laterStarts[1], laterStarts[2]);
}

TEST(OracleAsr, SilenceGivesNoWords) {
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  auto state = TdtDecoderState::make(2);
  // 48,000 zero samples are 3 s of audio.
  const ASRResult result = manager.transcribe(std::vector<float>(48000, 0.0f), state);
  EXPECT_EQ(result.text, "");
  // Silence is a normal result, not an error: the text is empty and the confidence is 0.1 rather
  // than zero.
  EXPECT_FLOAT_EQ(result.confidence, 0.1f);
}

TEST(OracleAsr, LocalHubIntoEmptyCacheThenTranscribeAFile) {
  vantrel::testing::TempDir work("oracle-asr-e2e");
  // The served root lies two levels above the repository folder, so the repository's last two path
  // components stay below the root.
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(oracleRepository().parent_path().parent_path()));
  // The environment has to be in place before the first download, which must ask the local hub and
  // write below the empty work folder. These guards are declared after hub and work, so they are
  // destroyed before them.
  vantrel::testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  vantrel::testing::ScopedEnv data("XDG_DATA_HOME", (work.path() / "data").string());
  vantrel::testing::ScopedEnv token("HF_TOKEN", std::nullopt);

  // Every bundle is loaded once on the first run: the download's check hands its models to the load.
  std::mutex loadsMutex;
  std::map<std::string, int> loads;
  // Counts the compiling reports that name a model; reports of other phases, and compiling reports
  // without a name, are ignored. The lock covers the case that reports arrive on more than one
  // thread.
  const ProgressHandler countLoads = [&](const DownloadProgress& p) {
    if (p.phase.kind != DownloadPhase::Kind::compiling || p.phase.modelName.empty()) return;
    std::lock_guard lock(loadsMutex);
    ++loads[p.phase.modelName];
  };
  // Compares the whole map with a count of one for each required bundle, so a missing, repeated or
  // unexpected load fails. It then empties the counts, which lets the second run be judged by
  // itself.
  auto expectEachLoadedOnce = [&](const char* run) {
    const auto required = AsrModels::getRequiredModels(AsrModelVersion::zenith, ParakeetEncoderPrecision::int8);
    std::map<std::string, int> once;
    for (const auto& name : required) once[name] = 1;
    EXPECT_EQ(loads, once) << run;
    loads.clear();
  };
  // No directory is passed, so the files are expected in defaultCacheDirectory, where the next
  // checks look for them.
  const AsrModels models = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::zenith,
                                                      ParakeetEncoderPrecision::int8, std::nullopt, countLoads);
  expectEachLoadedOnce("empty cache");
  EXPECT_EQ(models.version, AsrModelVersion::zenith);
  EXPECT_TRUE(fs::exists(AsrModels::defaultCacheDirectory(AsrModelVersion::zenith) / "parakeet_vocab.json"));
  EXPECT_TRUE(
      AsrModels::modelsExist(AsrModels::defaultCacheDirectory(AsrModelVersion::zenith), AsrModelVersion::zenith));

  // The encoder's 5 s function is found and serves short audio on mel cut to its length.
  ASSERT_EQ(models.encoderLadder.size(), 1u);
  EXPECT_EQ(models.encoderLadder[0].seconds, 5.0);
  EXPECT_EQ(models.encoderLadder[0].melFrames, 501);
  {
    // At 3.5 s the recording is shorter than the 5 s function found above, and its last word
    // starts at 2.3 s.
    const auto shortRecording =
        vantrel::oracle::synthesizeOracleRecording({{"lima", 0.5}, {"alpha", 1.4}, {"hotel", 2.3}}, 3.5);
    AsrManager manager(ASRConfig::defaultConfig(), models);
    auto state = TdtDecoderState::make(2);
    expectWords(manager.transcribe(shortRecording.samples, state), shortRecording);
  }

  const auto recording = vantrel::oracle::synthesizeOracleRecording(tenSecondScript(), 10.0);
  const fs::path wav = work.path() / "words.wav";
  testsupport::writeMonoWav(wav, recording.samples, testsupport::wavOptions(16000));
  // Takes the second way of supplying models: an empty manager followed by loadModels, where other
  // tests pass the models to the constructor. loadModels has to come before transcribe.
  AsrManager manager;
  manager.loadModels(models);
  auto state = TdtDecoderState::make(2);
  const ASRResult result = manager.transcribe(wav, state);
  expectWords(result, recording);

  // A second run finds the cache complete and lists nothing.
  hub.clearLog();
  AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::zenith, ParakeetEncoderPrecision::int8,
                             std::nullopt, countLoads);
  // Prints each request that should not have been made, which tells more than a check for an empty
  // log. The log was cleared after the first run, so its lines belong to the second.
  for (const auto& line : hub.requestLog()) ADD_FAILURE() << "unexpected request: " << line;
  expectEachLoadedOnce("complete cache");
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

// Files whose converted length is estimated above the streaming threshold are read through a
// temporary raw file that is gone when the call returns; shorter ones are converted in memory.
TEST(OracleAsr, StreamingThresholdRoutesFilesAndRemovesTheTemporaryFile) {
  struct Case {
    int64_t frames;  // at 48 kHz: the estimate is ceil(frames / 3)
    bool diskBacked;
  };
  // The threshold is exclusive: 1,440,000 frames, exactly 30 s, are still converted in memory, and
  // one frame more switches to the raw file.
  for (const Case c : {Case{1440000, false}, Case{1440001, true}}) {  // estimates 480,000 and 480,001
    vantrel::testing::TempDir tmp("asr-stream");
    // Points temporary files at a folder that belongs to this case alone, so the raw file can be
    // found by its prefix and files from elsewhere are not counted.
    vantrel::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path wav = tmp.path() / "quiet.wav";
    testsupport::writeMonoWav(wav, std::vector<float>(static_cast<size_t>(c.frames), 0.0f),
                              testsupport::wavOptions(48000));
    AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
    int rawFilesSeen = 0;
    // The handler runs while transcribe is still working, which is when the raw file exists. It
    // may see the same file in several windows, so the check below asks whether the count is above
    // zero and not for an exact number.
    manager.setWindowHandler([&](const AsrManager::WindowProgress&) {
      for (const auto& entry : fs::directory_iterator(tmp.path())) {
        if (entry.path().filename().string().starts_with("corvaaudio-streaming-")) ++rawFilesSeen;
      }
    });
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(wav, state);
    EXPECT_NEAR(result.duration, static_cast<double>(c.frames) / 48000.0, 1e-3);
    EXPECT_EQ(rawFilesSeen > 0, c.diskBacked) << c.frames;
    // This must come after transcribe has returned. The folder is the one searched during the
    // windows, so a raw file left behind would show up.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("corvaaudio-streaming-")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

TEST(OracleAsr, MissingVocabularyIsFetchedAloneAndForceDownloadsAgain) {
  vantrel::testing::TempDir work("oracle-asr-vocab");
  vantrel::testing::LocalHub hub(vantrel::testing::LocalHub::serving(oracleRepository().parent_path().parent_path()));
  vantrel::testing::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  vantrel::testing::ScopedEnv token("HF_TOKEN", std::nullopt);
  const fs::path target = work.path() / "models" / "parakeet-zenith";
  // Fills the folder completely. Removing one file afterwards leaves the model bundles in place,
  // so the next call has just the vocabulary to fetch.
  AsrModels::download(target);
  fs::remove(target / "parakeet_vocab.json");
  hub.clearLog();
  AsrModels::download(target);
  const auto log = hub.requestLog();
  // A single request also means that the repository was not listed first. The assertion ends the
  // test on an empty log, before log[0] is read.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("/resolve/main/parakeet_vocab.json"), std::string::npos) << log[0];
  EXPECT_TRUE(fs::exists(target / "parakeet_vocab.json"));

  hub.clearLog();
  // The folder is complete again at this point, so a call without force would have nothing to
  // fetch. The listing request shows that force ignores what is already there.
  AsrModels::download(target, /*force=*/true);
  bool listed = false;
  for (const auto& line : hub.requestLog()) listed = listed || line.find("/api/models/") != std::string::npos;
  EXPECT_TRUE(listed);
  // Loading from the folder confirms that the forced download left a usable set behind.
  EXPECT_EQ(AsrModels::load(target).vocabulary.size(), 13u);
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

TEST(OracleAsr, CommandWritesARecordingWithItsTranscript) {
  vantrel::testing::TempDir dir("oracle-asr-command");
  const fs::path wav = dir / "words.wav";
  const fs::path listing = dir / "words.jsonl";
  const std::string command = std::string(VANTREL_BIN_DIR) + "/make-oracle-asr --wav " + wav.string() +
                              " --seconds 5 kilo@0.6 bravo@1.7:0.4 golf@3.1 > " + listing.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string expected = vantrel::testing::readFile(listing);
  EXPECT_NE(expected.find("{\"word\":\"bravo\",\"start\":1.700,\"end\":2.100,\"pitchRange\":0}"), std::string::npos)
      << expected;
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  auto state = TdtDecoderState::make(2);
  const ASRResult result = manager.transcribe(wav, state);
  EXPECT_EQ(result.text, "kilo bravo golf");
  EXPECT_DOUBLE_EQ(result.duration, 5.0);
  // This call names the same wav path, so it comes after the transcription has read that file. A
  // word the command does not know must give a non-zero exit status; which one does not matter.
  const std::string unknownWord =
      std::string(VANTREL_BIN_DIR) + "/make-oracle-asr --wav " + wav.string() + " zulu@1 2>/dev/null";
  EXPECT_NE(std::system(unknownWord.c_str()), 0);
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

// Long audio goes through the chunk processor, which calls back into the window pass per window.
TEST(OracleAsr, LongRecordingThroughTheChunkProcessorKeepsEveryWord) {
  std::vector<ScriptedWord> script;
  const auto& words = vantrel::oracle::oracleAsrWords();
  // Steps of 5 through 12 words visit 0, 5, 10, 3, 8, 1 and so on, reaching all twelve before any
  // returns, so neighbouring words always differ. The last start is 0.5 + 0.95 * 39 = 37.55 s,
  // inside the 39 s recording.
  for (int i = 0; i < 40; ++i) script.push_back({words[static_cast<size_t>((i * 5) % 12)].text, 0.5 + 0.95 * i});
  const auto recording = vantrel::oracle::synthesizeOracleRecording(script, 39.0);
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  auto state = TdtDecoderState::make(2);
  const ASRResult result = manager.transcribe(recording.samples, state);
  // A word lost or doubled where two windows meet changes the word count, and a wrong window
  // offset shows in the start times.
  expectWords(result, recording);
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

TEST(OracleAsr, LanguageHintReadsTheJointsTopKAndKeepsLatinWords) {
  const auto recording =
      vantrel::oracle::synthesizeOracleRecording({{"delta", 0.5}, {"hotel", 1.5}, {"lima", 2.5}}, 3.5);
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  for (Language language : {Language::english, Language::russian}) {
    // Each language gets a new state, so the second pass does not continue from the first.
    auto state = TdtDecoderState::make(2);
    // No Cyrillic candidate exists, so a Russian hint leaves the Latin words as they are.
    EXPECT_EQ(manager.transcribe(recording.samples, state, language).text, "delta hotel lima") << rawValue(language);
  }
}

TEST(OracleAsr, DiskBackedPathMapsA16kWavInPlace) {
  vantrel::testing::TempDir dir("oracle-asr-disk");
  const auto recording = vantrel::oracle::synthesizeOracleRecording({{"echo", 0.4}, {"india", 1.3}}, 2.5);
  const fs::path wav = dir / "short.wav";
  // Written at 16 kHz, the rate the samples already have, so no resampling is needed.
  testsupport::writeMonoWav(wav, recording.samples, testsupport::wavOptions(16000));
  AsrManager manager(ASRConfig::defaultConfig(), oracleModels());
  auto state = TdtDecoderState::make(2);
  const ASRResult result = manager.transcribeDiskBacked(wav, state);
  expectWords(result, recording);
  EXPECT_FALSE(state.lastToken.has_value());  // the disk-backed path never uses the caller's state
}

}  // namespace
}  // namespace corva
