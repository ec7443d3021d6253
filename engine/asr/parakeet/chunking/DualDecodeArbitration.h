#pragma once
// A second long-audio strategy: the first seams are decoded under three start plans, the readings
// are compared by the rules below, and the rest of the recording is decoded with the plan that read
// them best, one window after another on a single worker.
#include <string>
#include <vector>

#include "engine/asr/parakeet/chunking/ChunkAudio.h"
#include "engine/asr/parakeet/chunking/ChunkTypes.h"
#include "engine/asr/parakeet/chunking/WindowDecoding.h"

namespace corva {

enum class DualDecodeChoice { A, B, C };

struct DualDecodeScores {
  int nA = 0, nB = 0, nC = 0;
  double confA = 0, confB = 0, confC = 0;  // mean confidence; -infinity without tokens
  double ratioBA = 1, ratioCA = 1;         // token-count ratios; 1 without A tokens
  double agreement = 0;                    // share of A tokens confirmed by the C reading
};

namespace DualDecodeArbitration {

struct Settings {
  int probeSeams = 3;    // most seams decoded under all plans
  int warmupFrames = 7;  // warm-up prefix of plan B (8960 samples)
  double confidenceMargin = 0.001;
  double bRatioMaximum = 0.9;
  double bRatioMinimum = 0.6;
  double cRatioMinimum = 1.15;
  double cConfidenceTolerance = 0.03;
  double cAgreementMinimum = 0.75;
};
inline constexpr Settings settings{};

// The three readings of one probed seam.
struct SeamReadings {
  chunking::TokenList a, b, c;
};

// Totals, mean confidences, ratios and agreement over the probed seams. A token of the A reading
// is confirmed when the C reading of the same seam has the same id within half the overlap
// (12 frames for a 2 s overlap).
DualDecodeScores score(const std::vector<SeamReadings>& seams, double overlapSeconds);
// Plan C when it finds clearly more tokens that mostly confirm A's at about the same confidence;
// plan B when it finds somewhat fewer tokens with higher confidence; plan A otherwise.
DualDecodeChoice choose(const DualDecodeScores& scores);
std::string debugLine(const DualDecodeScores& scores, DualDecodeChoice choice);

// The whole recording decoded by the chosen plan and merged; no seam gap repair follows.
chunking::TokenList decode(const chunking::ChunkAudio& audio, const chunking::WindowDecoder& decoder,
                           double overlapSeconds, std::vector<ChunkWorker*>& workers,
                           const chunking::ProgressHandler& progressHandler);

}  // namespace DualDecodeArbitration
}  // namespace corva
