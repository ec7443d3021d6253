// Token ids to text, token timings and a transcript confidence.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <numeric>
#include <unordered_set>

#include "engine/asr/parakeet/tdt/AsrManager.h"

namespace corva {

namespace {

// Turns decoded token ids into readable text, timed tokens and one confidence figure. Callers
// first filter the four parallel arrays with droppingUnknownTokens, then pass the kept arrays to
// the other methods, which match entries by index. Text and timings both look pieces up in the
// shared vocabulary and turn word boundary marks into spaces, but only the joined text is trimmed,
// so a timed token can still begin with a space. The methods are const and work on local copies.
std::string replaceBoundaryMarks(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  for (size_t i = 0; i < piece.size();) {
    if (piece.substr(i, mark.size()) == mark) {
      out.push_back(' ');
      i += mark.size();
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

// A decimal integer with an optional sign and nothing else.
std::optional<long long> parseDecimal(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  // from_chars takes a minus sign but no plus, so one leading plus is removed here: "+3" parses as
  // 3.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "2x" is refused, as is a number too large for long long.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

template <class T>
std::vector<T> keep(const std::vector<T>& values, const std::vector<bool>& kept, size_t idCount) {
  // An array that does not match the ids in length cannot be filtered by position and is returned
  // unchanged. Empty durations therefore stay empty, which createTokenTimings reads as having
  // none.
  if (values.size() != idCount) return values;
  std::vector<T> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    if (kept[i]) out.push_back(values[i]);
  }
  return out;
}

}  // namespace

AsrManager::TokenArrays AsrManager::droppingUnknownTokens(const std::vector<int>& tokenIds,
                                                          const std::vector<int>& timestamps,
                                                          const std::vector<float>& confidences,
                                                          const std::vector<int>& tokenDurations) const {
  const auto vocab = sharedVocabulary();
  std::unordered_set<int> unknown;
  // Unknown ids are found by their piece text, so no fixed id is assumed and several ids may
  // qualify.
  for (const auto& [id, piece] : *vocab) {
    if (piece == ASRConstants::sentencePieceUnknownToken) unknown.insert(id);
  }
  const bool any =
      !unknown.empty() && std::any_of(tokenIds.begin(), tokenIds.end(), [&](int id) { return unknown.count(id) != 0; });
  if (!any) return {tokenIds, timestamps, confidences, tokenDurations};
  std::vector<bool> kept(tokenIds.size());
  std::vector<int> ids;
  for (size_t i = 0; i < tokenIds.size(); ++i) {
    kept[i] = unknown.count(tokenIds[i]) == 0;
    if (kept[i]) ids.push_back(tokenIds[i]);
  }
  return {std::move(ids), keep(timestamps, kept, tokenIds.size()), keep(confidences, kept, tokenIds.size()),
          keep(tokenDurations, kept, tokenIds.size())};
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  if (tokenIds.empty()) return "";
  const auto vocab = sharedVocabulary();
  std::string joined;
  for (int id : tokenIds) {
    auto it = vocab->find(id);
    if (it == vocab->end() || it->second.empty() || it->second == ASRConstants::sentencePieceUnknownToken) continue;
    joined += it->second;
  }
  return trimSpacesAndTabs(replaceBoundaryMarks(joined));
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
  const size_t n = tokenIds.size();
  // Timestamps and confidences must pair one to one with the ids; otherwise no timings are
  // produced.
  if (n == 0 || timestamps.size() != n || confidences.size() != n) return {};
  const bool hasDurations = !tokenDurations.empty();
  // A shorter duration list cuts the output: five ids with three durations give three timings.
  const size_t count = hasDurations ? std::min(n, tokenDurations.size()) : n;
  struct Entry {
    int frame, duration, id;
    float probability;
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({timestamps[i], hasDurations ? tokenDurations[i] : 0, tokenIds[i], confidences[i]});
  }
  // A stable sort keeps tokens of the same frame in the order they were decoded.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.frame < b.frame; });

  // Read from the environment on each call; an unset or unparsable value gives a delay of one
  // frame.
  const long long delay = parseDecimal(std::getenv("TDT_EMISSION_DELAY_FRAMES")).value_or(1);
  const double frameSeconds = ASRConstants::secondsPerEncoderFrame;
  auto startOf = [&](const Entry& e) {
    // With a delay of 1, a token at frame 5 starts at frame 4, while one at frame 0 is held at 0
    // instead of going negative.
    return static_cast<double>(std::max<long long>(static_cast<long long>(e.frame) - delay, 0)) * frameSeconds;
  };
  const auto vocab = sharedVocabulary();
  std::vector<TokenTiming> timings;
  timings.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const double start = startOf(e);
    double end;
    if (hasDurations && e.duration > 0) {
      end = start + std::max(e.duration * frameSeconds, frameSeconds);
    } else if (i + 1 < entries.size()) {
      // Without a usable duration a token lasts until the next one starts, but at least one frame.
      // With a delay of 1, tokens at frames 5 and 8 give the first a span from 4 to 7; two tokens
      // on the same frame each still get a frame.
      end = std::max(startOf(entries[i + 1]), start + frameSeconds);
    } else {
      end = start + frameSeconds;
    }
    end = std::max(end, start + 0.001);
    auto it = vocab->find(e.id);
    std::string text = it != vocab->end() ? replaceBoundaryMarks(it->second) : "token_" + std::to_string(e.id);
    timings.push_back({std::move(text), e.id, start, end, e.probability});
  }
  return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return ASRConstants::minConfidence;
  // The mean is only taken when there is one confidence per token; any mismatch returns a neutral
  // 0.5 with a warning.
  if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0.0f;
  for (float c : tokenConfidences) sum += c;
  const float mean = sum / static_cast<float>(tokenConfidences.size());
  return std::max(std::min(mean, ASRConstants::maxConfidence), ASRConstants::minConfidence);
}

}  // namespace corva
