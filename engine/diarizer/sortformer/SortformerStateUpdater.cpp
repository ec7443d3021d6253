/*
 * Advances the streaming state by one chunk. New core frames enter the FIFO, the oldest FIFO
 * frames spill into the speaker cache when the FIFO is too long, and a cache that outgrows its
 * limit is compressed back to exactly spkcacheLen rows, favouring rows where one speaker is
 * clearly active. Embeddings and predictions move in parallel, so a row index must mean the same
 * frame in both. Scoring and selection work in member buffers that are overwritten by each
 * compression, so one updater cannot serve two calls at once.
 */
#include "engine/diarizer/sortformer/SortformerStateUpdater.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace corva {
namespace {

constexpr float kLn2 = 0.6931472f;

std::string shortage(const char* what, int64_t needed, size_t available) {
  return std::string(what) + std::to_string(needed) + " > " + std::to_string(available);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config)
    : logger_("SortformerStateUpdater"), config_(config) {}

// Expects preds to hold S values per row, ordered as cache rows, FIFO rows, then chunk frames with
// their context. C and F are read before anything changes, because they describe the state the
// model saw and all offsets into preds depend on them.
StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) {
  const int64_t S = config_.numSpeakers();
  const int64_t D = config_.preEncoderDims();
  const int64_t L = config_.fifoLen;
  const int64_t K = config_.spkcacheLen;
  const int64_t U = config_.spkcacheUpdatePeriod;
  const int64_t C = state.spkcacheLength;
  const int64_t F = state.fifoLength;
  const int64_t left = std::max(0, leftContext);
  const int64_t right = std::max(0, rightContext);

  // 1. The FIFO frames carry the model's latest view of them.
  if (F > 0) {
    // With C = 188, F = 40 and S = 4, the FIFO's values run from 752 up to 912. They replace the
    // stored ones, since the model has now seen these frames with newer context.
    const int64_t needed = (C + F) * S;
    if (static_cast<int64_t>(preds.size()) < needed) {
      throw SortformerError::insufficientPredsLength(
          shortage("Not enough predictions for FIFO in streaming update: ", needed, preds.size()));
    }
    state.fifoPreds.emplace(preds.begin() + C * S, preds.begin() + needed);
  }

  // 2. Chunk core.
  const int64_t frames = static_cast<int64_t>(chunk.size()) / D;
  // Context frames are in the chunk but are not stored: 14 frames with left 1 and right 7 leave a
  // core of 6. A negative core means the chunk cannot even hold its context.
  const int64_t core = frames - left - right;
  const int64_t coreEnd = (left + std::max<int64_t>(core, 0)) * D;
  if (core < 0 || static_cast<int64_t>(chunk.size()) < coreEnd) {
    const int64_t needed = core < 0 ? (left + right) * D : coreEnd;
    throw SortformerError::insufficientChunkLength(
        shortage("Not enough chunk embeddings for streaming update: ", needed, chunk.size()));
  }

  // 3. Chunk predictions.
  const int64_t B = C + F + left;
  const int64_t confirmedEnd = (B + core) * S;
  const int64_t tentativeEnd = (B + core + right) * S;
  // The size is checked before any embedding is stored. The inner test just picks the message that
  // tells which part is short.
  if (static_cast<int64_t>(preds.size()) < tentativeEnd) {
    if (static_cast<int64_t>(preds.size()) < confirmedEnd) {
      throw SortformerError::insufficientPredsLength(
          shortage("Not enough predictions for chunk in streaming update: ", confirmedEnd, preds.size()));
    }
    throw SortformerError::insufficientPredsLength(
        shortage("Not enough predictions for tentative predictions in streaming update: ", tentativeEnd, preds.size()));
  }
  StreamingUpdateResult result;
  result.numSpeakers = static_cast<int>(S);
  result.confirmed.assign(preds.begin() + B * S, preds.begin() + confirmedEnd);
  // Tentative values cover the right context. They are returned to the caller but never enter the
  // state.
  result.tentative.assign(preds.begin() + confirmedEnd, preds.begin() + tentativeEnd);

  // 4. Core into the FIFO.
  state.fifo.insert(state.fifo.end(), chunk.begin() + left * D, chunk.begin() + coreEnd);
  state.fifoLength += static_cast<int>(core);
  // Predictions may be absent when the FIFO was empty on entry; the confirmed rows then start the
  // list.
  if (state.fifoPreds) {
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
  } else {
    state.fifoPreds = result.confirmed;
  }

  // 5.
  if (state.fifoLength <= L) return result;

  // 6. Overflow: at least the excess, normally a whole update period.
  const int64_t fifoLength = state.fifoLength;
  // With L = 40, U = 30 and 46 frames held, the excess is 6 but P is 30, leaving 16. Popping a
  // whole period means the cache changes less often. The last bound stops P from exceeding what
  // the FIFO holds.
  const int64_t P = std::min(std::max(fifoLength - L, U), fifoLength);
  std::vector<float>& fifoPreds = *state.fifoPreds;
  const int64_t poppedPredCount = std::min<int64_t>(P * S, static_cast<int64_t>(fifoPreds.size()));

  // 7. Silence profile.
  updateSilenceProfile(state, state.fifo.data(), fifoPreds.data(), static_cast<int>(poppedPredCount / S));

  // 9 (before 8, so the popped rows are still in place): into the speaker cache.
  state.spkcache.insert(state.spkcache.end(), state.fifo.begin(), state.fifo.begin() + P * D);
  state.spkcacheLength += static_cast<int>(P);
  // Cache predictions are kept only from the first compression onwards. Until then the popped ones
  // can be dropped while the cache still fits, as the next call's preds will cover those rows
  // again.
  const bool hadCachePreds = state.spkcachePreds.has_value();
  if (hadCachePreds) {
    state.spkcachePreds->insert(state.spkcachePreds->end(), fifoPreds.begin(), fifoPreds.begin() + poppedPredCount);
  }
  std::vector<float> popped;
  // This call is about to compress, so the popped predictions are saved before the erase below
  // removes them.
  if (!hadCachePreds && state.spkcacheLength > K) {
    popped.assign(fifoPreds.begin(), fifoPreds.begin() + poppedPredCount);
  }

  // 8. Remove the popped rows from the FIFO.
  state.fifo.erase(state.fifo.begin(), state.fifo.begin() + P * D);
  fifoPreds.erase(fifoPreds.begin(), fifoPreds.begin() + poppedPredCount);
  state.fifoLength -= static_cast<int>(P);

  // 10.
  if (state.spkcacheLength <= K) return result;

  // 11. The cache predictions start from the model's view of the rows it was given.
  if (!hadCachePreds) {
    std::vector<float> cachePreds;
    cachePreds.reserve(static_cast<size_t>((C + P) * S));
    // preds covers just the C rows the model was given; the P rows appended in this call take
    // their predictions from the FIFO. Together they match the cache row for row.
    if (C >= 1) cachePreds.assign(preds.begin(), preds.begin() + C * S);
    cachePreds.insert(cachePreds.end(), popped.begin(), popped.end());
    state.spkcachePreds = std::move(cachePreds);
  }
  compressSpkcache(state);
  return result;
}

// Keeps a running mean of the embeddings of silent frames, without storing the frames. The mean
// and silenceFrameCount must persist together in the state, because the count is the weight of the
// old mean.
void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, const float* embeddings,
                                                  const float* preds, int frames) const {
  const int S = config_.numSpeakers();
  const size_t D = static_cast<size_t>(config_.preEncoderDims());
  if (state.meanSilenceEmbedding.size() != D) state.meanSilenceEmbedding.assign(D, 0.0f);
  float* mean = state.meanSilenceEmbedding.data();
  for (int i = 0; i < frames; ++i) {
    float sum = 0;
    for (int s = 0; s < S; ++s) sum += preds[static_cast<size_t>(i) * static_cast<size_t>(S) + static_cast<size_t>(s)];
    // A frame is silent when its speaker probabilities add up to less than the threshold. Written
    // as a negation so that a NaN sum is skipped as well.
    if (!(sum < config_.silenceThreshold)) continue;
    const float n = static_cast<float>(state.silenceFrameCount);
    const float* e = embeddings + static_cast<size_t>(i) * D;
    // With n = 3, a mean of 2 and a new value of 6, this gives (2 * 3 + 6) / 4 = 3.
    for (size_t d = 0; d < D; ++d) mean[d] = (mean[d] * n + e[d]) / (n + 1.0f);
    state.silenceFrameCount += 1;
  }
}

void SortformerStateUpdater::computeScores(const float* preds, int rows, int stride, float* out) const {
  const int S = config_.numSpeakers();
  const float tau = config_.predScoreThreshold;
  for (int f = 0; f < rows; ++f) {
    const float* p = preds + static_cast<size_t>(f) * static_cast<size_t>(S);
    float bSum = 0;
    float b[16];
    float a[16];
    for (int s = 0; s < S && s < 16; ++s) {
      // Both logarithms are bounded through tau, so a probability of exactly 0 or 1 does not
      // produce an infinity.
      a[s] = std::log(std::max(p[s], tau));
      b[s] = std::log(1.0f - std::min(std::max(p[s], 0.0f), 1.0f - tau));
      bSum += b[s];
    }
    for (int s = 0; s < S && s < 16; ++s) {
      out[static_cast<size_t>(s) * static_cast<size_t>(stride) + static_cast<size_t>(f)] = a[s] - b[s] + kLn2 + bSum;
    }
  }
}

// Leaves its result in top_, which the next call overwrites. k must be at least 1, because the
// last entry is read as soon as the list is full. Fewer than k entries remain when too few values
// qualify.
void SortformerStateUpdater::keepBest(const float* values, int count, int k, bool finiteOnly) {
  // A small descending array of the best (value, index); ties keep the earlier index.
  top_.clear();
  for (int i = 0; i < count; ++i) {
    const float v = values[i];
    if (finiteOnly && !std::isfinite(v)) continue;
    if (static_cast<int>(top_.size()) == k && !(v > top_.back().first)) continue;
    // Finds the first entry strictly smaller than v, so an equal value goes behind those already
    // there. With k = 3 and 5, 3, 3 held, a 4 gives 5, 4, 3.
    auto pos = std::upper_bound(top_.begin(), top_.end(), v,
                                [](float value, const std::pair<float, int>& e) { return value > e.first; });
    if (static_cast<int>(top_.size()) == k) top_.pop_back();
    top_.insert(pos, {v, i});
  }
}

void SortformerStateUpdater::boostTop(float* scores, int rows, int k, float boost) {
  keepBest(scores, rows, k, true);
  // Scores change after the ranking is complete, so a boost cannot influence which rows receive
  // it.
  for (const auto& [v, f] : top_) scores[f] += boost;
}

// Called with more than K rows and leaves exactly K. Rows compete per speaker, so one row can be
// chosen for two speakers and then appears twice in the new cache.
void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) {
  const int S = config_.numSpeakers();
  const int D = config_.preEncoderDims();
  const int K = config_.spkcacheLen;
  const int Z = std::max(0, config_.spkcacheSilFramesPerSpk);
  const int n = state.spkcacheLength;
  const int maxIndex = config_.maxIndex();
  if (!state.spkcachePreds || static_cast<int64_t>(state.spkcachePreds->size()) < static_cast<int64_t>(n) * S ||
      static_cast<int64_t>(state.spkcache.size()) < static_cast<int64_t>(n) * D) {
    throw SortformerError(SortformerError::Case::invalidState, "Speaker cache predictions do not cover the cache");
  }
  const float* preds = state.spkcachePreds->data();
  const int rows = n + Z;

  // 1. Boost counts, from each speaker's whole share of the cache.
  const int perSpeaker = K / S - Z;
  const float quota = static_cast<float>(perSpeaker);
  const int strongK = static_cast<int>(std::floor(config_.strongBoostRate * quota));
  const int weakK = static_cast<int>(std::floor(config_.weakBoostRate * quota));
  const int minPos = static_cast<int>(std::floor(config_.minPosScoresRate * quota));

  // 2. Scores.
  scores_.assign(static_cast<size_t>(S) * static_cast<size_t>(rows), 0.0f);
  computeScores(preds, n, rows, scores_.data());

  const float negInf = -std::numeric_limits<float>::infinity();
  const float posInf = std::numeric_limits<float>::infinity();
  for (int s = 0; s < S; ++s) {
    float* sc = scores_.data() + static_cast<size_t>(s) * static_cast<size_t>(rows);
    // 3. Weak entries out; a speaker with enough confident rows also loses its doubtful ones.
    int positive = 0;
    for (int f = 0; f < n; ++f) {
      const float p = preds[static_cast<size_t>(f) * static_cast<size_t>(S) + static_cast<size_t>(s)];
      if (!(p > 0.5f)) {
        sc[f] = negInf;
      } else if (sc[f] > 0) {
        ++positive;
      }
    }
    // A speaker with too few clear rows keeps the doubtful ones, so that it still has candidates
    // for the cache.
    if (positive >= minPos) {
      for (int f = 0; f < n; ++f) {
        if (sc[f] != negInf && !(sc[f] > 0)) sc[f] = negInf;
      }
    }
    // 4. The newest rows get a small bonus.
    for (int f = K; f < n; ++f) sc[f] += config_.scoresBoostLatest;
    // 5. Strong, then weak boosts of each speaker's best rows.
    if (strongK >= 1) boostTop(sc, n, std::min(strongK, n), 2.0f * kLn2);
    // Ranks the already boosted scores, so when weakK is at least strongK the strong rows gain
    // both boosts, 3 ln 2 in total.
    if (weakK >= 1) boostTop(sc, n, std::min(weakK, n), kLn2);
    // 6. Silence slots.
    for (int f = n; f < rows; ++f) sc[f] = posInf;
  }

  // 7. Global selection of the K best entries; ties go to the smaller index.
  const int total = S * rows;
  // Infinities must take part here, unlike in the boosts, or the silence slots would be lost.
  keepBest(scores_.data(), total, std::min(K, total), false);
  selected_.assign(static_cast<size_t>(K), maxIndex);
  for (size_t j = 0; j < top_.size(); ++j) {
    // Excluded rows can be picked when real candidates run out; they become placeholders that are
    // filled with silence.
    selected_[j] = top_[j].first == negInf ? maxIndex : top_[j].second;
  }
  // Flat indices are speaker * rows + row, so sorting groups the cache by speaker and keeps time
  // order within each group. maxIndex must lie above the real indices for placeholders to come
  // last.
  std::sort(selected_.begin(), selected_.end());

  // 8. New rows: a chosen row, or the mean silence embedding with zero predictions.
  if (state.meanSilenceEmbedding.size() != static_cast<size_t>(D))
    state.meanSilenceEmbedding.assign(static_cast<size_t>(D), 0.0f);
  newCache_.resize(static_cast<size_t>(K) * static_cast<size_t>(D));
  newPreds_.resize(static_cast<size_t>(K) * static_cast<size_t>(S));
  for (int j = 0; j < K; ++j) {
    const int idx = selected_[static_cast<size_t>(j)];
    // With n = 210 and Z = 3, rows is 213: index 431 is row 5 of speaker 2, while index 211 is row
    // 211, past n, and so a silence slot.
    const int f = idx == maxIndex ? -1 : idx % rows;
    float* dstE = newCache_.data() + static_cast<size_t>(j) * static_cast<size_t>(D);
    float* dstP = newPreds_.data() + static_cast<size_t>(j) * static_cast<size_t>(S);
    if (f < 0 || f >= n) {
      std::memcpy(dstE, state.meanSilenceEmbedding.data(), sizeof(float) * static_cast<size_t>(D));
      std::memset(dstP, 0, sizeof(float) * static_cast<size_t>(S));
    } else {
      std::memcpy(dstE, state.spkcache.data() + static_cast<size_t>(f) * static_cast<size_t>(D),
                  sizeof(float) * static_cast<size_t>(D));
      std::memcpy(dstP, preds + static_cast<size_t>(f) * static_cast<size_t>(S),
                  sizeof(float) * static_cast<size_t>(S));
    }
  }

  // 9. Copied rather than swapped, so the state keeps its reserved capacity.
  state.spkcache.assign(newCache_.begin(), newCache_.end());
  state.spkcachePreds->assign(newPreds_.begin(), newPreds_.end());
  state.spkcacheLength = K;
}

}  // namespace corva
