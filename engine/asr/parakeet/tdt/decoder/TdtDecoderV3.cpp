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
  if (!std::isfinite(p)) return 0.0f;
  return std::clamp(p, 0.0f, 1.0f);
}

bool isBlocklisted(int id) {
  const auto& list = englishBlocklistIds();
  return std::find(list.begin(), list.end(), id) != list.end();
}

// A label, its probability and the frames to advance, after D1-D6.
struct Step {
  int label = 0;
  float probability = 0;
  int duration = 0;
  int skip = 0;
};

}  // namespace

TdtHypothesis TdtDecoderV3::decodeWithTimings(const MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, platform::ml::Model& decoderModel,
                                              platform::ml::Model& jointModel, TdtDecoderState& state,
                                              const Options& options) const {
  const TdtConfig& tdt = config_.tdtConfig;
  const int blank = tdt.blankId;
  auto emptyHypothesis = [&] {
    TdtHypothesis h;
    h.decState = state;
    return h;
  };
  if (encoderSequenceLength < 2) return emptyHypothesis();

  const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);
  const TokenVocabulary* vocabulary = options.vocabulary;
  const bool hasTerms = options.vocabularyTerms && !options.vocabularyTerms->empty();
  std::optional<VocabularyBias> bias;
  if (hasTerms && vocabulary) {
    bias.emplace(*options.vocabularyTerms, *vocabulary, blank);
    if (!bias->isActive()) bias.reset();
  }
  const bool needsTopK = options.language.has_value() || (hasTerms && vocabulary);

  int t;
  if (options.initialTimeIndexOverride) {
    t = *options.initialTimeIndexOverride;
  } else {
    t = options.contextFrameAdjustment;
    if (state.timeJump) {
      t = (*state.timeJump == 0 && options.contextFrameAdjustment == 0)
              ? ASRConstants::standardOverlapFrames
              : std::max(0, options.contextFrameAdjustment + *state.timeJump);
    }
  }
  // Frames past the view's usable count cannot be read, so they bound the search as well.
  const int T = std::min({actualAudioFrames, encoderSequenceLength, frames.count});
  const int last = T - 1;
  if (t >= T) return emptyHypothesis();

  if (state.hiddenState.empty() || state.cellState.empty()) {
    const auto* h = decoderModel.description().input("h_in");
    const int layers = (h && h->shape.size() == 3 && h->shape[0] > 0) ? static_cast<int>(h->shape[0]) : 2;
    TdtDecoderState fresh = TdtDecoderState::create(layers);
    state.hiddenState = fresh.hiddenState;
    state.cellState = fresh.cellState;
  }

  // Inputs and outputs of every step, prepared once and overwritten.
  ReusableJointInputProvider jointInputs(
      ANEMemoryUtils::createAlignedArray({1, config_.encoderHiddenSize, 1}, DataType::float32, true),
      ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, DataType::float32, true));
  JointOutputBackings jointOutputs = JointOutputBackings::make(jointModel);
  PredictorStepBuffers predictor = PredictorStepBuffers::make(decoderModel, state);
  MultiArray decoderStep = jointInputs.decoderStep();

  static const std::unordered_set<int> defaultPunctuation = ASRConstants::defaultPunctuationTokenIds();
  const std::unordered_set<int>& punctuation =
      options.punctuationTokenIds ? *options.punctuationTokenIds : defaultPunctuation;

  TdtHypothesis hyp;
  std::optional<MultiArray> cached = state.predictorOutput;
  bool decoderStepCurrent = false;

  if (!state.lastToken && !state.predictorOutput) {
    std::memset(state.hiddenState.data(), 0, state.hiddenState.byteLength());
    std::memset(state.cellState.data(), 0, state.cellState.byteLength());
    cached = modelInference_.runPredictor(blank, decoderModel, state, predictor);
  }

  int emitted = 0, symbolsAtFrame = 0, lastEmissionFrame = -1;
  int fed = state.lastToken.value_or(blank);

  auto feed = [&](int token) {
    cached = modelInference_.runPredictor(token, decoderModel, state, predictor);
    decoderStepCurrent = false;
  };
  auto prepareDecoderStep = [&] {
    if (!cached) feed(fed);
    if (!decoderStepCurrent) {
      TdtModelInference::normalizeDecoderProjection(*cached, &decoderStep);
      decoderStepCurrent = true;
    }
  };

  // D1-D6 on one joint answer.
  auto decide = [&](const TdtJointDecision& d, bool filters) {
    Step s;
    s.label = d.tokenId;
    s.probability = clampProbability(d.probability);
    bool rescued = false;
    if (filters && options.language && vocabulary && d.topKIds && d.topKLogits && s.label != blank) {
      auto it = vocabulary->find(s.label);
      const Language language = *options.language;
      if (it != vocabulary->end() && !TokenLanguageFilter::matches(it->second, language)) {
        if (auto c = TokenLanguageFilter::filterTopK(
                *d.topKIds, *d.topKLogits, *vocabulary,
                [language](std::string_view piece) { return TokenLanguageFilter::matches(piece, language); })) {
          s.label = c->tokenId;
          s.probability = clampProbability(c->probability);
        }
      }
    }
    if (filters && options.language == Language::french && vocabulary && d.topKIds && d.topKLogits &&
        isBlocklisted(s.label)) {
      const auto& ids = *d.topKIds;
      const auto& logits = *d.topKLogits;
      const size_t k = std::min(ids.size(), logits.size());
      std::optional<size_t> best;
      for (size_t j = 0; j < k; ++j) {
        if (ids[j] == blank || isBlocklisted(ids[j])) continue;
        auto it = vocabulary->find(ids[j]);
        if (it == vocabulary->end()) continue;
        const std::string bare = ASRConstants::withoutBoundaryMarks(it->second);
        if (!bare.empty() && !isLatinScript(bare)) continue;
        if (!best || logits[j] > logits[*best]) best = j;
      }
      if (best) {
        s.label = ids[*best];
        s.probability = TokenLanguageFilter::softmaxProbability(logits, logits.size(), *best);
      }
    }
    if (bias && (filters || s.label != blank)) {
      const auto outcome = bias->apply(s.label, d.topKIds, d.topKLogits);
      if (outcome.label != s.label) {
        s.label = outcome.label;
        if (outcome.probability) s.probability = clampProbability(*outcome.probability);
      }
      rescued = outcome.rescued;
    }
    s.duration = TdtDurationMapping::mapDurationBin(d.durationBin, tdt.durationBins);
    s.skip = (rescued && s.duration > 0) ? 1 : s.duration;
    return s;
  };
  auto joint = [&](int frame) {
    return modelInference_.runJointPrepared(frames, frame, jointModel, jointInputs, jointOutputs,
                                            needsTopK && jointOutputs.hasTopK);
  };
  auto record = [&](int token, int globalFrame, float probability, int duration) {
    if (!options.emitTokensAfterGlobalFrame || globalFrame >= *options.emitTokensAfterGlobalFrame) {
      hyp.ySequence.push_back(token);
      hyp.timestamps.push_back(globalFrame);
      hyp.tokenConfidences.push_back(probability);
      hyp.tokenDurations.push_back(duration);
      hyp.score += probability;
    } else {
      hyp.suppressedTokens.push_back(token);
      hyp.suppressedTimestamps.push_back(globalFrame);
    }
    hyp.lastToken = token;
    state.lastToken = token;
    fed = token;
  };

  // Where the last token found was read and how many frames its duration consumed. The flush
  // probes the final frames again and again, also going back a frame; the same token read there
  // again, before the end of what it consumed, is the same word read twice.
  int lastReadFrame = -1, lastReadSpan = 0;
  auto consumedByLastToken = [&](int label, int frame) {
    return state.lastToken == label && lastReadFrame >= 0 && frame < lastReadFrame + lastReadSpan;
  };

  int H = t;
  while (t < T) {
    platform::cancellation::throwIfCancelled();
    prepareDecoderStep();
    Step s = decide(joint(std::min(t, last)), true);
    if (s.label != blank && s.skip == 0) s.skip = (t == lastEmissionFrame && symbolsAtFrame > 0) ? 1 : 0;
    if (s.label == blank) s.skip = std::max(s.skip, 1);
    int h = t + s.skip;
    while (s.label == blank && h < T) {
      platform::cancellation::throwIfCancelled();
      t = h;
      s = decide(joint(h), true);
      if (s.label == blank) s.skip = std::max(s.skip, 1);
      h = t + s.skip;
    }
    if (h < T && s.label != blank) {
      if (++emitted > tdt.maxTokensPerChunk) {
        H = h;
        break;
      }
      record(s.label, t + options.globalFrameOffset, s.probability, s.skip);
      lastReadFrame = t;
      lastReadSpan = std::max(s.skip, 1);
      feed(s.label);
      if (t == lastEmissionFrame) {
        if (++symbolsAtFrame >= tdt.maxSymbolsPerStep) {
          h = std::min(last, h + 1);
          symbolsAtFrame = 0;
          lastEmissionFrame = -1;
        }
      } else if (tdt.maxSymbolsPerStep < 2) {
        h = std::min(last, h + 1);
        symbolsAtFrame = 0;
        lastEmissionFrame = -1;
      } else {
        symbolsAtFrame = 1;
        lastEmissionFrame = t;
      }
    }
    t = h;
    H = h;
  }

  const bool flush = options.flushPendingTokens.value_or(options.isLastChunk) && tdt.maxSymbolsPerStep > 0;
  if (flush) {
    int f = H, blanks = 0;
    const int C = frames.count;
    for (int i = 0; i < tdt.maxSymbolsPerStep; ++i) {
      if (blanks >= tdt.consecutiveBlankLimit) break;
      platform::cancellation::throwIfCancelled();
      prepareDecoderStep();
      const int probes[3] = {std::min(f, C - 1), std::min(last, C - 1), std::min(std::max(T - 2, 0), C - 1)};
      const int probe = probes[i % 3];
      const Step s = decide(joint(probe), false);
      if (s.label != blank && !consumedByLastToken(s.label, probe)) {
        bool accept = options.isLastChunk || punctuation.count(s.label) != 0;
        if (!accept && vocabulary) {
          auto it = vocabulary->find(s.label);
          if (it != vocabulary->end()) {
            const std::string& piece = it->second;
            accept = !piece.starts_with(ASRConstants::sentencePieceWordBoundary) && !piece.starts_with(' ');
          }
        }
        if (!accept) break;
        // Never later than the frame the token was read from.
        record(s.label, std::min({f, last, probe}) + options.globalFrameOffset, s.probability, s.duration);
        lastReadFrame = probe;
        lastReadSpan = std::max(s.duration, 1);
        feed(s.label);
        blanks = 0;
      } else {
        ++blanks;
      }
      f = std::min(T, f + std::max(s.duration, 1));
    }
  }

  const bool endsOnPunctuation = state.lastToken && punctuation.count(*state.lastToken) != 0;
  if (flush || endsOnPunctuation || !cached) {
    state.predictorOutput.reset();
  } else {
    state.predictorOutput = cached->clone();
  }
  if (flush || options.isLastChunk) {
    state.timeJump.reset();
  } else {
    state.timeJump = H - T;
  }
  hyp.decState = state;
  return hyp;
}

}  // namespace corva
