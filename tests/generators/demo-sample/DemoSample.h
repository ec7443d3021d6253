#pragma once
// A conversation of two synthetic speakers saying tone words that the formula-written test models
// recognise: one speaker's words lie in the low pitch range, the other's in the middle range.
#include <vector>

#include "tests/generators/oracle-asr/OracleAsr.h"

namespace vantrel::demo {

struct ExpectedTurn {
  int speaker = 0;  // 0 or 1: the diarizer slot that the pitch range maps to
  double start = 0;
  double end = 0;
};

struct Conversation {
  oracle::OracleRecording recording;
  std::vector<ExpectedTurn> turns;
};

// `turns` alternating turns of `wordsPerTurn` words, starting at 0.5 s, 0.6 s between word starts
// and 1 s of silence between turns.
Conversation twoSpeakerConversation(int turns = 4, int wordsPerTurn = 3);

}  // namespace vantrel::demo
