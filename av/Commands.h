#pragma once
// The four commands. Each returns its result record or throws; errors carry their exact text in
// what().
#include <string>

#include "av/records/Records.h"

namespace vantrel {

Transcript transcribe(const std::string& wav, bool diarize);
FaceTrackResult detectFaces(const std::string& video, double fps);
int64_t personMasks(const std::string& video, double start, double end, const std::string& dir);
TextResult recognizeText(const std::string& video, double fps);

}  // namespace vantrel
