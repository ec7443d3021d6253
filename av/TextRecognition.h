#pragma once
// How the text command turns the recogniser's lines of one frame into its records.
#include <vector>

#include "av/records/Records.h"
#include "platform/vision/text/TextRecognizer.h"

namespace vantrel {

// One frame's record: each line with its words (Unicode word boundaries), boxes converted to a
// top-left origin. A word with no character box is left out; its line is kept whole.
TextFrame textFrameFrom(double t, const std::vector<platform::vision::RecognizedTextLine>& lines);

}  // namespace vantrel
