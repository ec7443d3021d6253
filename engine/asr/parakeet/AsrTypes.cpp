/*
 * Holds the working parts of the recogniser's value types: configuration with its clamps, errors
 * with their messages, the grouping of tokens into words, and JSON conversion. buildWordTimings()
 * collects token text and cleans each word with trimSpacesAndTabs(), which relies on the two
 * space-length helpers. The JSON library finds the to_json and from_json overloads by argument
 * type, so the pair for ASRResult converts its token list through the pair for TokenTiming.
 * Metrics and rescoring results have no such overloads and are converted by hand inside that pair.
 */
#include "engine/asr/parakeet/AsrTypes.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/asr/parakeet/ASRConstants.h"

namespace corva {

// In the initialiser list the name before the parentheses is the member and the one inside is the
// parameter, so a clamped value exists only in the member. For example, a minimum gap of 0.2 is
// stored as 0.5 and a concurrency of 0 as 1.
ASRConfig::ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
                     bool streamingEnabled, int streamingThreshold, std::optional<bool> melChunkContext,
                     bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment, AudioConverter::ResamplerQuality resamplerQuality)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max(1, parallelChunkConcurrency)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContext),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      // NaN fails the comparison, so it also becomes 0.5.
      seamGapRepairMinGapSeconds(seamGapRepairMinGapSeconds >= 0.5 ? seamGapRepairMinGapSeconds : 0.5),
      seamTimingRealignment(seamTimingRealignment),
      resamplerQuality(resamplerQuality) {}

// Hands over each remaining field by position. A setting added to the constructor with a default
// must be added here too, or the copy silently falls back to that default.
ASRConfig ASRConfig::with(TdtConfig newTdtConfig, int newEncoderHiddenSize) const {
  return ASRConfig(sampleRate, std::move(newTdtConfig), newEncoderHiddenSize, parallelChunkConcurrency,
                   streamingEnabled, streamingThreshold, melChunkContextOverride, dualDecodeArbitration, seamGapRepair,
                   seamGapRepairMinGapSeconds, seamTimingRealignment, resamplerQuality);
}

// The base class keeps the full sentence for what(), while the payload keeps the bare detail, so a
// caller can read the cause without taking the sentence apart.
ASRError::ASRError(Case c, std::string message, std::string payload)
    : std::runtime_error(message), case_(c), payload_(std::move(payload)) {}

ASRError ASRError::processingFailed(const std::string& message) {
  return ASRError(Case::processingFailed, "ASR processing failed: " + message, message);
}
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  // No prefix is added here, so what() and payload() are the same text.
  return ASRError(Case::unsupportedPlatform, message, message);
}
ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
  return ASRError(Case::streamingConversionFailed, "Streaming audio conversion failed: " + underlyingDescription,
                  underlyingDescription);
}
// The path appears only in the message; payload() returns just the underlying description.
ASRError ASRError::fileAccessFailed(const std::string& path, const std::string& underlyingDescription) {
  return ASRError(Case::fileAccessFailed, "Failed to access audio file at " + path + ": " + underlyingDescription,
                  underlyingDescription);
}
ASRError ASRError::encoderInstantiationFailed(const std::string& message) {
  return ASRError(Case::encoderInstantiationFailed, "Encoder ANE program failed to instantiate: " + message, message);
}
ASRError ASRError::notInitialized() {
  return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.", "");
}
ASRError ASRError::invalidAudioData() {
  return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", "");
}
ASRError ASRError::modelLoadFailed() {
  return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.", "");
}
ASRError ASRError::modelCompilationFailed() {
  return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.", "");
}

namespace {

// Length of a Unicode space separator (category Zs) or tab starting at s[i], 0 when there is none.
size_t spaceLengthAt(std::string_view s, size_t i) {
  // Where char is signed, a byte such as 0xC2 would be negative and never equal the constants
  // below, hence the cast.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t') return 1;
  // substr stops at the end of the text, so a sequence cut off there compares unequal instead of
  // reading past it.
  auto has = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (c == 0xC2 && has("\xC2\xA0")) return 2;      // U+00A0
  if (c == 0xE1 && has("\xE1\x9A\x80")) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    // The third byte selects the character: 0x80 to 0x8A are U+2000 to U+200A. The zero-width
    // space U+200B ends in 0x8B and is therefore not treated as a space.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xAF) return 3;  // U+2000-U+200A, U+202F
  }
  if (c == 0xE2 && has("\xE2\x81\x9F")) return 3;  // U+205F
  if (c == 0xE3 && has("\xE3\x80\x80")) return 3;  // U+3000
  return 0;
}

// Length of the space character ending at s[end-1], 0 when there is none.
size_t spaceLengthBefore(std::string_view s, size_t end) {
  // UTF-8 spaces here take one to three bytes, so each length is tried backwards from the end. The
  // space found must fill exactly that length: for a text ending in C2 A0, length 1 sees only A0
  // and fails, length 2 matches. In " x", length 2 finds a one-byte space and is rejected.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceLengthAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpacesAndTabs(std::string_view s) {
  size_t begin = 0, end = s.size();
  while (begin < end) {
    const size_t n = spaceLengthAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  // Stops at begin, so a text made only of spaces gives an empty string.
  while (end > begin) {
    const size_t n = spaceLengthBefore(s.substr(0, end), end);
    if (n == 0) break;
    end -= n;
  }
  return std::string(s.substr(begin, end - begin));
}

// Tokens " he" (0 to 0.1), "llo" (0.1 to 0.2) and " you" (0.2 to 0.3) give "he" joined with "llo"
// from 0 to 0.2, then "you" from 0.2 to 0.3.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
  const std::string_view mark = ASRConstants::sentencePieceWordBoundary;
  std::vector<WordTiming> words;
  std::string current;
  double start = 0, end = 0;
  // Closes the word collected so far. It also runs before the first word, when current is still
  // empty, so the check on the trimmed text keeps empty entries out. It leaves current alone; the
  // loop overwrites it straight afterwards.
  auto emit = [&] {
    std::string trimmed = trimSpacesAndTabs(current);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
  };
  for (const auto& timing : tokenTimings) {
    const std::string& text = timing.token;
    // Skipped before any time is taken over, so these tokens neither end a word nor lengthen it.
    if (text.empty() || text == "<blank>" || text == "<pad>") continue;
    const bool marked = text.starts_with(mark);
    const bool startsWord = marked || text.front() == ' ';
    // An unmarked token continues a word only if there is one. After a lone mark current is empty,
    // so a following "he" falls through, becomes the word's text and sets the start to its own
    // startTime.
    if (!startsWord && !current.empty()) {
      current += text;
      end = timing.endTime;
      continue;
    }
    emit();
    if (marked) {
      current = text.substr(mark.size());
    } else if (text.front() == ' ') {
      current = text.substr(1);
    } else {
      current = text;
    }
    start = timing.startTime;
    end = timing.endTime;
  }
  // The loop closes a word only when the next one begins, so the last word has to be closed here.
  emit();
  return words;
}

void to_json(nlohmann::json& j, const TokenTiming& t) {
  j = nlohmann::json{{"token", t.token},
                     {"tokenId", t.tokenId},
                     {"startTime", t.startTime},
                     {"endTime", t.endTime},
                     {"confidence", t.confidence}};
}
// at() throws when a key is absent, so these five are required. A throw midway leaves the fields
// already read in t.
void from_json(const nlohmann::json& j, TokenTiming& t) {
  j.at("token").get_to(t.token);
  j.at("tokenId").get_to(t.tokenId);
  j.at("startTime").get_to(t.startTime);
  j.at("endTime").get_to(t.endTime);
  j.at("confidence").get_to(t.confidence);
}
void to_json(nlohmann::json& j, const WordTiming& w) {
  j = nlohmann::json{{"word", w.word}, {"startTime", w.startTime}, {"endTime", w.endTime}};
}
void from_json(const nlohmann::json& j, WordTiming& w) {
  j.at("word").get_to(w.word);
  j.at("startTime").get_to(w.startTime);
  j.at("endTime").get_to(w.endTime);
}

namespace {
void metricsToJson(nlohmann::json& j, const ASRPerformanceMetrics& m) {
  j = nlohmann::json{{"preprocessorTime", m.preprocessorTime},
                     {"encoderTime", m.encoderTime},
                     {"decoderTime", m.decoderTime},
                     {"totalProcessingTime", m.totalProcessingTime}};
}
// Unlike at(), value() puts 0 in place of an absent key; a value of the wrong type still throws.
ASRPerformanceMetrics metricsFromJson(const nlohmann::json& j) {
  ASRPerformanceMetrics m;
  m.preprocessorTime = j.value("preprocessorTime", 0.0);
  m.encoderTime = j.value("encoderTime", 0.0);
  m.decoderTime = j.value("decoderTime", 0.0);
  m.totalProcessingTime = j.value("totalProcessingTime", 0.0);
  return m;
}
}  // namespace

void to_json(nlohmann::json& j, const ASRResult& r) {
  j = nlohmann::json{
      {"text", r.text}, {"confidence", r.confidence}, {"duration", r.duration}, {"processingTime", r.processingTime}};
  // Only a present optional gets a key. A present but empty list is still written, so reading it
  // back keeps "empty" apart from "absent".
  if (r.tokenTimings) j["tokenTimings"] = *r.tokenTimings;
  if (r.performanceMetrics) metricsToJson(j["performanceMetrics"], *r.performanceMetrics);
  if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
  if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
  if (r.ctcReplacements) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    auto& list = j["ctcReplacements"] = nlohmann::json::array();
    for (const auto& c : *r.ctcReplacements) {
      list.push_back({{"originalWord", c.originalWord}, {"replacementWord", c.replacementWord}, {"score", c.score}});
    }
  }
}

void from_json(const nlohmann::json& j, ASRResult& r) {
  // Clears r first, so optionals left from an earlier use do not survive when their keys are
  // absent.
  r = ASRResult{};
  j.at("text").get_to(r.text);
  j.at("confidence").get_to(r.confidence);
  j.at("duration").get_to(r.duration);
  j.at("processingTime").get_to(r.processingTime);
  if (j.contains("tokenTimings")) r.tokenTimings = j.at("tokenTimings").get<std::vector<TokenTiming>>();
  if (j.contains("performanceMetrics")) r.performanceMetrics = metricsFromJson(j.at("performanceMetrics"));
  if (j.contains("ctcDetectedTerms")) r.ctcDetectedTerms = j.at("ctcDetectedTerms").get<std::vector<std::string>>();
  if (j.contains("ctcAppliedTerms")) r.ctcAppliedTerms = j.at("ctcAppliedTerms").get<std::vector<std::string>>();
  if (j.contains("ctcReplacements")) {
    std::vector<VocabularyRescoringResult> list;
    for (const auto& c : j.at("ctcReplacements")) {
      // Fields absent from an entry become an empty text or a score of 0; the entry itself is
      // kept.
      list.push_back({c.value("originalWord", ""), c.value("replacementWord", ""), c.value("score", 0.0f)});
    }
    r.ctcReplacements = std::move(list);
  }
}

}  // namespace corva
