/*
 * Drives the diarizer through its life cycle with an in-process oracle model, so no bundle or
 * download is involved. Synthetic conversations with known turns go through complete passes, from
 * memory or from a file, and the resulting timeline is compared with those turns in frames of 0.08
 * s. The other tests pin progress reports, log output, cancellation, what a second pass keeps, and
 * how reset and cleanup differ. A diarizer must be initialized before a pass, and again after
 * cleanup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/diarizer/sortformer/SortformerDiarizer.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/generators/oracle-sortformer/OracleSortformer.h"
#include "tests/support/audio/WavWriter.h"

using namespace corva;
namespace oracle = vantrel::oracle;

namespace {

// Wraps a newly made in-process model with the default configuration. The options reach only the
// model, so a test can make its metadata disagree with the diarizer's configuration.
SortformerModels oracleModels(const oracle::InProcessOptions& options = {}) {
  return SortformerModels(SortformerConfig::defaultConfig(), oracle::makeInProcessModel(options), 0);
}

std::unique_ptr<SortformerDiarizer> readyDiarizer(const oracle::InProcessOptions& options = {}) {
  auto d = std::make_unique<SortformerDiarizer>();
  d->initialize(oracleModels(options));
  return d;
}

// Every turn matches one finalized segment of its speaker within `tolerance` frames at both ends,
// and no speaker has segments beyond its turns.
void expectTurns(const DiarizerTimeline& timeline, const std::vector<oracle::SpeakerTurn>& turns, int tolerance = 2) {
  auto speakers = timeline.speakers();
  // Also decides which slots may exist: a speaker without turns fails the first check below even
  // if it has no segments, and its count is then created as zero by the lookup.
  std::map<int, size_t> expectedCount;
  for (const auto& t : turns) expectedCount[t.speaker]++;
  for (const auto& [slot, speaker] : speakers) {
    EXPECT_TRUE(expectedCount.count(slot)) << "unexpected speaker " << slot;
    EXPECT_EQ(speaker->finalizedSegments().size(), expectedCount[slot]) << "speaker " << slot;
  }
  for (const auto& t : turns) {
    // A fatal assertion leaves only this helper, not the test that called it; it is needed because
    // the lookup on the next line would throw for a missing speaker.
    ASSERT_TRUE(speakers.count(t.speaker)) << "speaker " << t.speaker << " missing";
    const auto segs = speakers.at(t.speaker)->finalizedSegments();
    // The bounds are kept as fractions of frames: 1.5 s is 18.75, so with a tolerance of 2 the
    // whole frames 17 to 20 match.
    const double startFrame = t.start / 0.08, endFrame = t.end / 0.08;
    bool found = false;
    for (const auto& s : segs) {
      if (std::abs(static_cast<double>(s.startFrame) - startFrame) <= tolerance &&
          std::abs(static_cast<double>(s.endFrame) - endFrame) <= tolerance) {
        found = true;
        EXPECT_GT(s.activity, 0.8f);
      }
    }
    EXPECT_TRUE(found) << "no segment for speaker " << t.speaker << " at [" << t.start << ", " << t.end << ")";
  }
}

}  // namespace

// Catches the error by hand because both its case and its exact text are checked. If nothing is
// thrown, FAIL records that and leaves the test.
TEST(SortformerDiarizer, ProcessingBeforeInitializeFails) {
  SortformerDiarizer d;
  EXPECT_FALSE(d.isAvailable());
  std::vector<float> audio(16000, 0.0f);
  try {
    d.processComplete(std::span<const float>(audio));
    FAIL() << "expected notInitialized";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::notInitialized);
    EXPECT_EQ(e.description(), "Sortformer diarizer not initialized. Call initialize() first.");
  }
}

TEST(SortformerDiarizer, ReadOnlyViews) {
  SortformerDiarizer d;
  EXPECT_EQ(d.targetSampleRate(), 16000);
  EXPECT_EQ(d.numSpeakers(), 4);
  // The frame length is a float widened to double before the division. 0.08f lies slightly below
  // 0.08, which is why the rate is a little above 12.5; dividing by a double 0.08 would break both
  // checks.
  EXPECT_DOUBLE_EQ(d.modelFrameHz(), 1.0 / static_cast<double>(0.08f));
  EXPECT_NEAR(d.modelFrameHz(), 12.50000027939678, 1e-12);
}

// A chunk advances 48 mel frames of 160 samples, which is 7680 samples. One second gives 101 mel
// frames and so three chunks, and the last report is capped at the 16000 samples that exist
// instead of reaching 23040.
TEST(SortformerDiarizer, OneSecondReportsThreeChunksOfProgress) {
  auto d = readyDiarizer();
  std::vector<std::tuple<int64_t, int64_t, int>> calls;
  std::vector<float> audio(16000, 0.0f);
  auto timeline =
      d->processComplete(std::span<const float>(audio), std::nullopt, std::nullopt, true,
                         [&](int64_t done, int64_t total, int chunks) { calls.emplace_back(done, total, chunks); });
  const std::vector<std::tuple<int64_t, int64_t, int>> want = {{7680, 16000, 1}, {15360, 16000, 2}, {16000, 16000, 3}};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(d->numFramesProcessed(), 13);  // ceil(101 / 8) model frames, all confirmed
  EXPECT_TRUE(timeline->speakers().empty()) << "silence has no speakers";
  // Four values per frame, one for each speaker slot, even when nobody speaks.
  EXPECT_EQ(timeline->finalizedPredictions().size(), 13u * 4u);
}

// Without samples the progress handler is not called, yet the pass still returns a usable
// timeline.
TEST(SortformerDiarizer, EmptyAudioGivesNothing) {
  auto d = readyDiarizer();
  int calls = 0;
  auto timeline = d->processComplete(std::span<const float>(), std::nullopt, std::nullopt, true,
                                     [&](int64_t, int64_t, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(d->numFramesProcessed(), 0);
  EXPECT_TRUE(timeline->speakers().empty());
}

// Each of the three speakers returns once, so each must end up with two separate segments in the
// same slot.
TEST(SortformerDiarizer, AlternatingSpeakersGiveTheirTurns) {
  auto conversation = oracle::synthesizeConversation({{0, 2.0}, {1, 1.5}, {2, 2.5}, {0, 1.2}, {1, 3.0}, {2, 0.8}});
  auto d = readyDiarizer();
  auto timeline = d->processComplete(std::span<const float>(conversation.samples));
  expectTurns(*timeline, conversation.turns);
  EXPECT_FALSE(timeline->speakers().count(3));
}

TEST(SortformerDiarizer, LongConversationThroughCacheCompression) {
  // 90 s: the FIFO overflows many times and the cache is compressed repeatedly.
  std::vector<std::pair<int, double>> turns;
  // Speakers repeat every 3 turns and lengths every 4, so within 12 turns each speaker has had
  // each length from 1.0 to 2.2 s.
  for (int i = 0; i < 40; ++i) turns.emplace_back(i % 3, 1.0 + (i % 4) * 0.4);
  auto conversation = oracle::synthesizeConversation(turns, 0.6);
  auto d = readyDiarizer();
  auto timeline = d->processComplete(std::span<const float>(conversation.samples));
  expectTurns(*timeline, conversation.turns);
  // The turns alone would not prove that the cache was used. The state shows it filled to its
  // limit of 188 rows with predictions stored beside them, and the pauses counted as silence.
  const auto state = d->state();
  EXPECT_EQ(state.spkcacheLength, 188);
  ASSERT_TRUE(state.spkcachePreds);
  EXPECT_GT(state.silenceFrameCount, 0);
}

TEST(SortformerDiarizer, FileAt44kStereoIsConvertedFirst) {
  auto conversation = oracle::synthesizeConversation({{1, 1.5}, {0, 2.0}, {2, 1.0}}, 0.5, 0.5, 44100);
  testsupport::TemporaryDirectory dir;
  const auto path = dir / "talk.wav";
  testsupport::WavOptions o;
  o.sampleRate = 44100;
  o.format = testsupport::WavSampleFormat::float32;
  // Both channels carry the same samples, so averaging them to mono gives the original signal and
  // the expected turns stay valid.
  testsupport::writeWav(path, {conversation.samples, conversation.samples}, o);
  auto d = readyDiarizer();
  auto timeline = d->processComplete(path);
  expectTurns(*timeline, conversation.turns);

  // The same audio in memory with its source rate.
  auto again = d->processComplete(std::span<const float>(conversation.samples), 44100.0);
  expectTurns(*again, conversation.turns);
}

// The diarizer is ready, so the failure comes from the file and not from a missing model.
TEST(SortformerDiarizer, MissingFileFailsWithTheAudioError) {
  auto d = readyDiarizer();
  EXPECT_ANY_THROW(d->processComplete(std::filesystem::path("/nonexistent/talk.wav")));
}

TEST(SortformerDiarizer, MismatchedModelGeometryIsLoggedAndProcessingGoesOn) {
  oracle::InProcessOptions o;
  // Only the metadata changes; the model goes on working with chunks of 6. That is why the turns
  // are still found after the mismatch is logged.
  o.creatorMetadata["chunk_len"] = "25";
  SortformerDiarizer d;
  // Capturing must start before initialize, because that call compares the configuration with the
  // model and writes the line.
  testing::internal::CaptureStderr();
  d.initialize(oracleModels(o));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces "
                     "incorrect and much slower diarization (issue #726). diarizer(chunkLen=6, leftCtx=1, rightCtx=7, "
                     "fifoLen=40, spkcacheLen=188) vs model(chunkLen=25, leftCtx=1, rightCtx=7, fifoLen=40, "
                     "spkcacheLen=188). Construct SortformerDiarizer with the SortformerConfig matching the model "
                     "variant."),
            std::string::npos)
      << err;
  EXPECT_TRUE(d.isAvailable());
  auto conversation = oracle::synthesizeConversation({{0, 1.5}, {1, 1.5}});
  expectTurns(*d.processComplete(std::span<const float>(conversation.samples)), conversation.turns);

  // Matching or absent metadata: no line.
  for (const auto& meta : {oracle::defaultCreatorMetadata(), std::map<std::string, std::string>{}}) {
    oracle::InProcessOptions quiet;
    quiet.creatorMetadata = meta;
    SortformerDiarizer q;
    testing::internal::CaptureStderr();
    q.initialize(oracleModels(quiet));
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("mismatch"), std::string::npos);
  }
}

// Compares the whole of standard output, so any additional print during a pass breaks the test in
// both modes. The numbers belong to one second of audio: 3 chunks, 13 frames and 13 * 4 = 52
// probabilities.
TEST(SortformerDiarizer, DebugLineOnlyWhenAsked) {
  std::vector<float> audio(16000, 0.0f);
  for (bool debug : {false, true}) {
    SortformerConfig::Options o;
    o.debugMode = debug;
    SortformerDiarizer d{SortformerConfig(o)};
    d.initialize(oracleModels());
    // Started after initialize, so output from setting up the model does not count.
    testing::internal::CaptureStdout();
    d.processComplete(std::span<const float>(audio));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, debug ? "[DEBUG] Phase 2 complete: diarizerChunks=3, totalProbs=52, totalFrames=13\n" : "");
  }
}

// Five seconds would take 11 chunks (501 mel frames in steps of 48). The request is made in the
// report of the second chunk, and the pass must throw before it reports a third.
TEST(SortformerDiarizer, CancellationStopsBeforeTheNextChunk) {
  auto d = readyDiarizer();
  std::vector<float> audio(16000 * 5, 0.0f);
  int chunks = 0;
  EXPECT_THROW(d->processComplete(std::span<const float>(audio), std::nullopt, std::nullopt, true,
                                  [&](int64_t, int64_t, int) {
                                    if (++chunks == 2) platform::cancellation::request();
                                  }),
               platform::CancellationError);
  // Clears the request before the diarizer is used again, so that the next pass and later tests
  // are not cancelled by it.
  platform::cancellation::reset();
  EXPECT_EQ(chunks, 2);
  EXPECT_TRUE(d->timeline()->speakers().empty()) << "the timeline keeps its reset state";
  // The diarizer still works afterwards.
  auto conversation = oracle::synthesizeConversation({{2, 1.5}});
  expectTurns(*d->processComplete(std::span<const float>(conversation.samples)), conversation.turns);
}

// Both passes run on one diarizer, and the difference lies in the third argument: left out, the
// old speakers disappear; set to true, they stay as entries with their identity but lose their
// segments.
TEST(SortformerDiarizer, SecondPassStartsFreshUnlessKeepingIsAsked) {
  auto d = readyDiarizer();
  auto first = oracle::synthesizeConversation({{0, 1.5}, {1, 1.5}});
  auto second = oracle::synthesizeConversation({{2, 1.5}});
  auto timeline = d->processComplete(std::span<const float>(first.samples));
  ASSERT_EQ(timeline->speakers().size(), 2u);

  // No keeping choice on a used diarizer: fresh state, speakers replaced.
  timeline = d->processComplete(std::span<const float>(second.samples));
  expectTurns(*timeline, second.turns);
  EXPECT_EQ(timeline->speakers().size(), 1u);

  // Explicit keeping: speaker objects survive without their old segments.
  d->processComplete(std::span<const float>(first.samples));
  // Held across the next pass so that its identity can be compared with the speaker found
  // afterwards.
  const auto kept = d->timeline()->speakers().at(0);
  timeline = d->processComplete(std::span<const float>(second.samples), std::nullopt, true);
  auto speakers = timeline->speakers();
  ASSERT_TRUE(speakers.count(0));
  EXPECT_EQ(speakers.at(0)->id(), kept->id());
  // The turn helper cannot be used here: it would reject speaker 0, who is kept but has no turn in
  // the second conversation.
  EXPECT_TRUE(speakers.at(0)->finalizedSegments().empty());
  EXPECT_EQ(speakers.at(2)->finalizedSegments().size(), 1u);
}

// The last argument turns finalizing off. Speaker 0's segment is closed by the pause that follows
// it, while speaker 1's is still open when the audio ends and so remains tentative.
TEST(SortformerDiarizer, WithoutFinalizeTheLastSegmentsStayTentative) {
  auto d = readyDiarizer();
  auto c = oracle::synthesizeConversation({{0, 1.5}, {1, 1.5}}, 0.5, 0.0);  // speaker 1 runs to the end
  auto timeline = d->processComplete(std::span<const float>(c.samples), std::nullopt, std::nullopt, false);
  auto speakers = timeline->speakers();
  ASSERT_TRUE(speakers.count(1));
  EXPECT_EQ(speakers.at(0)->finalizedSegments().size(), 1u);
  EXPECT_TRUE(speakers.at(1)->finalizedSegments().empty());
  EXPECT_EQ(speakers.at(1)->tentativeSegments().size(), 1u);
}

// Reset clears the results and the streaming state but keeps the model, so the diarizer stays
// available. Cleanup gives up the model too, and a pass then fails until initialize is called
// again.
TEST(SortformerDiarizer, ResetAndCleanup) {
  auto d = readyDiarizer();
  auto c = oracle::synthesizeConversation({{0, 1.5}});
  d->processComplete(std::span<const float>(c.samples));
  d->reset();
  EXPECT_TRUE(d->isAvailable());
  EXPECT_EQ(d->numFramesProcessed(), 0);
  EXPECT_TRUE(d->timeline()->speakers().empty());
  EXPECT_EQ(d->state().fifoLength, 0);
  d->cleanup();
  EXPECT_FALSE(d->isAvailable());
  EXPECT_THROW(d->processComplete(std::span<const float>(c.samples)), SortformerError);
  d->initialize(oracleModels());
  expectTurns(*d->processComplete(std::span<const float>(c.samples)), c.turns);
}

// The pass runs on a second thread while this one calls reset. Reset must block until the pass is
// over; if it cut in, the chunk count read right after it would normally be below the final one.
TEST(SortformerDiarizer, ResetFromAnotherThreadWaitsForThePass) {
  auto d = readyDiarizer();
  std::vector<float> audio(16000 * 20, 0.0f);
  std::atomic<int> chunks{0};
  std::atomic<bool> started{false};
  int total = 0;
  std::thread pass([&] {
    d->processComplete(std::span<const float>(audio), std::nullopt, std::nullopt, true, [&](int64_t, int64_t, int n) {
      chunks = n;
      // Set after the count, so once the main thread sees it at least one chunk has been reported.
      started = true;
    });
    // A plain int is enough: it is written before the thread ends and read only after the join.
    total = chunks;
  });
  while (!started) std::this_thread::yield();
  d->reset();
  // Must be read before the join. Afterwards the pass is over in any case, and the comparison
  // would prove nothing.
  const int seenAtReset = chunks;
  pass.join();
  EXPECT_EQ(seenAtReset, total) << "reset ran in the middle of a pass";
  EXPECT_EQ(total, 42);  // ceil(2001 mel frames / 48)
  EXPECT_EQ(d->numFramesProcessed(), 0) << "the reset came after the pass";
}

// A 16 kHz float file goes through the block-by-block feature path; its predictions are those
// of the same samples given in memory.
TEST(SortformerDiarizer, FileAndMemoryPassesAgree) {
  auto conversation = oracle::synthesizeConversation({{0, 3.1}, {2, 2.2}, {1, 4.0}}, 0.3, 0.7);
  testsupport::TemporaryDirectory dir;
  testsupport::WavOptions o;
  // Float samples are stored without rounding to 16 bits, which the exact comparison at the end
  // depends on.
  o.format = testsupport::WavSampleFormat::float32;
  testsupport::writeMonoWav(dir / "talk.wav", conversation.samples, o);
  auto d = readyDiarizer();
  const auto fromFile = d->processComplete(dir / "talk.wav")->finalizedPredictions();
  // Reuses the diarizer without asking to keep anything, so this pass starts from fresh state as
  // the first did.
  const auto fromMemory = d->processComplete(std::span<const float>(conversation.samples))->finalizedPredictions();
  // Two empty results would also be equal, so this rules them out first.
  ASSERT_FALSE(fromFile.empty());
  EXPECT_EQ(fromFile, fromMemory);
}
