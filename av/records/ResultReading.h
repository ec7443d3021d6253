#pragma once
// Reads documents written by vantrel-av back into its result records, checking every field, so
// the companion programs can trust what they format.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "av/records/Records.h"

namespace vantrel {

// What is wrong with a document, in one line without the file's name ("words[2].s is not a
// number"); callers add the name.
class ResultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Transcript parseTranscript(std::string_view json);
FaceTrackResult parseFaceTrack(std::string_view json);
TextResult parseTextResult(std::string_view json);

// The transcript's speaker labels, each once, in natural order (S1, S2, ..., S10).
std::vector<std::string> speakerLabels(const Transcript& t);

// For each word, the index into speakerLabels() of the turn that overlaps it longest (the earliest
// such turn on a tie; for a word of no length, a turn containing it), or -1 when no turn does.
std::vector<int> wordSpeakers(const Transcript& t, const std::vector<std::string>& labels);

}  // namespace vantrel
