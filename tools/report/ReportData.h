#pragma once
// Everything the report page shows, gathered from the results and the recording.
#include <optional>
#include <string>
#include <vector>

#include "av/records/Records.h"

namespace vantrel {

struct ReportInputs {
  std::string media;       // the recording, as given
  std::string transcribe;  // transcribe result
  std::optional<std::string> faces;
  std::optional<std::string> text;
  std::optional<std::string> masksDir;
  double masksStart = 0;  // the --start the masks were made with: mask 1 is the first frame from it
  std::string out;        // the page to write
};

struct ReportLimits {
  int64_t thumbnailWidth = 320;
  size_t faceFrames = 12;
  size_t textFrames = 12;
  size_t maskFrames = 8;
  size_t distinctLines = 2000;
  int64_t posterWidth = 320;
};

// One on-screen text line as the page lists it: its text (white space made single), the first and
// last sampled frames that show it, how many do, and its best confidence.
struct DistinctLine {
  std::string text;
  double first = 0;
  double last = 0;
  size_t frames = 0;
  double confidence = 0;
};
// The lines of a text result, each once, in the order they first appear; at most `limit`.
std::vector<DistinctLine> distinctLines(const TextResult& text, size_t limit);

// The page's data as one JSON object. Reads and checks every input; throws ToolError naming the
// file at fault.
std::string buildReportData(const ReportInputs& inputs, const ReportLimits& limits = {});

// `target` relative to the folder of `page`, as a URL path with each segment percent-encoded.
std::string relativeUrl(const std::string& target, const std::string& page);

// Up to `count` indices in [0, size), evenly spread, first and last included.
std::vector<size_t> spread(size_t size, size_t count);

}  // namespace vantrel
