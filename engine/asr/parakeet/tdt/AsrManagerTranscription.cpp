// Routing of files, buffers and samples to the single-window pass or the chunk processor.
#include <chrono>
#include <cmath>

#include "engine/asr/parakeet/chunking/BatchWindowReuseCache.h"
#include "engine/asr/parakeet/tdt/AsrManager.h"
#include "engine/shared/audio/AudioSampleSource.h"
#include "engine/shared/audio/AudioSourceFactory.h"
#include "platform/media/audio/AudioFileReader.h"

namespace corva {

namespace {

using Clock = std::chrono::steady_clock;

// Takes a file, a buffer or samples to a finished transcript. Each public entry point claims the
// progress session through withClaimedSession, then either streams from disk through
// processDiskBacked or resamples into memory and goes on to transcribeWithState. Audio longer than
// one model window goes to transcribeChunked, while shorter audio is padded and decoded once with
// the caller's decoder state. Availability and minimum length are checked before any decoding, and
// failures reach the caller as exceptions after the session has been told.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

template <class F>
ASRResult AsrManager::withClaimedSession(F&& run) {
  // When the claim fails the work still runs, with a null emitter, and the session is neither
  // finished nor failed here, because this call does not own it.
  const bool claimed = progressEmitter_.claim();
  ProgressEmitter* emitter = claimed ? &progressEmitter_ : nullptr;
  try {
    ASRResult result = run(emitter);
    if (claimed) progressEmitter_.finishSession();
    return result;
  } catch (...) {
    if (claimed) progressEmitter_.failSession(std::current_exception());
    // Rethrown after the session is failed, so the caller sees the original exception.
    throw;
  }
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  return withClaimedSession([&](ProgressEmitter* emitter) {
    if (config_.streamingEnabled) {
      const platform::media::AudioFileReader file(url);
      const double fileRate = file.processingFormat().sampleRate;
      // Estimates the sample count after resampling without decoding the file: 320000 frames at
      // 32000 Hz with a configured rate of 16000 give 160000. A file rate of zero gives 0, which
      // normally leaves the file to the in-memory path.
      const double estimate =
          fileRate > 0
              ? std::ceil(static_cast<double>(config_.sampleRate) / fileRate * static_cast<double>(file.length()))
              : 0.0;
      if (estimate > static_cast<double>(config_.streamingThreshold)) return processDiskBacked(url, language, emitter);
    }
    const std::vector<float> samples = audioConverter_->resampleAudioFile(url);
    return transcribeWithState(samples, decoderState, language, nullptr, emitter);
  });
}

// The decoder state is accepted but unused, since this path always goes through the chunk
// processor, whose windows start from fresh states.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language) {
  return withClaimedSession([&](ProgressEmitter* emitter) { return processDiskBacked(url, language, emitter); });
}

ASRResult AsrManager::transcribe(const platform::media::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
  return withClaimedSession([&](ProgressEmitter* emitter) {
    const std::vector<float> samples = audioConverter_->resampleBuffer(buffer);
    return transcribeWithState(samples, decoderState, language, nullptr, emitter);
  });
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, BatchWindowReuseContext* reuse) {
  return withClaimedSession([&](ProgressEmitter* emitter) {
    return transcribeWithState(samples, decoderState, language, reuse ? reuse->cache().get() : nullptr, emitter);
  });
}

ASRResult AsrManager::processDiskBacked(const std::filesystem::path& url, std::optional<Language> language,
                                        ProgressEmitter* emitter) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // Started before the source is made, so the conversion to disk counts towards the processing
  // time. The in-memory path starts its clock after resampling.
  const auto start = Clock::now();
  const AudioSourceFactory factory;
  DiskBackedSourceResult made = factory.makeDiskBackedSource(url, config_.sampleRate, config_.resamplerQuality);
  // The temporary file goes on every way out, result or failure.
  struct Cleanup {
    // Holds a reference into made, so it must be declared after it: locals are destroyed in
    // reverse order, and the cleanup then runs while the source still exists.
    const DiskBackedAudioSampleSource& source;
    ~Cleanup() { source.cleanup(); }
  } cleanup{made.source};
  if (made.source.sampleCount() < ASRConstants::minimumRequiredSamples(config_.sampleRate)) {
    throw ASRError::invalidAudioData();
  }
  return transcribeChunked(made.source, made.source.sampleCount(), nullptr, start, emitter, language);
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language, BatchWindowReuseCache* reuse,
                                          ProgressEmitter* emitter) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto n = static_cast<int64_t>(samples.size());
  if (n < ASRConstants::minimumRequiredSamples(config_.sampleRate)) throw ASRError::invalidAudioData();
  const auto start = Clock::now();
  // Audio of exactly maxModelSamples still fits a single window; one sample more takes the chunked
  // path, where decoderState is not used.
  if (n > ASRConstants::maxModelSamples) {
    const ArrayAudioSampleSource source(samples);
    return transcribeChunked(source, n, reuse, start, emitter, language);
  }
  ASRResult result = decodeSingleWindow(samples, decoderState, language);
  result.processingTime = secondsSince(start);
  return result;
}

ASRResult AsrManager::decodeSingleWindow(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                         std::optional<Language> language) {
  const auto n = static_cast<int64_t>(samples.size());
  const int64_t frame = ASRConstants::samplesPerEncoderFrame;
  // Rounds up to whole encoder frames: with a frame of F samples, 2F + 1 samples become 3F, and 2F
  // stay 2F.
  const int64_t aligned = (n + frame - 1) / frame * frame;
  // The rounded length is declared only if it still fits the window; otherwise the true length
  // stands.
  const int64_t declared = (n < aligned && aligned <= ASRConstants::maxModelSamples) ? aligned : n;
  std::vector<float> window(samples);
  // The window is always filled to its full size with silence, and the declared length tells the
  // pass how much of it counts as audio.
  window.resize(ASRConstants::maxModelSamples, 0.0f);

  InferenceOptions options;
  options.originalLength = static_cast<int>(declared);
  options.isLastChunk = true;
  options.language = language;
  const InferenceResult pass =
      windowInference().runRecoveringEmptyDecode(window, static_cast<int>(declared), decoderState, options);
  const TdtHypothesis& h = pass.hypothesis;

  // Filtering comes before text, timings and confidence, so the token count passed below matches
  // the kept confidences.
  const TokenArrays kept = droppingUnknownTokens(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
  ASRResult result;
  result.text = convertTokensToText(kept.tokenIds);
  result.tokenTimings = createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.tokenDurations);
  const bool isEmpty = trimSpacesAndTabs(result.text).find_first_not_of("\n\r\v\f") == std::string::npos;
  result.confidence = calculateConfidence(static_cast<int>(kept.tokenIds.size()), isEmpty, kept.confidences);
  // Uses the true sample count, not the padded or rounded one: 24000 samples at 16000 Hz are 1.5
  // seconds.
  result.duration = static_cast<double>(n) / static_cast<double>(config_.sampleRate);
  return result;
}

}  // namespace corva
