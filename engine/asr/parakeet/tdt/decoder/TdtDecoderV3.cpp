#include "engine/asr/parakeet/tdt/decoder/TdtDecoderV3.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/asr/parakeet/tdt/decoder/EncoderFrameView.h"
#include "engine/asr/parakeet/tdt/decoder/TdtDurationMapping.h"
#include "engine/asr/parakeet/tdt/decoder/VocabularyBias.h"
#include "engine/shared/ml/ANEMemoryUtils.h"
#include "platform/concurrency/Cancellation.h"

namespace corva {

using platform::ml::DataType;
using platform::ml::MultiArray;

const std::vector<int>& englishBlocklistIds() {
  static const std::vector<int> ids = {506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974,
                                       5831, 1647, 3109, 924,  4020, 4250, 1714, 4908, 4223, 6167, 2783,
                                       4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491, 3592, 2681, 1960,
                                       547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
  return ids;
}

ASRConfig TdtDecoderV2::adaptConfigForV2(const ASRConfig& config) {
  if (config.tdtConfig.blankId == 1024) return config;
  TdtConfig tdt = config.tdtConfig;
  tdt.blankId = 1024;
  return config.with(tdt, config.encoderHiddenSize);
}

namespace {

float clampProbability(float p) {
  // std::clamp would let NaN through, and a single NaN would spoil the summed score.
  if (!std::isfinite(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

bool isBlocklisted(int id) {
  const auto& list = englishBlocklistIds();
  return std::find(list.begin(), list.end(), id) != list.end();
}

// What the search does with one joint answer: a label, its probability and the frames to advance.
struct Step {
  int label = 0;
  float probability = 0;
  // The main search advances by skip, the flush by duration; they differ when the bias rescues a
  // label.
  int duration = 0;
  int skip = 0;
};

// Turns a joint answer into a step: the probability clamped to [0, 1] (0 when not finite); with a
// language and the top-K outputs, a label whose piece is not of that language's script replaced by
// the best top-K candidate that is; for French, one of the English pieces replaced by the best other
// Latin-script candidate; the custom-vocabulary bias; the duration bin mapped to frames. The skip is
// the duration, but 1 after a bias rescue of a blank that has a duration.
class TokenDecision {
 public:
  TokenDecision(const TdtConfig& tdt, const TdtDecoderV3::Options& options, const std::optional<VocabularyBias>& bias)
      : tdt_(tdt), options_(options), bias_(bias) {}

  // `filters` is false for the flush, which takes the bias but neither script rule.
  Step decide(const TdtJointDecision& d, bool filters) const {
    Step s;
    s.label = d.tokenId;
    s.probability = clampProbability(d.probability);
    if (filters) keepToLanguageScript(d, s);
    if (filters) avoidEnglishPiecesInFrench(d, s);
    bool rescued = false;
    if (bias_ && (filters || s.label != tdt_.blankId)) rescued = applyBias(d, s);
    s.duration = TdtDurationMapping::mapDurationBin(d.durationBin, tdt_.durationBins);
    s.skip = (rescued && s.duration > 0) ? 1 : s.duration;
    return s;
  }

 private:
  bool hasTopK(const TdtJointDecision& d) const { return options_.vocabulary && d.topKIds && d.topKLogits; }

  void keepToLanguageScript(const TdtJointDecision& d, Step& s) const {
    if (!options_.language || !hasTopK(d) || s.label == tdt_.blankId) return;
    const TokenVocabulary& vocabulary = *options_.vocabulary;
    auto it = vocabulary.find(s.label);
    const Language language = *options_.language;
    if (it == vocabulary.end() || TokenLanguageFilter::matches(it->second, language)) return;
    if (auto c = TokenLanguageFilter::filterTopK(
            *d.topKIds, *d.topKLogits, vocabulary,
            [language](std::string_view piece) { return TokenLanguageFilter::matches(piece, language); })) {
      s.label = c->tokenId;
      s.probability = clampProbability(c->probability);
    }
  }

  void avoidEnglishPiecesInFrench(const TdtJointDecision& d, Step& s) const {
    if (options_.language != Language::french || !hasTopK(d) || !isBlocklisted(s.label)) return;
    const TokenVocabulary& vocabulary = *options_.vocabulary;
    const auto& ids = *d.topKIds;
    const auto& logits = *d.topKLogits;
    const size_t k = std::min(ids.size(), logits.size());
    std::optional<size_t> best;
    for (size_t j = 0; j < k; ++j) {
      if (ids[j] == tdt_.blankId || isBlocklisted(ids[j])) continue;
      auto it = vocabulary.find(ids[j]);
      if (it == vocabulary.end()) continue;
      const std::string bare = ASRConstants::withoutBoundaryMarks(it->second);
      if (!bare.empty() && !isLatinScript(bare)) continue;
      if (!best || logits[j] > logits[*best]) best = j;
    }
    if (best) {
      s.label = ids[*best];
      s.probability = TokenLanguageFilter::softmaxProbability(logits, logits.size(), *best);
    }
  }

  // Returns whether the bias rescued a blank.
  bool applyBias(const TdtJointDecision& d, Step& s) const {
    const auto outcome = bias_->apply(s.label, d.topKIds, d.topKLogits);
    if (outcome.label != s.label) {
      s.label = outcome.label;
      if (outcome.probability) s.probability = clampProbability(*outcome.probability);
    }
    return outcome.rescued;
  }

  const TdtConfig& tdt_;
  const TdtDecoderV3::Options& options_;
  const std::optional<VocabularyBias>& bias_;
};

// The greedy search of one decode call over frames [t, T) of one window, on model inputs and
// outputs prepared once and overwritten at every step. The steps: searchFrames (blanks advance,
// tokens are recorded and fed to the prediction network), flushPendingTokens (the last frames
// probed again for a word the window ends inside), finish (what the next window carries over).
class GreedySearch {
 public:
  GreedySearch(const ASRConfig& config, const TdtModelInference& modelInference, const EncoderFrameView& frames,
               int frameLimit, platform::ml::Model& decoderModel, platform::ml::Model& jointModel,
               TdtDecoderState& state, const TdtDecoderV3::Options& options)
      : tdt_(config.tdtConfig),
        blank_(config.tdtConfig.blankId),
        modelInference_(modelInference),
        frames_(frames),
        T_(frameLimit),
        last_(frameLimit - 1),
        decoderModel_(decoderModel),
        jointModel_(jointModel),
        state_(state),
        options_(options),
        bias_(makeBias(options, blank_)),
        decision_(tdt_, options, bias_),
        jointInputs_(
            ANEMemoryUtils::createAlignedArray({1, config.encoderHiddenSize, 1}, DataType::float32, true),
            ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, DataType::float32, true)),
        jointOutputs_(JointOutputBackings::make(jointModel)),
        predictor_(PredictorStepBuffers::make(decoderModel, state)),
        decoderStep_(jointInputs_.decoderStep()),
        punctuation_(options.punctuationTokenIds ? *options.punctuationTokenIds : defaultPunctuation()),
        needsTopK_(options.language.has_value() || (hasTerms(options) && options.vocabulary)),
        cached_(state.predictorOutput),
        fed_(state.lastToken.value_or(blank_)) {
    if (!state_.lastToken && !state_.predictorOutput) {
      std::memset(state_.hiddenState.data(), 0, state_.hiddenState.byteLength());
      std::memset(state_.cellState.data(), 0, state_.cellState.byteLength());
      cached_ = modelInference_.runPredictor(blank_, decoderModel_, state_, predictor_);
    }
  }

  // Each joint step: a blank advances at least one frame, and blanks are skipped over while frames
  // remain; a token with no advance stays on its frame, one more symbol there at most
  // maxSymbolsPerStep times; past maxTokensPerChunk tokens the search stops.
  void searchFrames(int t) {
    searchEnd_ = t;
    while (t < T_) {
      platform::cancellation::throwIfCancelled();
      prepareDecoderStep();
      Step s = decision_.decide(joint(std::min(t, last_)), true);
      if (s.label != blank_ && s.skip == 0) s.skip = (t == lastEmissionFrame_ && symbolsAtFrame_ > 0) ? 1 : 0;
      if (s.label == blank_) s.skip = std::max(s.skip, 1);
      int h = t + s.skip;
      while (s.label == blank_ && h < T_) {
        platform::cancellation::throwIfCancelled();
        t = h;
        s = decision_.decide(joint(h), true);
        if (s.label == blank_) s.skip = std::max(s.skip, 1);
        h = t + s.skip;
      }
      if (h < T_ && s.label != blank_) {
        if (++emitted_ > tdt_.maxTokensPerChunk) {
          searchEnd_ = h;
          return;
        }
        record(s.label, t + options_.globalFrameOffset, s.probability, s.skip);
        noteRead(t, s.skip);
        feed(s.label);
        h = limitSymbolsAtFrame(t, h);
      }
      t = h;
      searchEnd_ = h;
    }
  }

  // Probes from where the search ended, the last frame and the one before it, in turn, until
  // maxSymbolsPerStep probes or consecutiveBlankLimit blanks in a row. A token is taken when this is
  // the last window, when it is punctuation or when it continues a word; a token the last one
  // already consumed there is the same word read twice. A taken token is never timed later than
  // the frame it was read from.
  void flushPendingTokens() {
    int f = searchEnd_, blanks = 0;
    const int C = frames_.count;
    for (int i = 0; i < tdt_.maxSymbolsPerStep; ++i) {
      if (blanks >= tdt_.consecutiveBlankLimit) break;
      platform::cancellation::throwIfCancelled();
      prepareDecoderStep();
      const int probes[3] = {std::min(f, C - 1), std::min(last_, C - 1), std::min(std::max(T_ - 2, 0), C - 1)};
      const int probe = probes[i % 3];
      const Step s = decision_.decide(joint(probe), false);
      if (s.label != blank_ && !consumedByLastToken(s.label, probe)) {
        if (!acceptsAtFlush(s.label)) break;
        record(s.label, std::min({f, last_, probe}) + options_.globalFrameOffset, s.probability, s.duration);
        noteRead(probe, s.duration);
        feed(s.label);
        blanks = 0;
      } else {
        ++blanks;
      }
      f = std::min(T_, f + std::max(s.duration, 1));
    }
  }

  // The prediction output is kept for the next window unless the stream was flushed or ended on
  // punctuation; the frames run past this window's end become the next window's time jump.
  TdtHypothesis finish(bool flushed) {
    const bool endsOnPunctuation = state_.lastToken && punctuation_.count(*state_.lastToken) != 0;
    if (flushed || endsOnPunctuation || !cached_) {
      state_.predictorOutput.reset();
    } else {
      state_.predictorOutput = cached_->clone();
    }
    if (flushed || options_.isLastChunk) {
      state_.timeJump.reset();
    } else {
      state_.timeJump = searchEnd_ - T_;
    }
    hypothesis_.decState = state_;
    return std::move(hypothesis_);
  }

 private:
  static bool hasTerms(const TdtDecoderV3::Options& options) {
    return options.vocabularyTerms && !options.vocabularyTerms->empty();
  }
  static std::optional<VocabularyBias> makeBias(const TdtDecoderV3::Options& options, int blank) {
    std::optional<VocabularyBias> bias;
    if (hasTerms(options) && options.vocabulary) {
      bias.emplace(*options.vocabularyTerms, *options.vocabulary, blank);
      if (!bias->isActive()) bias.reset();
    }
    return bias;
  }
  static const std::unordered_set<int>& defaultPunctuation() {
    static const std::unordered_set<int> ids = ASRConstants::defaultPunctuationTokenIds();
    return ids;
  }

  void feed(int token) {
    cached_ = modelInference_.runPredictor(token, decoderModel_, state_, predictor_);
    decoderStepCurrent_ = false;
  }
  void prepareDecoderStep() {
    if (!cached_) feed(fed_);
    if (!decoderStepCurrent_) {
      TdtModelInference::normalizeDecoderProjection(*cached_, &decoderStep_);
      decoderStepCurrent_ = true;
    }
  }
  TdtJointDecision joint(int frame) {
    return modelInference_.runJointPrepared(frames_, frame, jointModel_, jointInputs_, jointOutputs_,
                                            needsTopK_ && jointOutputs_.hasTopK);
  }

  // Tokens before emitTokensAfterGlobalFrame only prime the prediction network.
  void record(int token, int globalFrame, float probability, int duration) {
    if (!options_.emitTokensAfterGlobalFrame || globalFrame >= *options_.emitTokensAfterGlobalFrame) {
      hypothesis_.ySequence.push_back(token);
      hypothesis_.timestamps.push_back(globalFrame);
      hypothesis_.tokenConfidences.push_back(probability);
      hypothesis_.tokenDurations.push_back(duration);
      hypothesis_.score += probability;
    } else {
      hypothesis_.suppressedTokens.push_back(token);
      hypothesis_.suppressedTimestamps.push_back(globalFrame);
    }
    hypothesis_.lastToken = token;
    state_.lastToken = token;
    fed_ = token;
  }

  // Where the last token found was read and how many frames its duration consumed. The flush
  // probes the final frames again and again, also going back a frame; the same token read there
  // again, before the end of what it consumed, is the same word read twice.
  void noteRead(int frame, int advance) {
    lastReadFrame_ = frame;
    lastReadSpan_ = std::max(advance, 1);
  }
  bool consumedByLastToken(int label, int frame) const {
    return state_.lastToken == label && lastReadFrame_ >= 0 && frame < lastReadFrame_ + lastReadSpan_;
  }

  // After a token at frame t whose advance reaches h: the next frame once t has had its
  // maxSymbolsPerStep symbols (or at once when only one is allowed a frame).
  int limitSymbolsAtFrame(int t, int h) {
    if (t == lastEmissionFrame_) {
      if (++symbolsAtFrame_ >= tdt_.maxSymbolsPerStep) {
        h = std::min(last_, h + 1);
        symbolsAtFrame_ = 0;
        lastEmissionFrame_ = -1;
      }
    } else if (tdt_.maxSymbolsPerStep < 2) {
      h = std::min(last_, h + 1);
      symbolsAtFrame_ = 0;
      lastEmissionFrame_ = -1;
    } else {
      symbolsAtFrame_ = 1;
      lastEmissionFrame_ = t;
    }
    return h;
  }

  bool acceptsAtFlush(int label) const {
    if (options_.isLastChunk || punctuation_.count(label) != 0) return true;
    if (!options_.vocabulary) return false;
    auto it = options_.vocabulary->find(label);
    if (it == options_.vocabulary->end()) return false;
    const std::string& piece = it->second;
    return !piece.starts_with(ASRConstants::sentencePieceWordBoundary) && !piece.starts_with(' ');
  }

  const TdtConfig& tdt_;
  const int blank_;
  const TdtModelInference& modelInference_;
  const EncoderFrameView& frames_;
  const int T_;     // frames the search may read
  const int last_;  // T_ - 1
  platform::ml::Model& decoderModel_;
  platform::ml::Model& jointModel_;
  TdtDecoderState& state_;
  const TdtDecoderV3::Options& options_;
  const std::optional<VocabularyBias> bias_;
  const TokenDecision decision_;
  ReusableJointInputProvider jointInputs_;
  JointOutputBackings jointOutputs_;
  PredictorStepBuffers predictor_;
  MultiArray decoderStep_;
  const std::unordered_set<int>& punctuation_;
  const bool needsTopK_;

  TdtHypothesis hypothesis_;
  std::optional<MultiArray> cached_;  // the prediction output for fed_
  bool decoderStepCurrent_ = false;
  int fed_;
  int searchEnd_ = 0;
  int emitted_ = 0, symbolsAtFrame_ = 0, lastEmissionFrame_ = -1;
  int lastReadFrame_ = -1, lastReadSpan_ = 0;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
  TdtHypothesis h;
  h.decState = state;
  return h;
}

// A state without arrays gets zeroed ones, as many layers as the prediction network declares.
void ensureStateArrays(TdtDecoderState& state, const platform::ml::Model& decoderModel) {
  if (!state.hiddenState.empty() && !state.cellState.empty()) return;
  const auto* h = decoderModel.description().input("h_in");
  const int layers = (h && h->shape.size() == 3 && h->shape[0] > 0) ? static_cast<int>(h->shape[0]) : 2;
  TdtDecoderState fresh = TdtDecoderState::create(layers);
  state.hiddenState = fresh.hiddenState;
  state.cellState = fresh.cellState;
}

}  // namespace

int TdtDecoderV3::initialTimeIndex(const Options& options, const TdtDecoderState& state) {
  if (options.initialTimeIndexOverride) return *options.initialTimeIndexOverride;
  if (!state.timeJump) return options.contextFrameAdjustment;
  return (*state.timeJump == 0 && options.contextFrameAdjustment == 0)
             ? ASRConstants::standardOverlapFrames
             : std::max(0, options.contextFrameAdjustment + *state.timeJump);
}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, platform::ml::Model& decoderModel,
                                              platform::ml::Model& jointModel, TdtDecoderState& state,
                                              const Options& options) const {
  if (encoderSequenceLength < 2) return emptyHypothesis(state);
  const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
  const int t = initialTimeIndex(options, state);
  // Frames past the view's usable count cannot be read, so they bound the search as well.
  const int T = std::min({actualAudioFrames, encoderSequenceLength, frames.count});
  if (t >= T) return emptyHypothesis(state);
  ensureStateArrays(state, decoderModel);

  GreedySearch search(config_, modelInference_, frames, T, decoderModel, jointModel, state, options);
  search.searchFrames(t);
  const bool flush =
      options.flushPendingTokens.value_or(options.isLastChunk) && config_.tdtConfig.maxSymbolsPerStep > 0;
  if (flush) search.flushPendingTokens();
  return search.finish(flush);
}

}  // namespace corva
