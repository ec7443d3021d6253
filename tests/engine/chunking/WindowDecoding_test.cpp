/*
 * Runs window decoding on synthetic recordings whose token ids and onset frames are known, so
 * transcripts can be compared exactly. CodedHost stands in for the speech model: its behaviour
 * settings inject delays, errors or empty results, and its stats record the passes it was asked
 * for. Most tests send a recording through ChunkProcessor::process; others call a WindowDecoder or
 * a single helper directly to look at one step. Sample counts become frames by dividing by 1280,
 * and a frame lasts 0.08 s.
 */
#include <gtest/gtest.h>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/SeamGapRepair.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"
#include "platform/concurrency/Cancellation.h"
#include "tests/engine/chunking/CodedAudio.h"

namespace corva {
namespace {

using namespace chunking;

using coded::CodedHost;
using coded::CodedRecording;
using coded::CodedWorkerBehaviour;
using Clock = ChunkProcessor::Clock;

// Bundles a processor with the audio it reads. The source must stay declared before the processor:
// members initialise in declaration order, and the processor is built from the source and its
// sample count. That count comes from the source because the samples argument has already been
// moved from.
struct Chunked {
  explicit Chunked(std::vector<float> samples, BatchWindowReuseCache* reuse = nullptr)
      : source(std::move(samples)),
        processor(source, source.sampleCount(), reuse, AppLogger("ChunkProcessor"), 2.0, 1280, 0) {}
  ArrayAudioSampleSource source;
  ChunkProcessor processor;
};

// Four minutes: pauses of all lengths, and 40 s of speech without a single pause so that seams
// fall inside words.
const CodedRecording& fourMinutes() {
  // Built on first use and then shared by the tests that need a long recording, so it is handed
  // out as const and each test copies the samples into its own Chunked.
  static const CodedRecording r = CodedRecording::make(240, 11, 60, 40);
  return r;
}

TEST(WindowDecoding, EveryTokenOnceInOrderWithAnyNumberOfWorkers) {
  const CodedRecording& rec = fourMinutes();
  {
    // The recording really puts seams inside tokens as well as into pauses.
    Chunked run(rec.samples);
    const auto layout = chunkLayout(run.processor.planSettings(), false, true);
    int insideTokens = 0, inPauses = 0;
    for (const auto& d :
         silenceAlignedChunkStarts(run.processor.audio(), layout.chunkSamples, layout.strideSamples, false, false)) {
      const int frame = static_cast<int>(d.start / 1280);
      // Both bounds are strict: a token at frame 10 that lasts 4 frames contains seams at 11 to
      // 13, while a seam at 10 or 14 cuts nothing and counts as a pause.
      const bool inside = std::any_of(rec.tokens.begin(), rec.tokens.end(), [&](const coded::CodedToken& t) {
        return frame > t.frame && frame < t.frame + t.frames;
      });
      (inside ? insideTokens : inPauses)++;
    }
    EXPECT_GE(insideTokens, 2);
    EXPECT_GE(inPauses, 5);
  }
  std::vector<int> firstIds;
  for (int workers : {1, 4}) {
    CodedWorkerBehaviour behaviour;
    // Slowing each pass gives several workers time to be active together, so the maxActive limit
    // below is put to use. With one worker the same limit means that passes never overlap.
    behaviour.passDelay = std::chrono::microseconds(300);
    CodedHost host(CodedHost::midVersion(workers), behaviour);
    Chunked run(rec.samples);
    const ASRResult result = run.processor.process(host, Clock::now(), nullptr, std::nullopt);
    EXPECT_EQ(coded::tokenIds(result), rec.ids())
        << workers
        << " workers: " << coded::firstDifference(coded::tokenIds(result), rec.ids(), coded::tokenFrames(result))
        << " onset " << rec.onsets()[std::min(rec.onsets().size() - 1, coded::tokenIds(result).size())];
    EXPECT_EQ(coded::tokenFrames(result), rec.onsets()) << workers << " workers";
    EXPECT_LE(host.stats.maxActive.load(), workers);
    EXPECT_DOUBLE_EQ(result.duration, 240.0);
  }
}

TEST(WindowDecoding, MelContextLayoutGivesTheSameTranscript) {
  const CodedRecording& rec = fourMinutes();
  ChunkRunSettings settings = CodedHost::midVersion(2);
  settings.model = {true, false, false, false};  // a version outside the mid group: regular starts
  settings.melChunkContext = true;
  CodedHost host(settings);
  Chunked run(rec.samples);
  const ASRResult result = run.processor.process(host, Clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(coded::tokenIds(result), rec.ids())
      << coded::firstDifference(coded::tokenIds(result), rec.ids(), coded::tokenFrames(result));
  // Mel-context windows decode from one frame of context, so their tokens may sit one frame late.
  const auto frames = coded::tokenFrames(result);
  const auto onsets = rec.onsets();
  ASSERT_EQ(frames.size(), onsets.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_NEAR(frames[i], onsets[i], 1) << i;
}

TEST(WindowDecoding, ProgressAndWindowReportsFollowThePlan) {
  const CodedRecording& rec = fourMinutes();
  CodedHost host(CodedHost::midVersion(4));
  host.recordWindows = true;
  Chunked run(rec.samples);
  std::vector<double> progress;
  // The reports are compared as an ordered list, so even with four workers they must arrive in
  // plan order, whichever window finishes first.
  run.processor.process(
      host, Clock::now(), [&](double p) { progress.push_back(p); }, std::nullopt);

  const auto layout = chunkLayout(run.processor.planSettings(), false, true);
  const auto plan = planWindows(
      run.processor.totalSamples(),
      silenceAlignedChunkStarts(run.processor.audio(), layout.chunkSamples, layout.strideSamples, false, false), layout,
      run.processor.audio().speechEndSamples(), false);
  ASSERT_GT(plan.size(), 10u);
  std::vector<double> expected;
  for (const auto& w : plan) {
    // The last window makes no progress report. The doubles are compared exactly, so the expected
    // value has to be the same quotient of sample counts, not a rounded fraction.
    if (!w.isLastChunk) expected.push_back(static_cast<double>(w.chunkEnd) / static_cast<double>(rec.samples.size()));
  }
  EXPECT_EQ(progress, expected);
  for (double p : progress) EXPECT_LE(p, 1.0);

  ASSERT_EQ(host.windows.size(), plan.size());
  // Windows may be reported in any order, so they are ticked off by index. As the number of
  // reports equals the plan size, finding every flag set also proves that no window was reported
  // twice.
  std::vector<bool> seen(plan.size(), false);
  for (const auto& w : host.windows) {
    // Must be fatal, because the index is used to write into seen and to read from plan right
    // after.
    ASSERT_LT(w.index, static_cast<int>(plan.size()));
    seen[static_cast<size_t>(w.index)] = true;
    EXPECT_EQ(w.windowCount, static_cast<int>(plan.size()));
    const auto frames = windowFrames(plan[static_cast<size_t>(w.index)]);
    EXPECT_DOUBLE_EQ(w.startSeconds, frames.decodeStart * 0.08);
    EXPECT_DOUBLE_EQ(w.endSeconds, frames.end * 0.08);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(plan.size()));
}

TEST(WindowDecoding, PassArgumentsForWarmupAndContextWindows) {
  std::vector<float> samples(500000, 0.1f);
  CodedHost host(CodedHost::midVersion(1));
  Chunked run(samples);
  using W = ChunkProcessor::PlannedWindow;
  // Three kinds of window: a plain first one, one with 25600 warm-up samples (20 frames) before
  // its start, and a last one with 1280 context samples (1 frame) before its start.
  const std::vector<W> plan{{0, 0, 0, 0, 239360, 239360, false},
                            {1, 207360, 25600, 0, 421120, 421120, false},
                            {2, 414720, 0, 1280, 500000, 500000, true}};
  std::vector<ChunkWorker*> workers{&host.primaryWorker()};
  const WindowDecoder decoder{host, nullptr, run.processor.logger(), 2, modelWindowSamples, std::nullopt, true};
  decodeWindows(run.processor.audio(), decoder, plan, workers, std::nullopt, nullptr);
  ASSERT_EQ(host.stats.passes.size(), 3u);
  // Ordering by frame offset (0, 142, 324) makes the pass index match the plan index, whatever
  // order the passes were recorded in.
  std::sort(host.stats.passes.begin(), host.stats.passes.end(),
            [](const auto& x, const auto& y) { return x.arguments.globalFrameOffset < y.arguments.globalFrameOffset; });
  const auto& first = host.stats.passes[0].arguments;
  EXPECT_EQ(first.globalFrameOffset, 0);
  EXPECT_FALSE(first.emitTokensAfterGlobalFrame);
  const auto& warm = host.stats.passes[1].arguments;
  // Decoding starts at the warm-up audio: 181760 / 1280 = frame 142. Tokens are held back until
  // frame 162, which is 207360 / 1280, the window's own start.
  EXPECT_EQ(warm.globalFrameOffset, (207360 - 25600) / 1280);
  EXPECT_EQ(warm.emitTokensAfterGlobalFrame, 162);
  EXPECT_EQ(warm.initialTimeIndexOverride, 0);
  EXPECT_EQ(warm.contextFrameAdjustment, 0);
  // Adding 1279 before the division rounds a partial frame up. Here 239360 samples are exactly 187
  // frames, and the warm-up is part of the count.
  EXPECT_EQ(warm.actualAudioFrames, (421120 - 181760 + 1279) / 1280);
  EXPECT_EQ(warm.flushPendingTokens, false);
  const auto& context = host.stats.passes[2].arguments;
  // Unlike warm-up, context does not move the offset: it stays at the window's own start, frame
  // 324, and the extra frame is passed on as an adjustment of 1.
  EXPECT_EQ(context.globalFrameOffset, 414720 / 1280);
  EXPECT_EQ(context.contextFrameAdjustment, 1);
  EXPECT_FALSE(context.emitTokensAfterGlobalFrame);
  EXPECT_FALSE(context.initialTimeIndexOverride);
  // Context is left out of the frame count but not out of the audio: 85280 samples round up to 67
  // frames, while the pass receives 86560 samples, 1280 more.
  EXPECT_EQ(context.actualAudioFrames, (500000 - 414720 + 1279) / 1280);
  EXPECT_EQ(context.flushPendingTokens, true) << "the last window flushes";
  EXPECT_EQ(host.stats.passes[2].sampleCount, 500000 - 413440);
}

TEST(WindowDecoding, QuietTail) {
  const float threshold = 0.01f;
  // The tail must hold at least 7680 samples (6 frames, 0.48 s); one sample fewer is never quiet,
  // even in pure silence.
  EXPECT_FALSE(hasQuietTail(std::vector<float>(7679, 0.0f), threshold));
  EXPECT_TRUE(hasQuietTail(std::vector<float>(7680, 0.0f), threshold));
  std::vector<float> speechThenQuiet(20000, 0.5f);
  std::fill(speechThenQuiet.end() - 7680, speechThenQuiet.end(), 0.001f);
  EXPECT_TRUE(hasQuietTail(speechThenQuiet, threshold));
  // Index 13000 lies 680 samples into the tail, which starts at 12320. Even averaged over all 7680
  // tail samples, this one sample gives an RMS of about 0.0114, above 0.01, and a shorter block
  // gives more.
  speechThenQuiet[speechThenQuiet.size() - 7000] = 1.0f;  // one loud sample in the oldest block
  EXPECT_FALSE(hasQuietTail(speechThenQuiet, threshold));
  std::vector<float> atThreshold(7680, threshold);
  EXPECT_FALSE(hasQuietTail(atThreshold, threshold)) << "RMS must be below the threshold";
}

// The two mismatches are treated differently: misaligned confidences end the whole run with an
// error, while short durations only cost the tokens their durations, which all become 0.
TEST(WindowDecoding, ArrayLengthChecks) {
  const CodedRecording rec = CodedRecording::make(30, 3);
  {
    CodedWorkerBehaviour behaviour;
    behaviour.misalignConfidences = true;
    CodedHost host(CodedHost::midVersion(2), behaviour);
    Chunked run(rec.samples);
    // Caught by hand because EXPECT_THROW checks only the type, and the message matters here too.
    // FAIL covers the case where nothing is thrown.
    try {
      run.processor.process(host, Clock::now(), nullptr, std::nullopt);
      FAIL() << "misaligned arrays were accepted";
    } catch (const ASRError& e) {
      EXPECT_STREQ(e.what(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
  }
  {
    CodedWorkerBehaviour behaviour;
    behaviour.shortDurations = true;
    CodedHost host(CodedHost::midVersion(1), behaviour);
    Chunked run(rec.samples);
    ChunkProcessor::WindowDecodeInput input;
    input.samples.assign(rec.samples.begin(), rec.samples.begin() + 200000);
    const WindowDecoder decoder{host, nullptr, run.processor.logger(), 2, 240000, std::nullopt, true};
    const auto tokens = decoder.decode(input, host.primaryWorker());
    ASSERT_GT(tokens.size(), 2u);
    for (const TimedToken& t : tokens) EXPECT_EQ(t.duration, 0);
  }
}

TEST(WindowDecoding, AFailingWindowStopsTheRunWithItsError) {
  const CodedRecording& rec = fourMinutes();
  CodedWorkerBehaviour behaviour;
  behaviour.passDelay = std::chrono::microseconds(500);
  behaviour.onPass = [](const InferenceOptions& a) {
    // Only windows that start between frames 701 and 999, about 56 s to 80 s, fail, so the error
    // strikes in the middle of the run while other workers may be busy.
    if (a.globalFrameOffset > 700 && a.globalFrameOffset < 1000) throw std::runtime_error("decoder exploded");
  };
  CodedHost host(CodedHost::midVersion(4), behaviour);
  Chunked run(rec.samples);
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check
          // the type.
          run.processor.process(host, Clock::now(), nullptr, std::nullopt);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "decoder exploded");
          throw;
        }
      },
      std::runtime_error);
  // The host and the processor are locals of this test, so a task still running after process has
  // thrown would go on to use destroyed objects.
  EXPECT_EQ(host.stats.active.load(), 0) << "every window task has ended";
}

TEST(WindowDecoding, CancellationReachesTheRun) {
  const CodedRecording& rec = fourMinutes();
  CodedWorkerBehaviour behaviour;
  // Atomic because two workers can run the callback at the same time. Comparing the incremented
  // value with 3 makes exactly one pass raise the request.
  std::atomic<int> passes{0};
  behaviour.onPass = [&](const InferenceOptions&) {
    if (++passes == 3) platform::cancellation::request();
  };
  CodedHost host(CodedHost::midVersion(2), behaviour);
  Chunked run(rec.samples);
  EXPECT_THROW(run.processor.process(host, Clock::now(), nullptr, std::nullopt), platform::CancellationError);
  // The request is not tied to this run, so it has to be cleared before another test decodes
  // anything. EXPECT_THROW is not fatal, so this line is reached even when the check fails.
  platform::cancellation::reset();
  EXPECT_EQ(host.stats.active.load(), 0);
  // Passes already under way may still finish, so the limit is loose, yet it stays below the more
  // than ten windows planned for this recording.
  EXPECT_LT(host.stats.calls.load(), 10) << "no window is started after cancellation";
}

TEST(WindowDecoding, SingleWindowPlanIsOnlyMadeMonotonic) {
  CodedRecording rec;
  rec.appendSilence(3);
  rec.appendToken(5, 4);
  rec.appendSilence(40);  // a long pause: no probe may run for it with a single window
  rec.appendToken(6, 4);
  rec.appendSilence(20);
  CodedHost host(CodedHost::midVersion(4));
  Chunked run(rec.samples);
  const ASRResult result = run.processor.process(host, Clock::now(), nullptr, std::nullopt);
  EXPECT_EQ(coded::tokenIds(result), rec.ids());
  // A single call shows that the pause triggered no second pass.
  EXPECT_EQ(host.stats.calls.load(), 1);
}

TEST(WindowDecoding, EmptyDecodeOfSpeechIsRecoveredForMidVersions) {
  const CodedRecording rec = CodedRecording::make(12, 5);
  for (bool mid : {true, false}) {
    CodedWorkerBehaviour behaviour;
    // A mid version retries an empty result with the next length policy: 0 and 1 find nothing, 2
    // returns the tokens. Other versions accept the first empty result after one pass.
    behaviour.emptyPolicies = {0, 1};  // the normal pass and encoderFull find nothing
    ChunkRunSettings settings = CodedHost::midVersion(1);
    settings.model.isMidVersion = mid;
    CodedHost host(settings, behaviour);
    Chunked run(rec.samples);
    ChunkProcessor::WindowDecodeInput input;
    input.samples = rec.samples;
    input.isLastChunk = true;
    const WindowDecoder decoder{host, nullptr, run.processor.logger(), 2, 240000, std::nullopt, mid};
    const auto tokens = decoder.decode(input, host.primaryWorker());
    std::vector<int> policies;
    for (const auto& p : host.stats.passes) policies.push_back(p.lengthPolicy);
    if (mid) {
      EXPECT_EQ(policies, (std::vector<int>{0, 1, 2}));
      EXPECT_EQ(tokens.size(), rec.tokens.size());
    } else {
      EXPECT_EQ(policies, (std::vector<int>{0}));
      EXPECT_TRUE(tokens.empty());
    }
  }
}

TEST(WindowDecoding, ReuseCacheReplaysIdenticalWindows) {
  const CodedRecording rec = CodedRecording::make(60, 9);
  BatchWindowReuseContext context(32);
  std::vector<int> firstIds;
  int firstCalls = 0;
  for (int round = 0; round < 2; ++round) {
    // Each round gets a new host and processor and shares only the cache, so zero calls in the
    // second round can only mean that the windows were replayed.
    CodedHost host(CodedHost::midVersion(2));
    Chunked run(rec.samples, context.cache().get());
    const ASRResult result = run.processor.process(host, Clock::now(), nullptr, std::nullopt);
    if (round == 0) {
      firstIds = coded::tokenIds(result);
      firstCalls = host.stats.calls.load();
      EXPECT_GT(firstCalls, 0);
    } else {
      EXPECT_EQ(coded::tokenIds(result), firstIds);
      EXPECT_EQ(host.stats.calls.load(), 0) << "every window came from the cache";
    }
  }
  // This is a copy, so it still holds the figures of the two rounds after the custom run below.
  // Each first-round call was one miss, and the second round turned each into one hit.
  const auto stats = context.statistics();
  EXPECT_EQ(stats.hits, firstCalls);
  EXPECT_EQ(stats.misses, firstCalls);

  // Custom vocabulary terms change decoding: such workers never use the cache.
  CodedHost custom(CodedHost::midVersion(1), {}, true);
  Chunked run(rec.samples, context.cache().get());
  run.processor.process(custom, Clock::now(), nullptr, std::nullopt);
  // The audio is the same and already cached, so an unchanged hit count together with new calls
  // shows that the cache was bypassed.
  EXPECT_EQ(context.statistics().hits, stats.hits);
  EXPECT_GT(custom.stats.calls.load(), 0);
}

// The pool holds one worker fewer than requested: 4 gives 3. A request for 1 gives an existing but
// empty pool, which is not the same as no pool, the result for 0 workers or for settings without a
// model set.
TEST(WindowDecoding, WorkerPool) {
  ChunkRunSettings settings = CodedHost::midVersion(4);
  CodedHost host(settings);
  const AppLogger logger("ChunkProcessor");
  EXPECT_FALSE(makeWorkerPool(host, 0, logger));
  EXPECT_EQ(makeWorkerPool(host, 1, logger)->size(), 0u);
  EXPECT_EQ(makeWorkerPool(host, 4, logger)->size(), 3u);
  settings.model.hasModelSet = false;
  CodedHost withoutModels(settings);
  EXPECT_FALSE(makeWorkerPool(withoutModels, 4, logger));
}

}  // namespace
}  // namespace corva
