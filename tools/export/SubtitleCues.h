#pragma once
// Groups a transcript's words into subtitle cues that a viewer can read at speech pace.
#include <cstddef>
#include <string>
#include <vector>

#include "av/records/Records.h"

namespace vantrel {

struct CueRules {
  size_t maxLineChars = 42;  // characters (code points), the speaker prefix included
  size_t maxLines = 2;
  double maxCueSeconds = 7.0;
  double pauseSeconds = 1.0;  // a longer silence between two words starts a new cue
};

struct Cue {
  double start = 0;
  double end = 0;
  std::string speaker;             // empty when the transcript has no turns or none covers the cue's words
  std::vector<std::string> lines;  // words joined by spaces, without the speaker prefix
};

// Whole words only: a word longer than a line gets a line of its own. A new cue starts at every
// change of speaker. Control characters in words and speaker labels become spaces so they cannot
// break the layout; words with nothing left are dropped, labels with nothing left are not shown.
std::vector<Cue> buildCues(const Transcript& t, const CueRules& rules = {});

// Length in code points of UTF-8 text.
size_t displayLength(const std::string& utf8);

}  // namespace vantrel
