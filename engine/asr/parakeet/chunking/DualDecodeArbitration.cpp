/*
 * Turns a long recording into one token list by trying three sets of window starts on the first
 * seams before committing to one. decode() builds the plans, reads window 0, probes a few seams,
 * passes the readings through score() and choose(), then decodes what is left of the winning plan
 * and folds the windows together from left to right. The winner's probe readings are reused as
 * finished windows, so position i in the window list stands for start i of the plan.
 * arbitrationGeometry() gives the bounds both for reading audio and for describing seams to the
 * merge, which keeps the two in step.
 */
#include "engine/asr/parakeet/chunking/DualDecodeArbitration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/asr/parakeet/chunking/ChunkPlanning.h"
#include "engine/asr/parakeet/chunking/SeamMerging.h"
#include "platform/concurrency/Cancellation.h"

namespace corva {

namespace {
using namespace chunking;
constexpr int64_t kFrame = samplesPerFrame;
// 187 whole frames of 1280 samples, or 14.96 s at 16 kHz. Warm-up audio is taken out of this
// length, not added to it.
constexpr int64_t kArbitrationChunkSamples = 239360;

// The shortest text that reads back as the same value, with ".0" on whole numbers.
template <class T>
std::string formatNumber(T value) {
  // NaN and infinity are handled before the conversion: the text "inf" holds neither a dot nor an
  // "e", so it would end up as "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A value of 1 is converted to "1" and becomes "1.0", while "1e+20" already has its "e" and
  // stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// All in samples: audio is read from the window start minus warmup up to, but not including, end.
struct Geometry {
  int64_t warmup = 0;
  int64_t end = 0;
  bool last = false;
};

// Where one arbitration window reads: a short last window is filled with earlier audio.
Geometry arbitrationGeometry(int64_t start, int64_t chunkSamples, int64_t warmup, int64_t speechEnd, int64_t total) {
  Geometry g;
  g.warmup = warmup;
  // A warm-up of 7 frames leaves 180 of the 187 for new audio. The floor of one frame keeps end
  // ahead of start even if the warm-up takes up the whole length.
  int64_t reach = std::max(chunkSamples - g.warmup, kFrame);
  const int64_t remaining = std::min(total, speechEnd) - start;
  if (start + reach >= total && start > 0 && remaining > 0) {
    // In frames, with start 170 and both total and speech end at 220, 50 remain. The warm-up
    // becomes min(187 - 50, 170) = 137, so the window reads 33 to 220 and is full again. The cap
    // at start keeps the read from beginning before sample 0.
    g.warmup = std::max(g.warmup, std::min(((chunkSamples - remaining) / kFrame) * kFrame, (start / kFrame) * kFrame));
    reach = std::max(chunkSamples - g.warmup, kFrame);
  }
  g.last = start + reach >= total;
  g.end = g.last ? std::min(total, speechEnd) : start + reach;
  return g;
}
}  // namespace

DualDecodeChoice DualDecodeArbitration::choose(const DualDecodeScores& s) {
  // C is tested first, so it wins when both rules hold. With 20 A tokens and 24 C tokens the ratio
  // is 1.2, which passes the minimum of 1.15; agreement and confidence must then pass too.
  if (s.nA > 0 && s.ratioCA >= settings.cRatioMinimum && s.agreement >= settings.cAgreementMinimum &&
      std::abs(s.confC - s.confA) <= settings.cConfidenceTolerance) {
    return DualDecodeChoice::C;
  }
  // 16 B tokens against 20 from A give 0.8, inside the range. Without A tokens the ratio is 1.0,
  // above the maximum of 0.9, so the choice falls to A; a recording with no probed seams ends
  // there as well.
  if (s.ratioBA >= settings.bRatioMinimum && s.ratioBA <= settings.bRatioMaximum &&
      s.confB > s.confA + settings.confidenceMargin) {
    return DualDecodeChoice::B;
  }
  return DualDecodeChoice::A;
}

DualDecodeScores DualDecodeArbitration::score(const std::vector<SeamReadings>& seams, double overlapSeconds) {
  DualDecodeScores s;
  double sumA = 0, sumB = 0, sumC = 0;
  int agreeing = 0;
  // The overlap is cut to whole frames before it is halved: 1 s is 12.5 frames, cut to 12, which
  // gives a tolerance of 6.
  const int tolerance = static_cast<int>(overlapSeconds / ASRConstants::secondsPerEncoderFrame) / 2;
  for (const SeamReadings& seam : seams) {
    s.nA += static_cast<int>(seam.a.size());
    s.nB += static_cast<int>(seam.b.size());
    s.nC += static_cast<int>(seam.c.size());
    for (const TimedToken& t : seam.a) sumA += t.confidence;
    for (const TimedToken& t : seam.b) sumB += t.confidence;
    for (const TimedToken& t : seam.c) sumC += t.confidence;
    for (const TimedToken& t : seam.a) {
      // Matching is not one to one: a single C token can confirm several nearby A tokens with the
      // same id.
      const bool confirmed = std::any_of(seam.c.begin(), seam.c.end(), [&](const TimedToken& c) {
        return c.token == t.token && std::abs(c.timestamp - t.timestamp) <= tolerance;
      });
      if (confirmed) ++agreeing;
    }
  }
  constexpr double negInf = -std::numeric_limits<double>::infinity();
  // The sums run across the seams, so these are means per token and a seam with many tokens weighs
  // more. Minus infinity keeps an empty reading from winning on confidence.
  s.confA = s.nA > 0 ? sumA / s.nA : negInf;
  s.confB = s.nB > 0 ? sumB / s.nB : negInf;
  s.confC = s.nC > 0 ? sumC / s.nC : negInf;
  s.ratioBA = s.nA > 0 ? static_cast<double>(s.nB) / s.nA : 1.0;
  s.ratioCA = s.nA > 0 ? static_cast<double>(s.nC) / s.nA : 1.0;
  s.agreement = s.nA > 0 ? static_cast<double>(agreeing) / s.nA : 0.0;
  return s;
}

std::string DualDecodeArbitration::debugLine(const DualDecodeScores& s, DualDecodeChoice choice) {
  const char* letter = choice == DualDecodeChoice::A ? "A" : choice == DualDecodeChoice::B ? "B" : "C";
  return "[dual-decode probe] A=(n=" + std::to_string(s.nA) + ", conf=" + formatNumber(s.confA) +
         ") B=(n=" + std::to_string(s.nB) + ", conf=" + formatNumber(s.confB) + ") C=(n=" + std::to_string(s.nC) +
         ", conf=" + formatNumber(s.confC) + ") B/A=" + formatNumber(s.ratioBA) + " C/A=" + formatNumber(s.ratioCA) +
         " C-agree=" + formatNumber(s.agreement) + " -> " + letter;
}

namespace {

// One window of a plan from `chunkStart`, with `warmupSamples` of earlier audio that only primes the decoder.
TokenList decodeOneChunk(const ChunkAudio& audio, const WindowDecoder& decoder, int64_t chunkStart,
                         int64_t chunkSamples, int64_t warmupSamples, int64_t speechEnd, ChunkWorker& worker) {
  // On a short last window the geometry can raise the warm-up above the requested one, so
  // everything below uses g.warmup and not warmupSamples.
  const Geometry g = arbitrationGeometry(chunkStart, chunkSamples, warmupSamples, speechEnd, audio.totalSamples());
  if (chunkStart >= g.end) return {};
  platform::cancellation::throwIfCancelled();
  WindowDecodeInput input;
  input.samples = audio.readSamples(chunkStart - g.warmup, g.end - (chunkStart - g.warmup));
  if (input.samples.empty()) return {};
  input.contextSamples = 0;
  input.chunkStart = chunkStart - g.warmup;
  input.isLastChunk = g.last;
  if (g.warmup >= 1) {
    // With a warm-up the input begins before chunkStart, so the decoder is told from which frame
    // of the whole recording its tokens count. A start of 217,600 samples gives frame 170.
    input.emitTokensAfterGlobalFrame = static_cast<int>(chunkStart / kFrame);
    input.initialTimeIndexOverride = 0;
  }
  return decoder.decode(input, worker);
}

}  // namespace

TokenList DualDecodeArbitration::decode(const ChunkAudio& audio, const WindowDecoder& decoder, double overlapSeconds,
                                        std::vector<ChunkWorker*>& workers, const ProgressHandler& progressHandler) {
  const DualDecodeArbitration::Settings& settings = DualDecodeArbitration::settings;
  const AppLogger logger("ChunkProcessor");
  ChunkHost& host = decoder.host;
  const int64_t totalSamples = audio.totalSamples();
  const int64_t speechEnd = audio.speechEndSamples();
  const int64_t C = kArbitrationChunkSamples;
  const int64_t stride = strideSamples(overlapSeconds, C);
  const std::vector<ChunkStartDecision> planA = silenceAlignedChunkStarts(audio, C, stride, false, false);
  const std::vector<ChunkStartDecision> planB = silenceAlignedChunkStarts(audio, C, stride, true, false);
  const std::vector<ChunkStartDecision> planC = regularChunkStarts(totalSamples, stride);
  // Every decode below goes through this one worker; further entries in the list are not used.
  ChunkWorker& worker = workers.empty() ? host.primaryWorker() : *workers.front();
  const int64_t warmupPrefix = int64_t{settings.warmupFrames} * kFrame;
  // A start closer to the beginning than the prefix gets a shorter warm-up, so the read cannot
  // begin before sample 0.
  auto warmupFor = [&](const ChunkStartDecision& d) { return d.useWarmupPrefix ? std::min(d.start, warmupPrefix) : 0; };
  // Progress is measured against plan A because the winner is not yet known when window 0 reports.
  // If A has 4 starts and the chosen plan 5, the cap holds the last value at 1.0.
  const auto fraction = [&](size_t done) {
    return std::min(static_cast<double>(done) / static_cast<double>(planA.size()), 1.0);
  };

  // Window 0 starts at 0 in every plan: decoded once, with the manager's own recovery.
  TokenList first;
  {
    const Geometry g = arbitrationGeometry(0, C, 0, speechEnd, totalSamples);
    if (0 < g.end) {
      platform::cancellation::throwIfCancelled();
      std::vector<float> samples = audio.readSamples(0, g.end);
      if (!samples.empty()) {
        const int64_t count = static_cast<int64_t>(samples.size());
        std::vector<float> padded = samples;
        // The input is filled with zeros up to the model size, while originalLength carries the
        // real sample count.
        if (count < decoder.maxModelSamples) padded.resize(static_cast<size_t>(decoder.maxModelSamples), 0.0f);
        InferenceOptions arguments;
        arguments.originalLength = static_cast<int>(count);
        // Rounds up, so 1,281 samples count as 2 frames.
        arguments.actualAudioFrames = static_cast<int>((count + kFrame - 1) / kFrame);
        arguments.isLastChunk = g.last;
        arguments.language = decoder.language;
        InferenceResult pass = worker.executeMLInferenceWithTimings(padded, arguments, decoder.decoderLayers);
        const TdtHypothesis& h = pass.hypothesis;
        if (!h.ySequence.empty() && pass.encoderSequenceLength != 0) {
          if (h.ySequence.size() != h.timestamps.size() || h.ySequence.size() != h.tokenConfidences.size()) {
            throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
          }
          // Durations are optional, unlike the arrays checked above: if their length differs, each
          // token gets 0 and decoding goes on.
          const bool durationsAligned = h.tokenDurations.size() == h.ySequence.size();
          for (size_t i = 0; i < h.ySequence.size(); ++i) {
            first.push_back(
                {h.ySequence[i], h.timestamps[i], h.tokenConfidences[i], durationsAligned ? h.tokenDurations[i] : 0});
          }
        }
      }
    }
  }
  if (progressHandler) progressHandler(fraction(1));

  std::vector<DualDecodeArbitration::SeamReadings> seams;
  // Plan A must hold at least window 0, since the subtraction is unsigned. A plan with one window
  // gives no probes, and decode() goes on with A.
  const size_t probeSeams = std::min<size_t>(planA.size() - 1, static_cast<size_t>(settings.probeSeams));
  for (size_t j = 1; j <= probeSeams; ++j) {
    DualDecodeArbitration::SeamReadings r;
    r.a = decodeOneChunk(audio, decoder, planA[j].start, C, 0, speechEnd, worker);
    // Starts as a copy of A's reading, so a window with the same start and no warm-up is not
    // decoded a second time.
    r.b = r.a;
    if (j < planB.size()) {
      const int64_t w = warmupFor(planB[j]);
      if (planB[j].start != planA[j].start || w > 0) {
        r.b = decodeOneChunk(audio, decoder, planB[j].start, C, w, speechEnd, worker);
      }
    }
    r.c = r.a;
    if (j < planC.size() && planC[j].start != planA[j].start) {
      r.c = decodeOneChunk(audio, decoder, planC[j].start, C, 0, speechEnd, worker);
    }
    seams.push_back(std::move(r));
  }

  const DualDecodeScores scores = DualDecodeArbitration::score(seams, overlapSeconds);
  const DualDecodeChoice choice = DualDecodeArbitration::choose(scores);
  logger.debug(DualDecodeArbitration::debugLine(scores, choice));

  const std::vector<ChunkStartDecision>& plan = choice == DualDecodeChoice::A   ? planA
                                                : choice == DualDecodeChoice::B ? planB
                                                                                : planC;
  auto planWarmup = [&](size_t i) -> int64_t { return choice == DualDecodeChoice::B ? warmupFor(plan[i]) : 0; };
  auto chosenWindow = [&](size_t i) -> std::optional<WindowFrames> {
    if (i >= plan.size()) return std::nullopt;
    // Must get the same start and warm-up the window was decoded with. The resulting bounds
    // include the warm-up audio. An index past the plan has no bounds, which can arise because the
    // number of probes follows the length of plan A.
    const Geometry g = arbitrationGeometry(plan[i].start, C, planWarmup(i), speechEnd, totalSamples);
    return WindowFrames{static_cast<int>((plan[i].start - g.warmup) / kFrame), static_cast<int>(g.end / kFrame)};
  };

  // Window 0 goes in even when it has no tokens; leaving it out would shift the later windows
  // against their plan entries.
  std::vector<TokenList> windows{std::move(first)};
  for (DualDecodeArbitration::SeamReadings& r : seams) {
    windows.push_back(choice == DualDecodeChoice::A   ? std::move(r.a)
                      : choice == DualDecodeChoice::B ? std::move(r.b)
                                                      : std::move(r.c));
  }
  // Continues after window 0 and the probed seams, which are already in the list.
  for (size_t i = windows.size(); i < plan.size(); ++i) {
    windows.push_back(decodeOneChunk(audio, decoder, plan[i].start, C, planWarmup(i), speechEnd, worker));
    if (progressHandler) progressHandler(fraction(i + 1));
    if (host.hasWindowHandler()) {
      const WindowFrames frames = chosenWindow(i).value_or(WindowFrames{});
      std::vector<int> ids;
      for (const TimedToken& t : windows.back()) ids.push_back(t.token);
      WindowProgress progress;
      progress.index = static_cast<int>(i);
      progress.windowCount = static_cast<int>(plan.size());
      progress.startSeconds = frames.decodeStart * ASRConstants::secondsPerEncoderFrame;
      progress.endSeconds = frames.end * ASRConstants::secondsPerEncoderFrame;
      progress.text = host.convertTokensToText(ids);
      host.reportWindow(progress);
    }
  }

  const TokenVocabulary& vocabulary = host.vocabulary();
  const std::optional<TokenIdSet> safe = spliceSafeTokenIds(vocabulary);
  const std::optional<CaseVariantMap> variants = caseVariantCanonicalIds(vocabulary);
  const bool realign = host.runSettings().seamTimingRealignment;
  TokenList merged = windows.front();
  for (size_t i = 1; i < windows.size(); ++i) {
    std::optional<SeamWindows> seam;
    if (realign) {
      const auto left = chosenWindow(i - 1);
      const auto right = chosenWindow(i);
      if (left && right) seam = SeamWindows{*left, *right};
    }
    // The left side is everything merged so far, but the seam bounds describe just the two
    // neighbouring windows. Null pointers stand for vocabulary data that could not be derived.
    merged = mergeChunks(overlapSeconds, merged, windows[i], safe ? &*safe : nullptr, variants ? &*variants : nullptr,
                         nullptr, seam);
  }
  if (merged.size() > 1) {
    // Puts the tokens in time order before duplicate words are collapsed; the stable sort keeps
    // the merge order within a frame.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedToken& x, const TimedToken& y) { return x.timestamp < y.timestamp; });
  }
  return collapseSeamWordDuplicates(overlapSeconds, merged, vocabulary);
}

}  // namespace corva
