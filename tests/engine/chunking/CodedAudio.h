#pragma once
// Test doubles for the chunk processor: audio in which every token is a stretch of frames at a level
// that encodes its id, and workers that "recognise" it by reading those levels back, with the frame
// rules of the real decoder (start frame, valid frames, suppression before the emit-after frame, the
// last frame only emitted by a flush). The transcript of such audio is known exactly, wherever the
// windows and seams fall.
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/asr/parakeet/chunking/ChunkProcessor.h"
#include "engine/asr/parakeet/chunking/PieceText.h"

namespace corva::coded {

constexpr int kFrame = 1280;
constexpr int kWordIds = 60;   // ids 1..60: word-initial pieces "▁wN"
constexpr int kPieceIds = 60;  // ids 61..120: continuation pieces "pN"

inline float levelFor(int id) { return 0.05f + 0.002f * static_cast<float>(id); }
inline int idForLevel(float sample) {
  const float a = std::fabs(sample);
  if (a < 0.02f) return 0;
  return static_cast<int>(std::lround((a - 0.05f) / 0.002f));
}

inline TokenVocabulary codedVocabulary() {
  TokenVocabulary v;
  for (int i = 1; i <= kWordIds; ++i) v[i] = "\xE2\x96\x81w" + std::to_string(i);
  for (int i = 1; i <= kPieceIds; ++i) v[kWordIds + i] = "p" + std::to_string(i);
  return v;
}

struct CodedToken {
  int id = 0;
  int frame = 0;  // onset
  int frames = 0;
};

// A recording of words separated by pauses; tokens are frame-aligned.
struct CodedRecording {
  std::vector<float> samples;
  std::vector<CodedToken> tokens;

  void appendSilence(int frames) { samples.resize(samples.size() + static_cast<size_t>(frames) * kFrame, 0.0f); }
  void appendToken(int id, int frames) {
    tokens.push_back({id, static_cast<int>(samples.size() / kFrame), frames});
    const float level = levelFor(id);
    for (int i = 0; i < frames * kFrame; ++i) samples.push_back((i % 2 == 0) ? level : -level);
  }
  std::vector<int> ids() const {
    std::vector<int> out;
    for (const CodedToken& t : tokens) out.push_back(t.id);
    return out;
  }
  std::vector<int> onsets() const {
    std::vector<int> out;
    for (const CodedToken& t : tokens) out.push_back(t.frame);
    return out;
  }

  // Words of 1 to 3 tokens (3 to 5 frames each) with short pauses; `continuousSeconds` of the
  // recording have no pause at all (seams land inside words there), and every `longPauseEvery`
  // words a pause of several seconds follows.
  static CodedRecording make(double seconds, unsigned seed, double continuousFrom = -1, double continuousSeconds = 0,
                             int longPauseEvery = 40) {
    CodedRecording r;
    std::mt19937 rng(seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const size_t total = static_cast<size_t>(seconds * 16000);
    int words = 0;
    r.appendSilence(5);
    while (r.samples.size() + 40 * kFrame < total) {
      // Adjacent tokens never share an id: their frames would read as one token.
      auto next = [&](int lo, int hi) {
        int id = uniform(lo, hi);
        while (!r.tokens.empty() && id == r.tokens.back().id) id = uniform(lo, hi);
        return id;
      };
      // The two draws of a token are taken one statement at a time: as arguments of one call their
      // order would be left to the compiler, and the recording with it. Length before id.
      auto token = [&](int lo, int hi) {
        const int frames = uniform(3, 5);
        r.appendToken(next(lo, hi), frames);
      };
      const int pieces = uniform(1, 3);
      token(1, kWordIds);
      for (int p = 1; p < pieces; ++p) token(kWordIds + 1, kWordIds + kPieceIds);
      const double now = static_cast<double>(r.samples.size()) / 16000;
      const bool continuous = continuousFrom >= 0 && now >= continuousFrom && now < continuousFrom + continuousSeconds;
      ++words;
      if (continuous) continue;
      if (longPauseEvery > 0 && words % longPauseEvery == 0) {
        r.appendSilence(uniform(20, 150));
      } else {
        r.appendSilence(uniform(2, 8));
      }
    }
    r.samples.resize(total, 0.0f);
    return r;
  }
};

struct PassRecord {
  int64_t sampleCount = 0;
  InferenceOptions arguments;
  int lengthPolicy = 0;
};

// Shared by all workers of one pool.
struct WorkerStats {
  std::mutex mutex;
  std::vector<PassRecord> passes;
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  std::atomic<int> calls{0};
};

struct CodedWorkerBehaviour {
  std::chrono::microseconds passDelay{0};
  // Frames [first, last) are not heard by window passes that carry a flush flag (the plan's windows),
  // but are by probes: words lost at a seam that only a re-decode finds.
  std::optional<std::pair<int, int>> deafGlobalFrames;
  // Called at the start of each pass with its global frame offset; may throw.
  std::function<void(const InferenceOptions&)> onPass;
  // Policies that find nothing (0 is the normal pass).
  std::vector<int> emptyPolicies;
  bool misalignConfidences = false;
  bool shortDurations = false;
  float confidence = 0.95f;
  // When set, the confidence of every token of a pass.
  std::function<float(const InferenceOptions&)> confidenceFor;
};

class CodedWorker : public ChunkWorker {
 public:
  CodedWorker(WorkerStats& stats, const CodedWorkerBehaviour& behaviour, bool customTerms = false)
      : stats_(stats), behaviour_(behaviour), customTerms_(customTerms) {}

  InferenceResult runInference(const std::vector<float>& samples, const InferenceOptions& a,
                               int decoderLayers) override {
    (void)decoderLayers;
    const int lengthPolicy = a.lengthPolicy.rawValue();
    {
      std::lock_guard lock(stats_.mutex);
      stats_.passes.push_back({a.originalLength.value_or(static_cast<int>(samples.size())), a, lengthPolicy});
    }
    ++stats_.calls;
    const int now = ++stats_.active;
    int seen = stats_.maxActive.load();
    while (now > seen && !stats_.maxActive.compare_exchange_weak(seen, now)) {}
    struct Leave {
      std::atomic<int>& active;
      ~Leave() { --active; }
    } leave{stats_.active};
    if (behaviour_.onPass) behaviour_.onPass(a);
    if (behaviour_.passDelay.count() > 0) std::this_thread::sleep_for(behaviour_.passDelay);

    InferenceResult result;
    result.encoderSequenceLength = 188;
    TdtHypothesis& h = result.hypothesis;
    if (std::find(behaviour_.emptyPolicies.begin(), behaviour_.emptyPolicies.end(), lengthPolicy) !=
        behaviour_.emptyPolicies.end()) {
      return result;
    }
    const float confidence = behaviour_.confidenceFor ? behaviour_.confidenceFor(a) : behaviour_.confidence;
    const int valid = std::min(a.actualAudioFrames.value_or(188), 188);
    const int first = a.initialTimeIndexOverride.value_or(a.contextFrameAdjustment);
    const bool flush = a.flushPendingTokens.value_or(a.isLastChunk);
    const int heardSamples = static_cast<int>(std::min<int64_t>(a.originalLength.value_or(0), samples.size()));
    int previous = 0;
    for (int f = first; f < valid; ++f) {
      const size_t at = static_cast<size_t>(f) * kFrame;
      const int id = at < static_cast<size_t>(heardSamples) ? idForLevel(samples[at]) : 0;
      const bool onset = id != 0 && (f == first || id != previous);
      previous = id;
      if (!onset) continue;
      if (f == valid - 1 && !flush) continue;  // the advance reaches the window's end
      const int global = f + a.globalFrameOffset;
      if (behaviour_.deafGlobalFrames && a.flushPendingTokens && global >= behaviour_.deafGlobalFrames->first &&
          global < behaviour_.deafGlobalFrames->second) {
        continue;
      }
      if (a.emitTokensAfterGlobalFrame && global < *a.emitTokensAfterGlobalFrame) {
        h.suppressedTokens.push_back(id);
        h.suppressedTimestamps.push_back(global);
        continue;
      }
      h.ySequence.push_back(id);
      h.timestamps.push_back(global);
      h.tokenConfidences.push_back(confidence);
      h.tokenDurations.push_back(1);
    }
    if (behaviour_.misalignConfidences && !h.tokenConfidences.empty()) h.tokenConfidences.pop_back();
    if (behaviour_.shortDurations && !h.tokenDurations.empty()) h.tokenDurations.pop_back();
    return result;
  }

  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, const InferenceOptions& a,
                                                int decoderLayers) override {
    InferenceOptions normal = a;
    normal.lengthPolicy = InferenceLengthPolicy();
    return runInference(samples, normal, decoderLayers);
  }
  bool hasCustomVocabularyTerms() const override { return customTerms_; }
  const void* loadedEncoderIdentity() const override { return &identity_; }

 private:
  static inline const int identity_ = 0;
  WorkerStats& stats_;
  CodedWorkerBehaviour behaviour_;
  bool customTerms_;
};

class CodedHost : public ChunkHost {
 public:
  explicit CodedHost(ChunkRunSettings settings, CodedWorkerBehaviour behaviour = {}, bool customTerms = false)
      : settings_(std::move(settings)),
        behaviour_(std::move(behaviour)),
        vocabulary_(codedVocabulary()),
        primary_(stats, behaviour_, customTerms),
        customTerms_(customTerms) {}

  static ChunkRunSettings midVersion(int workers) {
    ChunkRunSettings s;
    s.parallelChunkConcurrency = workers;
    s.model = {true, true, false, false};
    s.melChunkContext = false;
    return s;
  }

  ChunkRunSettings runSettings() const override { return settings_; }
  const TokenVocabulary& vocabulary() const override { return vocabulary_; }
  ChunkWorker& primaryWorker() override { return primary_; }
  std::optional<std::vector<std::unique_ptr<ChunkWorker>>> makeAdditionalWorkers(int count) override {
    if (!settings_.model.hasModelSet) return std::nullopt;
    std::vector<std::unique_ptr<ChunkWorker>> workers;
    for (int i = 1; i < count; ++i) workers.push_back(std::make_unique<CodedWorker>(stats, behaviour_, customTerms_));
    return workers;
  }
  bool hasWindowHandler() const override { return recordWindows; }
  void reportWindow(const WindowProgress& progress) override { windows.push_back(progress); }
  std::string convertTokensToText(const std::vector<int>& ids) const override {
    std::string text;
    for (int id : ids) {
      auto it = vocabulary_.find(id);
      if (it == vocabulary_.end()) continue;
      std::string piece = it->second;
      if (piece.starts_with(chunktext::kBoundaryMark)) piece = " " + piece.substr(chunktext::kBoundaryMark.size());
      text += piece;
    }
    return text;
  }
  ASRResult makeResult(const std::vector<int>& ids, const std::vector<int>& timestamps,
                       const std::vector<float>& confidences, const std::vector<int>& durations, double duration,
                       double processingTime) const override {
    (void)durations;
    ASRResult r;
    r.text = convertTokensToText(ids);
    r.duration = duration;
    r.processingTime = processingTime;
    std::vector<TokenTiming> timings;
    for (size_t i = 0; i < ids.size(); ++i) {
      timings.push_back(
          {vocabulary_.at(ids[i]), ids[i], timestamps[i] * 0.08, timestamps[i] * 0.08 + 0.08, confidences[i]});
    }
    r.tokenTimings = timings;
    return r;
  }
  WorkerStats stats;
  bool recordWindows = false;
  std::vector<WindowProgress> windows;

 private:
  ChunkRunSettings settings_;
  CodedWorkerBehaviour behaviour_;
  TokenVocabulary vocabulary_;
  CodedWorker primary_;
  bool customTerms_;
};

// Where two sequences first differ, with a little context, for failure messages.
inline std::string firstDifference(const std::vector<int>& got, const std::vector<int>& want,
                                   const std::vector<int>& gotFrames = {}) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "equal";
  std::string text = "sizes " + std::to_string(got.size()) + " vs " + std::to_string(want.size()) +
                     ", first difference at " + std::to_string(i) + ": got";
  for (size_t k = i >= 3 ? i - 3 : 0; k < std::min(got.size(), i + 4); ++k) {
    text += " " + std::to_string(got[k]);
    if (k < gotFrames.size()) text += "@" + std::to_string(gotFrames[k]);
  }
  text += " | want";
  for (size_t k = i >= 3 ? i - 3 : 0; k < std::min(want.size(), i + 4); ++k) text += " " + std::to_string(want[k]);
  return text;
}

inline std::vector<int> tokenIds(const ASRResult& r) {
  std::vector<int> out;
  for (const TokenTiming& t : r.tokenTimings.value_or(std::vector<TokenTiming>{})) out.push_back(t.tokenId);
  return out;
}
inline std::vector<int> tokenFrames(const ASRResult& r) {
  std::vector<int> out;
  for (const TokenTiming& t : r.tokenTimings.value_or(std::vector<TokenTiming>{})) {
    out.push_back(static_cast<int>(std::lround(t.startTime / 0.08)));
  }
  return out;
}

}  // namespace corva::coded
