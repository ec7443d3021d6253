/*
 * Computes mel features for a recording without holding lock_, then takes lock_ for the whole
 * model pass in runPassLocked. That pass feeds each chunk to the model together with state_, lets
 * the updater fold the output into state_ for the next chunk, and gathers the predictions for the
 * timeline. initialize must have installed models before a pass can run. The accessors take the
 * same lock, so they wait until a running pass ends.
 */
#include "engine/diarizer/sortformer/SortformerDiarizer.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "engine/diarizer/sortformer/SortformerFeatureLoader.h"
#include "engine/shared/audio/AudioConverter.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/log/Console.h"
#include "platform/media/audio/AudioFileReader.h"

namespace corva {

namespace {
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

// The initialisers read the parameter config, not config_: members are built in declaration order,
// and state_ comes before config_.
SortformerDiarizer::SortformerDiarizer(SortformerConfig config, DiarizerTimelineConfig timelineConfig)
    : timeline_(std::make_shared<DiarizerTimeline>(timelineConfig)),
      state_(config),
      config_(config),
      logger_("SortformerDiarizerPipeline"),
      stateUpdater_(config),
      melSpectrogram_(SortformerFeatureLoader::makeMelSpectrogram(config)) {
  resetMelInputLocked();
}

void SortformerDiarizer::initialize(SortformerModels models) {
  // Models without an embedded config skip the comparison. config_ is not written after
  // construction, so it can be read before the lock is taken.
  if (auto embedded = models.embeddedConfig()) {
    const SortformerConfig& c = config_;
    const SortformerModels::EmbeddedConfig ours{c.chunkLen, c.chunkLeftContext, c.chunkRightContext, c.fifoLen,
                                                c.spkcacheLen};
    if (*embedded != ours) {
      auto text = [](const SortformerModels::EmbeddedConfig& e) {
        return "chunkLen=" + std::to_string(e.chunkLen) + ", leftCtx=" + std::to_string(e.chunkLeftContext) +
               ", rightCtx=" + std::to_string(e.chunkRightContext) + ", fifoLen=" + std::to_string(e.fifoLen) +
               ", spkcacheLen=" + std::to_string(e.spkcacheLen);
      };
      logger_.error(
          "Sortformer config mismatch \u2014 diarizer config does not match the loaded model. This produces incorrect "
          "and much slower diarization (issue #726). diarizer(" +
          text(ours) + ") vs model(" + text(*embedded) +
          "). Construct SortformerDiarizer with the SortformerConfig matching the model variant.");
    }
  }
  // Waits for a running pass, so models are not swapped between its chunks. state_ restarts too,
  // since its cached contents came from the previous models.
  std::lock_guard<std::mutex> g(lock_);
  models_.emplace(std::move(models));
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.info("Sortformer initialized with pre-loaded models");
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(const std::filesystem::path& audioFileURL,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  // The file is converted block by block straight into mel features, so a long recording never
  // sits in memory as samples.
  Features features;
  {
    const auto t0 = std::chrono::steady_clock::now();
    AudioConverter converter(static_cast<double>(config_.sampleRate()), AudioConverter::ResamplerQuality::balanced,
                             false);
    platform::media::AudioFileReader file(audioFileURL);
    const double sourceRate = file.processingFormat().sampleRate;
    // Scales the length to the target rate: 441000 frames at 44100 Hz become 160000 at 16000 Hz.
    // This only sizes the stream's reserve; totalSamples comes from what actually arrived.
    const int64_t expected =
        sourceRate > 0 ? static_cast<int64_t>(static_cast<double>(file.length()) * config_.sampleRate() / sourceRate)
                       : 0;
    AudioMelSpectrogram::Stream stream(melSpectrogram_, expected);
    converter.convertFile(file, [&stream](std::span<const float> run) { stream.push(run); });
    features.totalSamples = stream.samplesReceived();
    features.mel = stream.finish();
    features.seconds = secondsSince(t0);
  }
  // Taken only now, so other callers are not held up by file reading and conversion. The feature
  // code needs no lock because it only reads melSpectrogram_.
  std::lock_guard<std::mutex> g(lock_);
  return runPassLocked(std::move(features), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::processComplete(std::span<const float> samples,
                                                                      std::optional<double> sourceSampleRate,
                                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                                      bool finalizeOnCompletion,
                                                                      const ProgressCallback& progressCallback) {
  Features features;
  const auto t0 = std::chrono::steady_clock::now();
  // Without a source rate, the samples are taken to be at the configured rate already.
  if (sourceSampleRate && *sourceSampleRate != static_cast<double>(config_.sampleRate())) {
    AudioConverter converter(static_cast<double>(config_.sampleRate()), AudioConverter::ResamplerQuality::balanced,
                             false);
    const auto audio = converter.resample(samples, *sourceSampleRate);
    features.totalSamples = static_cast<int64_t>(audio.size());
    features.mel = melSpectrogram_.computeFlatTransposed(audio);
  } else {
    features.totalSamples = static_cast<int64_t>(samples.size());
    features.mel = melSpectrogram_.computeFlatTransposed(samples.data(), samples.size());
  }
  features.seconds = secondsSince(t0);
  std::lock_guard<std::mutex> g(lock_);
  return runPassLocked(std::move(features), keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback);
}

// The caller must hold lock_. It is not recursive, so nothing in here may call the public methods
// that lock it.
std::shared_ptr<DiarizerTimeline> SortformerDiarizer::runPassLocked(Features features, std::optional<bool> keeping,
                                                                    bool finalizeOnCompletion,
                                                                    const ProgressCallback& progressCallback) {
  // Checked under the lock because cleanup may drop the models while features are being computed.
  // It comes before the resets, so a refused pass leaves the previous timeline and speaker state
  // as they were.
  if (!models_) throw SortformerError::notInitialized();
  timings_ = PassTimings{};
  timings_.features = features.seconds;

  // Must be read before resetBuffersLocked clears the counters. Without an explicit choice,
  // speakers are kept only if no chunk has run since the last reset: after a pass of three chunks
  // the index is 3, so the next pass starts with a new state_.
  const bool keep = keeping ? *keeping : (realSamplesReceived_ == 0 && diarizerChunkIndex_ == 0);
  if (!keep) state_ = SortformerStreamingState(config_);
  resetBuffersLocked(keep);

  const int64_t totalSamples = features.totalSamples;
  std::optional<SortformerFeatureLoader> loader;
  loader.emplace(config_, std::move(features.mel.mel), features.mel.melLength, features.mel.numFrames);

  const int64_t dims = config_.preEncoderDims();
  const int sub = config_.subsamplingFactor();
  const int64_t samplesPerChunk = static_cast<int64_t>(config_.chunkLen) * sub * config_.melStride();
  std::vector<float> confirmed;
  confirmed.reserve(static_cast<size_t>(loader->numChunks) * static_cast<size_t>(config_.chunkLen) *
                    static_cast<size_t>(config_.numSpeakers()));
  // Confirmed values pile up over the pass, while each chunk replaces the tentative ones, so only
  // the last chunk's tentative values reach the timeline.
  std::vector<float> tentative;
  int chunksThisPass = 0;

  while (auto chunk = loader->next()) {
    // Checked once per chunk, so cancelling waits for the current inference to end. The timeline
    // has already been reset by then and is not rebuilt after the throw.
    platform::cancellation::throwIfCancelled();

    auto t1 = std::chrono::steady_clock::now();
    auto output = models_->runMainModel(chunk->chunkFeatures, chunk->chunkLength, state_.spkcache,
                                        state_.spkcacheLength, state_.fifo, state_.fifoLength, config_);
    timings_.inference += secondsSince(t1);

    auto t2 = std::chrono::steady_clock::now();
    // Keeps the first chunkLength embedding frames of dims values each. A negative length counts
    // as 0, and the vector's size caps the span so it cannot run past the end.
    const int64_t keepValues = std::min<int64_t>(static_cast<int64_t>(std::max(0, output.chunkLength)) * dims,
                                                 static_cast<int64_t>(output.chunkEmbeddings.size()));
    // Converts mel frames to model frames, rounding the left side to nearest and the right side
    // up. With a factor of 8, a left offset of 3 gives 0 and 4 gives 1, while a right offset of 1
    // already gives 1.
    const int leftContext = (chunk->leftOffset + sub / 2) / sub;
    const int rightContext = (chunk->rightOffset + sub - 1) / sub;
    auto update = stateUpdater_.streamingUpdate(
        state_, std::span<const float>(output.chunkEmbeddings.data(), static_cast<size_t>(keepValues)),
        output.predictions, leftContext, rightContext);
    confirmed.insert(confirmed.end(), update.confirmed.begin(), update.confirmed.end());
    tentative = std::move(update.tentative);
    timings_.stateUpdate += secondsSince(t2);

    diarizerChunkIndex_ += 1;
    chunksThisPass += 1;
    // Runs with lock_ held, so the callback must not call this object's locking methods. The min
    // covers a short last chunk: with 7680 samples per chunk and 20000 in total, it reports 7680,
    // 15360 and 20000.
    if (progressCallback) {
      progressCallback(std::min(static_cast<int64_t>(diarizerChunkIndex_) * samplesPerChunk, totalSamples),
                       totalSamples, chunksThisPass);
    }
  }
  // Frees the mel features before the timeline is built, so the two do not add up in memory.
  loader.reset();

  // Counted before the vectors are moved away below. Each frame holds one value per speaker, so
  // 4000 values for 4 speakers make 1000 frames, tentative ones included.
  const int64_t totalProbs = static_cast<int64_t>(confirmed.size() + tentative.size());
  numFramesProcessed_ = static_cast<int>(totalProbs / config_.numSpeakers());
  if (config_.debugMode) {
    const std::string line = "[DEBUG] Phase 2 complete: diarizerChunks=" + std::to_string(diarizerChunkIndex_) +
                             ", totalProbs=" + std::to_string(totalProbs) +
                             ", totalFrames=" + std::to_string(numFramesProcessed_) + "\n";
    platform::log::writeAll(STDOUT_FILENO, line);
  }

  auto t3 = std::chrono::steady_clock::now();
  // Callers receive the diarizer's own timeline, not a copy: a later pass, reset or cleanup
  // changes it in place.
  timeline_->rebuild(std::move(confirmed), std::move(tentative), keep, finalizeOnCompletion);
  timings_.timeline = secondsSince(t3);
  return timeline_;
}

void SortformerDiarizer::resetMelInputLocked() {
  featureBuffer_.clear();
  startFeat_ = 0;
  lastAudioSample_ = 0;
  melFramesEmitted_ = 0;
  melInputExhausted_ = false;
  warnedDroppedAudio_ = false;
  realSamplesReceived_ = 0;
  audioBuffer_.assign(static_cast<size_t>(melSpectrogram_.settings().nFFT / 2), 0.0f);
}

// Needs lock_ held by the caller. It leaves state_ alone, so callers that want to forget speakers
// must replace or clear state_ themselves.
void SortformerDiarizer::resetBuffersLocked(bool keepingSpeakers) {
  resetMelInputLocked();
  diarizerChunkIndex_ = 0;
  numFramesProcessed_ = 0;
  finalized_ = false;
  timeline_->reset(keepingSpeakers);
  featureBuffer_.reserve(static_cast<size_t>(
      (config_.chunkMelFrames() + config_.chunkLen * config_.subsamplingFactor()) * config_.melFeatures()));
}

// Keeps the models, so another pass can follow without initialize.
void SortformerDiarizer::reset() {
  std::lock_guard<std::mutex> g(lock_);
  state_ = SortformerStreamingState(config_);
  resetBuffersLocked(false);
  logger_.debug("Sortformer state reset");
}

// Drops the models as well, so a later pass throws until initialize is called again.
void SortformerDiarizer::cleanup() {
  std::lock_guard<std::mutex> g(lock_);
  models_.reset();
  state_.cleanup();
  resetBuffersLocked(false);
  logger_.info("Sortformer resources cleaned up");
}

std::shared_ptr<DiarizerTimeline> SortformerDiarizer::timeline() const {
  std::lock_guard<std::mutex> g(lock_);
  return timeline_;
}
bool SortformerDiarizer::isAvailable() const {
  std::lock_guard<std::mutex> g(lock_);
  return models_.has_value();
}
// Returns a copy made under the lock, which later passes do not change.
SortformerStreamingState SortformerDiarizer::state() const {
  std::lock_guard<std::mutex> g(lock_);
  return state_;
}
int SortformerDiarizer::numFramesProcessed() const {
  std::lock_guard<std::mutex> g(lock_);
  return numFramesProcessed_;
}
SortformerConfig SortformerDiarizer::config() const {
  std::lock_guard<std::mutex> g(lock_);
  return config_;
}
int SortformerDiarizer::targetSampleRate() const {
  std::lock_guard<std::mutex> g(lock_);
  return config_.sampleRate();
}
double SortformerDiarizer::modelFrameHz() const {
  std::lock_guard<std::mutex> g(lock_);
  return 1.0 / static_cast<double>(config_.frameDurationSeconds());
}
int SortformerDiarizer::numSpeakers() const {
  std::lock_guard<std::mutex> g(lock_);
  return config_.numSpeakers();
}
// A pass clears the timings at its start and fills them as it goes, so after an aborted pass they
// cover only the steps that ran.
SortformerDiarizer::PassTimings SortformerDiarizer::lastPassTimings() const {
  std::lock_guard<std::mutex> g(lock_);
  return timings_;
}

}  // namespace corva
