#pragma once
// Everything the report page shows, gathered from the results and the recording.
#include <optional>
#include <string>

#include "av/Records.h"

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
};

// The page's data as one JSON object. Reads and checks every input; throws ToolError naming the
// file at fault.
std::string buildReportData(const ReportInputs& inputs, const ReportLimits& limits = {});

// `target` relative to the folder of `page`, as a URL path with each segment percent-encoded.
std::string relativeUrl(const std::string& target, const std::string& page);

// Up to `count` indices in [0, size), evenly spread, first and last included.
std::vector<size_t> spread(size_t size, size_t count);

}  // namespace vantrel
