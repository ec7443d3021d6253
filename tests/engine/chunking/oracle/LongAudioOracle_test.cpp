// Minutes of oracle tone words through the ASR manager's long-audio path: every word exactly once,
// in order, at its time, whatever the number of workers and wherever the seams fall.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/asr/parakeet/tdt/AsrModels.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/generators/oracle-asr/OracleAsr.h"
#include "tests/generators/oracle-asr/OracleScript.h"
#include "tests/support/TestSupport.h"
#include "tests/support/audio/WavWriter.h"

namespace corva {
namespace {

using namespace chunking;

namespace fs = std::filesystem;

// The model set is written and loaded once, on the first call, and shared by the tests. The folder
// is a static declared before the models, so it is destroyed after them and the files stay in
// place as long as the models exist.
const AsrModels& oracleModels() {
  static vantrel::testing::TempDir dir("chunking-oracle");
  static const AsrModels models = [] {
    // Has to come before the loads below, which read the files it writes.
    vantrel::oracle::writeOracleAsrModelSet(dir.path());
    AsrModels m;
    m.version = AsrModelVersion::zenith;
    m.preprocessor = platform::ml::Model::load((dir.path() / "Preprocessor.mlmodelc").string());
    m.encoder = platform::ml::Model::load((dir.path() / "Encoder.mlmodelc").string());
    m.decoder = platform::ml::Model::load((dir.path() / "Decoder.mlmodelc").string());
    m.joint = platform::ml::Model::load((dir.path() / "JointDecisionv3.mlmodelc").string());
    m.vocabulary = AsrModels::parseVocabulary(dir.path() / "parakeet_vocab.json");
    return m;
  }();
  return models;
}

// The same set with its encoder ladder, as the transcribe command loads it: windows end at the
// pause the next one starts in.
const AsrModels& oracleModelsWithLadder() {
  static const AsrModels models = [] {
    AsrModels m = oracleModels();
    const fs::path folder = fs::path(oracleModels().encoder->bundlePath());
    m.encoderLadder = AsrModels::loadEncoderLadder(folder, platform::ml::ComputeUnits::cpuOnly, m.encoder);
    return m;
  }();
  return models;
}

ASRConfig configWithWorkers(int workers) {
  ASRConfig c;
  c.parallelChunkConcurrency = workers;
  return c;
}

// Builds the failure text. The index i stops at the first differing word, or at the end of the
// shorter list when one is a prefix of the other.
std::string describe(const std::vector<WordTiming>& got, const vantrel::oracle::OracleRecording& want) {
  size_t i = 0;
  while (i < got.size() && i < want.words.size() && got[i].word == want.words[i].word) ++i;
  std::string text = std::to_string(got.size()) + " words for " + std::to_string(want.words.size()) +
                     ", first difference at " + std::to_string(i) + ":";
  // Shows two words on either side of the difference: for i = 10, words 8 to 12. The test for i >=
  // 2 keeps the unsigned subtraction from wrapping, and the minimum keeps the loop inside the
  // list.
  for (size_t k = i >= 2 ? i - 2 : 0; k < std::min(got.size(), i + 3); ++k) {
    text += " " + got[k].word + "@" + std::to_string(got[k].startTime);
  }
  text += " | want";
  for (size_t k = i >= 2 ? i - 2 : 0; k < std::min(want.words.size(), i + 3); ++k) {
    text += " " + want.words[k].word + "@" + std::to_string(want.words[k].start);
  }
  return text;
}

// The ASSERTs leave this helper only, so a test that calls it in a loop goes on with its next
// recording. The size check comes before the loop because both lists are indexed together; the
// tolerance applies to early and late words alike.
void expectEveryWordOnce(const ASRResult& result, const vantrel::oracle::OracleRecording& recording,
                         double tolerance = ASRConstants::secondsPerEncoderFrame) {
  ASSERT_TRUE(result.tokenTimings.has_value());
  const auto words = buildWordTimings(*result.tokenTimings);
  ASSERT_EQ(words.size(), recording.words.size()) << describe(words, recording);
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(words[i].word, recording.words[i].word) << describe(words, recording);
    EXPECT_NEAR(words[i].startTime, recording.words[i].start, tolerance) << i << " " << words[i].word;
  }
}

// Where the plan's seams fall: inside a word's tone, in a short pause, or in a long silence.
struct SeamPlaces {
  int insideWords = 0, inPauses = 0, inSilences = 0;
};
SeamPlaces seamPlaces(const vantrel::oracle::OracleRecording& recording) {
  const ArrayAudioSampleSource source(recording.samples);
  const ChunkProcessor processor(source, source.sampleCount(), nullptr, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
  const auto layout = chunkLayout(processor.planSettings(), false, true);
  SeamPlaces places;
  const auto starts =
      silenceAlignedChunkStarts(processor.audio(), layout.chunkSamples, layout.strideSamples, false, false);
  for (size_t i = 1; i < starts.size(); ++i) {
    const double t = static_cast<double>(starts[i].start) / 16000;
    double gapBefore = 1e9, gapAfter = 1e9;
    bool inside = false;
    for (const auto& w : recording.words) {
      const double end = w.start + vantrel::oracle::kOracleWordSeconds;
      if (t > w.start && t < end) inside = true;
      if (end <= t) gapBefore = std::min(gapBefore, t - end);
      if (w.start >= t) gapAfter = std::min(gapAfter, w.start - t);
    }
    if (inside) {
      ++places.insideWords;
    } else if (gapBefore + gapAfter > 3.0) {
      ++places.inSilences;
    } else {
      ++places.inPauses;
    }
  }
  return places;
}

TEST(LongAudioOracle, MinutesOfWordsWithOneAndFourWorkers) {
  const auto script = oraclescript::longScript(180, 3, {{50, 75}, {120, 135}});
  const auto recording = vantrel::oracle::synthesizeOracleRecording(script, 180);
  const SeamPlaces places = seamPlaces(recording);
  // Makes sure that this recording has a seam of each kind before its transcript is taken as proof
  // for all three.
  EXPECT_GE(places.insideWords, 1);
  EXPECT_GE(places.inPauses, 1);
  EXPECT_GE(places.inSilences, 1);
  std::string firstText;
  // The run with one worker must come first: it sets the text that the run with four is compared
  // with.
  for (int workers : {1, 4}) {
    AsrManager manager(configWithWorkers(workers), oracleModels());
    // A new decoder state for each transcription, so nothing is carried over from the run before.
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribe(recording.samples, state);
    expectEveryWordOnce(result, recording);
    if (workers == 1) {
      firstText = result.text;
    } else {
      EXPECT_EQ(result.text, firstText);
    }
  }
}

// Different recordings put the seams at different places relative to the words.
TEST(LongAudioOracle, ManyRecordingsWithPauses) {
  // One manager serves all twelve recordings, so the test also fails if something left over from
  // one recording disturbs the next.
  AsrManager manager(configWithWorkers(4), oracleModels());
  for (unsigned seed = 1; seed <= 12; ++seed) {
    // Adds the seed to failures reported inside the helper, which would otherwise look the same
    // for each recording.
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto recording = vantrel::oracle::synthesizeOracleRecording(oraclescript::longScript(150, seed), 150);
    auto state = TdtDecoderState::make(2);
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording);
  }
}

// Words back to back for long stretches: seams cut words, and the right window's first frames
// miss or re-read the word it starts inside.
TEST(LongAudioOracle, DenseSpeechAcrossSeams) {
  AsrManager manager(configWithWorkers(4), oracleModels());
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The pairs at the end of the script call mark the stretches with words back to back.
    const auto recording =
        vantrel::oracle::synthesizeOracleRecording(oraclescript::longScript(150, seed, {{20, 45}, {80, 95}}), 150);
    auto state = TdtDecoderState::make(2);
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording);
  }
}

// A short last word right before the trailing silence of a long recording: the last window, filled
// with earlier audio up to the speech end, ends with that word, and its decode must flush it. The
// flush stamps it at the window's last frame, up to a frame late.
TEST(LongAudioOracle, ShortLastWordBeforeTrailingSilence) {
  AsrManager manager(configWithWorkers(2), oracleModels());
  for (const double seconds : {32.0, 34.0, 36.0, 40.0}) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    const auto recording = vantrel::oracle::synthesizeOracleRecording(
        {{"alpha", seconds - 3, 0.2}, {"alpha", seconds - 2.5, 0.2}}, seconds);
    auto state = TdtDecoderState::make(2);
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording,
                        2 * ASRConstants::secondsPerEncoderFrame + 1e-3);
  }
  std::vector<vantrel::oracle::ScriptedWord> script;
  const auto& words = vantrel::oracle::oracleAsrWords();
  for (int i = 0; i < 52; ++i) script.push_back({words[static_cast<size_t>(i) % words.size()].text, 0.4 + 0.75 * i});
  script.back().duration = 0.2;
  const auto recording = vantrel::oracle::synthesizeOracleRecording(script, 40);
  auto state = TdtDecoderState::make(2);
  expectEveryWordOnce(manager.transcribe(recording.samples, state), recording,
                      2 * ASRConstants::secondsPerEncoderFrame + 1e-3);
}

// The same word again and again: every seam's overlap holds several readings of it, each within
// the matching tolerance of its neighbours.
TEST(LongAudioOracle, OneWordRepeatedAcrossSeams) {
  AsrManager manager(configWithWorkers(4), oracleModels());
  struct Case {
    const char* word;
    double every, seconds;
  };
  for (const Case& c :
       {Case{"alpha", 0.52, 40}, Case{"alpha", 0.52, 60}, Case{"golf", 0.48, 60}, Case{"kilo", 0.6, 60}}) {
    SCOPED_TRACE(std::string(c.word) + " every " + std::to_string(c.every) + " s for " + std::to_string(c.seconds));
    std::vector<vantrel::oracle::ScriptedWord> script;
    for (double t = 0.4; t + 1.0 < c.seconds; t += c.every) script.push_back({c.word, t});
    const auto recording = vantrel::oracle::synthesizeOracleRecording(script, c.seconds);
    auto state = TdtDecoderState::make(2);
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording);
  }
}

// Two words in random order with short pauses, decoded with the encoder ladder: a seam in a pause
// is often followed by the word said just before it. The oracle's joint hears a word again right
// after itself only from a clean onset, so the words start on frame boundaries.
TEST(LongAudioOracle, FewWordsRepeatedAcrossPauseCutSeams) {
  ASSERT_FALSE(oracleModelsWithLadder().encoderLadder.empty());
  AsrManager manager(configWithWorkers(4), oracleModelsWithLadder());
  constexpr double frame = ASRConstants::secondsPerEncoderFrame;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<vantrel::oracle::ScriptedWord> script;
    for (double t = 0.5; t + 1.0 < 60;
         t += vantrel::oracle::kOracleWordSeconds + std::uniform_real_distribution<double>(0.17, 0.6)(rng)) {
      script.push_back({rng() % 2 ? "hotel" : "india", std::round(t / frame) * frame});
    }
    const auto recording = vantrel::oracle::synthesizeOracleRecording(script, 60);
    auto state = TdtDecoderState::make(2);
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording);
  }
}

// Windows with mel context: regular starts, so seams cut words wherever they fall. Their tokens are
// timed from the context frame, up to one frame later than those of windows without context.
TEST(LongAudioOracle, MelContextWindowsAcrossDenseSpeech) {
  ASRConfig config = configWithWorkers(4);
  // Sets the layout explicitly instead of leaving the choice to the manager.
  config.melChunkContextOverride = true;
  AsrManager manager(config, oracleModels());
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto recording =
        vantrel::oracle::synthesizeOracleRecording(oraclescript::longScript(150, seed, {{20, 45}, {80, 95}}), 150);
    auto state = TdtDecoderState::make(2);
    // One frame of tolerance as in the other tests, one more for the context frame, and a
    // millisecond for rounding.
    expectEveryWordOnce(manager.transcribe(recording.samples, state), recording,
                        2 * ASRConstants::secondsPerEncoderFrame + 1e-3);
  }
}

}  // namespace
}  // namespace corva

namespace corva {
namespace {

// Counts by name prefix and does not look into subfolders, so the WAV files the test writes into
// the same folder are left out.
int streamingFilesIn(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("corvaaudio-streaming-")) ++count;
  }
  return count;
}

// A float WAV is converted into a temporary raw file and read window by window from disk; the file
// is gone when the transcription ends, also when it is cancelled half-way.
TEST(LongAudioOracle, DiskBackedFileLeavesNoTemporaryFile) {
  const auto recording = vantrel::oracle::synthesizeOracleRecording(oraclescript::longScript(120, 8, {{30, 40}}), 120);
  vantrel::testing::TempDir tmp("chunking-disk");
  // Points temporary files at the test's own folder, so that raw files of other processes cannot
  // disturb the count. It must be set before a transcription creates its file.
  vantrel::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path floatWav = tmp.path() / "words-float.wav";
  const fs::path pcmWav = tmp.path() / "words-pcm16.wav";
  testsupport::writeMonoWav(floatWav, recording.samples,
                            testsupport::wavOptions(16000, testsupport::WavSampleFormat::float32));
  testsupport::writeMonoWav(pcmWav, recording.samples, testsupport::wavOptions(16000));

  // The two files hold the same words, but the 16-bit one is read without a raw copy, so it serves
  // as the counter-check.
  for (const fs::path& wav : {floatWav, pcmWav}) {
    AsrManager manager(configWithWorkers(4), oracleModels());
    int windowsSeenWithRawFile = 0, windows = 0;
    manager.setWindowHandler([&](const AsrManager::WindowProgress&) {
      ++windows;
      if (streamingFilesIn(tmp.path()) > 0) ++windowsSeenWithRawFile;
    });
    auto state = TdtDecoderState::make(2);
    const ASRResult result = manager.transcribeDiskBacked(wav, state);
    expectEveryWordOnce(result, recording);
    // Without this the next check could pass with zero windows on both sides.
    EXPECT_GT(windows, 5);
    // For the float file the raw copy must exist at each window report, which shows that it is not
    // removed while windows are still being read. For the 16-bit file it must never appear.
    EXPECT_EQ(windowsSeenWithRawFile, wav == floatWav ? windows : 0) << wav;
    EXPECT_EQ(streamingFilesIn(tmp.path()), 0) << wav;
  }

  // The cancelled run uses the float file because that is the one with a raw copy to clean up. The
  // copy must also go when the transcription ends by an exception.
  AsrManager manager(configWithWorkers(2), oracleModels());
  int windows = 0;
  manager.setWindowHandler([&](const AsrManager::WindowProgress&) {
    if (++windows == 3) platform::cancellation::request();
  });
  auto state = TdtDecoderState::make(2);
  EXPECT_THROW(manager.transcribeDiskBacked(floatWav, state), platform::CancellationError);
  // Clears the request so that later transcriptions are not cancelled by it.
  platform::cancellation::reset();
  EXPECT_EQ(streamingFilesIn(tmp.path()), 0);
}

}  // namespace
}  // namespace corva
