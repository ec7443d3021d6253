/*
 * Turns a window plan into token lists, decoding on a pool of workers. The calling thread reads
 * each window's samples and starts a task on a free worker; the task runs the shared decode
 * procedure, and the calling thread collects the finished tokens into the slot of that window's
 * index. Only the calling thread touches the result slots and the list of free workers, so neither
 * needs a lock. A worker is handed to a new task only after its previous one has been collected.
 * The merged tokens later go back to the host as parallel arrays.
 */
#include "engine/asr/parakeet/chunking/WindowDecoding.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/TaskGroup.h"
#include "engine/asr/parakeet/tdt/window/EmptyDecodeRecovery.h"
#include "platform/concurrency/Cancellation.h"

namespace corva::chunking {

namespace {
constexpr int64_t kFrame = samplesPerFrame;
}  // namespace

// The leading context is not counted, and a partial frame at the end counts as a whole one: two
// frames plus one sample after the context give 3. Samples no longer than the context give 0.
int WindowDecodeInput::actualAudioFrames() const {
  const int64_t frames = static_cast<int64_t>(samples.size()) - contextSamples;
  return static_cast<int>(frames <= 0 ? 0 : (frames + kFrame - 1) / kFrame);
}

std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeWorkerPool(ChunkHost& host, int count,
                                                                        const AppLogger& logger) {
  // The count includes the host's own worker, so 1 is valid and yields an empty list, while 0
  // yields no value at all.
  if (count < 1) return std::nullopt;
  std::vector<std::unique_ptr<ChunkWorker>> extra;
  if (count > 1) {
    auto made = host.makeAdditionalWorkers(count);
    if (!made) return std::nullopt;
    extra = std::move(*made);
  }
  logger.debug("ChunkProcessor using worker pool of size " + std::to_string(extra.size() + 1));
  return extra;
}

// Steps back from the end one frame at a time and stops at the first loud one. Audio shorter than
// six frames is never called quiet.
bool hasQuietTail(const std::vector<float>& samples, float rmsThreshold) {
  constexpr size_t block = kFrame;
  if (samples.size() < 6 * block) return false;
  for (size_t b = 0; b < 6; ++b) {
    const size_t to = samples.size() - b * block;
    float sum = 0;
    for (size_t i = to - block; i < to; ++i) sum += samples[i] * samples[i];
    // The comparison is strict and negated: an RMS equal to the threshold counts as loud, and so
    // does NaN, which fails every comparison. With a threshold of 0.01, a frame of samples at plus
    // or minus 0.02 has an RMS of 0.02 and ends the search.
    if (!(std::sqrt(sum / static_cast<float>(block)) < rmsThreshold)) return false;
  }
  return true;
}

TokenList WindowDecoder::decode(const WindowDecodeInput& input, ChunkWorker& worker) const {
  BatchWindowReuseCache::Value arrays;
  std::optional<BatchWindowReuseCache::Key> key;
  bool decoded = false;
  // Nothing in the key describes custom vocabulary terms, so a worker that has them bypasses the
  // cache. A null identity does the same, since results of different models could not be told
  // apart.
  if (reuse && !worker.hasCustomVocabularyTerms() && worker.loadedEncoderIdentity()) {
    key.emplace();
    key->model = worker.loadedEncoderIdentity();
    // The key takes the samples before padding; the padded length follows from maxModelSamples,
    // which is a key field of its own.
    key->pcm = BatchWindowReuseCache::Key::pcmBytes(input.samples.data(), input.samples.size());
    key->contextSamples = input.contextSamples;
    key->chunkStart = input.chunkStart;
    key->isLastChunk = input.isLastChunk;
    key->flushPendingTokens = input.flushPendingTokens;
    key->maxModelSamples = maxModelSamples;
    if (language) key->language = std::string(rawValue(*language));
    key->emitTokensAfterFrame = input.emitTokensAfterGlobalFrame;
    key->initialTimeIndex = input.initialTimeIndexOverride;
    if (auto hit = reuse->value(*key)) {
      arrays = std::move(*hit);
      decoded = true;
    }
  }
  if (!decoded) {
    // Short windows are filled with zeros up to the model's length, and originalLength below
    // carries the real sample count. A longer window is passed on uncut.
    std::vector<float> padded = input.samples;
    if (static_cast<int64_t>(padded.size()) < maxModelSamples)
      padded.resize(static_cast<size_t>(maxModelSamples), 0.0f);
    const int64_t count = static_cast<int64_t>(input.samples.size());
    const bool canRecover = isMidVersion && shouldRecoverEmptyDecode(padded, count);

    InferenceOptions arguments;
    arguments.originalLength = static_cast<int>(count);
    arguments.actualAudioFrames = input.actualAudioFrames();
    arguments.contextFrameAdjustment = static_cast<int>(input.contextSamples / kFrame);
    arguments.isLastChunk = input.isLastChunk;
    arguments.flushPendingTokens = input.flushPendingTokens;
    arguments.globalFrameOffset = static_cast<int>(input.chunkStart / kFrame);
    arguments.language = language;
    arguments.emitTokensAfterGlobalFrame = input.emitTokensAfterGlobalFrame;
    arguments.initialTimeIndexOverride = input.initialTimeIndexOverride;

    InferenceResult pass = worker.runInference(padded, arguments, decoderLayers);
    // Suppressed tokens show that the pass did decode something, so only a pass without either
    // kind is retried.
    if (canRecover && pass.hypothesis.ySequence.empty() && pass.hypothesis.suppressedTokens.empty()) {
      for (const InferenceLengthPolicy policy : emptyDecodeRecoveryPolicies()) {
        // Each retry costs a full pass, so a task whose group has been stopped leaves here first.
        // Outside a task group this check does nothing.
        chunktasks::throwIfStopped();
        InferenceOptions retryArguments = arguments;
        retryArguments.lengthPolicy = policy;
        InferenceResult retry = worker.runInference(padded, retryArguments, decoderLayers);
        // The first credible retry wins and ends the loop. If none is credible, the empty first
        // pass stands and the window gives no tokens.
        if (recoveryIsCredible(retry.hypothesis)) {
          logger.info(recoveredEmptyDecodeMessage(count, policy, retry.hypothesis.ySequence.size()));
          pass = std::move(retry);
          break;
        }
      }
    }
    if (!pass.hypothesis.ySequence.empty() && pass.encoderSequenceLength != 0) {
      arrays.tokens = std::move(pass.hypothesis.ySequence);
      arrays.timestamps = std::move(pass.hypothesis.timestamps);
      arrays.confidences = std::move(pass.hypothesis.tokenConfidences);
      arrays.durations = std::move(pass.hypothesis.tokenDurations);
    }
    // Empty arrays are handed to the cache as well, so a window without tokens need not go through
    // the pass and its retries again.
    if (key) reuse->store(arrays, *key);
  }

  // The loop below indexes all three arrays by token position, so unequal lengths would read out
  // of bounds. Arrays taken from the cache are checked too.
  if (arrays.tokens.size() != arrays.timestamps.size() || arrays.tokens.size() != arrays.confidences.size()) {
    throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
  }
  // Durations are optional: if their count differs from the token count, none is used and each
  // token gets 0.
  const bool durationsAligned = arrays.durations.size() == arrays.tokens.size();
  TokenList tokens(arrays.tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    tokens[i] = {arrays.tokens[i], arrays.timestamps[i], arrays.confidences[i],
                 durationsAligned ? arrays.durations[i] : 0};
  }
  return tokens;
}

// Needs at least one worker, and every window's index must be its position in the plan, because
// results are stored and windows looked up by it.
std::vector<std::optional<TokenList>> decodeWindows(const ChunkAudio& audio, const WindowDecoder& decoder,
                                                    const std::vector<PlannedWindow>& windows,
                                                    std::vector<ChunkWorker*>& workers,
                                                    std::optional<float> speechThreshold,
                                                    const ProgressHandler& progressHandler) {
  std::vector<std::optional<TokenList>> results(windows.size());
  std::deque<int> freeWorkers;
  for (int i = 0; i < static_cast<int>(workers.size()); ++i) freeWorkers.push_back(i);
  ChunkHost& host = decoder.host;
  const bool reportsWindows = host.hasWindowHandler();

  // Declared after the results and the free list, so it is destroyed first: if anything throws,
  // its destructor waits for the running tasks, which still use the caller's decoder and workers.
  chunktasks::TaskGroup<TaskResult> group;
  auto handle = [&](TaskResult finished) {
    const size_t index = static_cast<size_t>(finished.index);
    freeWorkers.push_back(finished.workerIndex);
    if (reportsWindows) {
      std::vector<int> ids;
      ids.reserve(finished.tokens.size());
      // The ids are copied out before the tokens are moved into their slot.
      for (const TimedToken& t : finished.tokens) ids.push_back(t.token);
      const WindowFrames frames = windowFrames(windows[index]);
      WindowProgress progress;
      progress.index = finished.index;
      progress.windowCount = static_cast<int>(windows.size());
      progress.startSeconds = frames.decodeStart * ASRConstants::secondsPerEncoderFrame;
      progress.endSeconds = frames.end * ASRConstants::secondsPerEncoderFrame;
      progress.text = host.convertTokensToText(ids);
      results[index] = std::move(finished.tokens);
      host.reportWindow(progress);
    } else {
      results[index] = std::move(finished.tokens);
    }
  };

  for (const PlannedWindow& window : windows) {
    platform::cancellation::throwIfCancelled();
    // Warm-up and context overlap rather than add up, so the read reaches back by the longer of
    // the two.
    const int64_t readStart = window.start - std::max(window.warmupSamples, window.contextSamples);
    std::vector<float> samples = audio.readSamples(readStart, window.audioEnd - readStart);
    // With two workers, windows 0 and 1 start at once; window 2 waits for whichever finishes first
    // and takes over its worker.
    if (freeWorkers.empty() && group.running() > 0) handle(group.next());
    int workerIndex = 0;
    if (!freeWorkers.empty()) {
      workerIndex = freeWorkers.front();
      freeWorkers.pop_front();
    }
    ChunkWorker* worker = workers[static_cast<size_t>(workerIndex)];
    group.start([&decoder, window, samples = std::move(samples), worker, workerIndex, speechThreshold]() mutable {
      WindowDecodeInput input;
      // With warm-up, the chunk starts where the samples do. Take a window at frame 100 with 10
      // frames of warm-up and 1 of context: the chunk starts at frame 90 and emission is limited
      // by frame 100. Without warm-up, the chunk starts at frame 100 and the context frame is
      // passed on separately.
      input.chunkStart = window.warmupSamples >= 1
                             ? window.start - std::max(window.warmupSamples, window.contextSamples)
                             : window.start;
      input.isLastChunk = window.isLastChunk;
      // This must run before the samples are moved into the input, or the tail test would see an
      // empty vector.
      input.flushPendingTokens = window.isLastChunk || (speechThreshold && hasQuietTail(samples, *speechThreshold));
      input.contextSamples = window.contextSamples;
      if (window.warmupSamples >= 1) {
        // Tokens of the warm-up prefix only prime the decoder; they are not emitted.
        input.emitTokensAfterGlobalFrame = static_cast<int>(window.start / kFrame);
        input.initialTimeIndexOverride = 0;
      }
      TaskResult result{window.index, {}, workerIndex};
      // A window without audio never reaches the model, but it still returns a result, so its
      // worker is freed and its slot filled.
      if (samples.empty()) return result;
      platform::cancellation::throwIfCancelled();
      chunktasks::throwIfStopped();
      input.samples = std::move(samples);
      result.tokens = decoder.decode(input, *worker);
      return result;
    });
    if (progressHandler && !window.isLastChunk) {
      // A chunk ending at sample 240,000 of 960,000 reports 0.25. An end past the audio is clamped
      // to 1, and empty audio reports 0.
      const double fraction = audio.totalSamples() > 0
                                  ? static_cast<double>(window.chunkEnd) / static_cast<double>(audio.totalSamples())
                                  : 0;
      progressHandler(std::min(std::max(fraction, 0.0), 1.0));
    }
  }
  // Collects the tasks still running after the last start. A task's failure is rethrown by next()
  // and leaves this function through the group's destructor.
  while (group.running() > 0) {
    platform::cancellation::throwIfCancelled();
    handle(group.next());
  }
  return results;
}

// Splits the tokens into parallel arrays in which one position always means the same token. The
// duration comes from the sample count, not the last token: 480,000 samples at 16,000 Hz are 30
// seconds, and a rate of 0 gives 0.
ASRResult makeResult(const TokenList& tokens, ChunkHost& host, int64_t totalSamples, double processingTime) {
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  ids.reserve(tokens.size());
  for (const TimedToken& t : tokens) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  const int sampleRate = host.runSettings().sampleRate;
  const double duration = sampleRate > 0 ? static_cast<double>(totalSamples) / sampleRate : 0;
  return host.makeResult(ids, timestamps, confidences, durations, duration, processingTime);
}

}  // namespace corva::chunking
