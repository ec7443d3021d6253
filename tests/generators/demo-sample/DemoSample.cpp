/*
 * Lays out a script by moving a clock from word to word and turn to turn, then has the oracle
 * synthesize it as one recording.
 */
#include "tests/generators/demo-sample/DemoSample.h"

namespace vantrel::demo {

Conversation twoSpeakerConversation(int turns, int wordsPerTurn) {
  std::vector<const oracle::OracleWord*> byRange[2];
  for (const auto& w : oracle::oracleAsrWords()) {
    if (w.pitchRange < 2) byRange[w.pitchRange].push_back(&w);
  }
  std::vector<oracle::ScriptedWord> script;
  Conversation c;
  double t = 0.5;
  for (int turn = 0; turn < turns; ++turn) {
    int speaker = turn % 2;
    const auto& words = byRange[speaker];
    ExpectedTurn expected{speaker, t, 0};
    for (int i = 0; i < wordsPerTurn; ++i) {
      // Starting at word `turn` varies what a speaker says: turn 0 begins with word 0, turn 2 with
      // word 2, wrapping at the list's end.
      script.push_back({words[static_cast<size_t>(turn + i) % words.size()]->text, t});
      expected.end = t + oracle::kOracleWordSeconds;
      t += 0.6;
    }
    c.turns.push_back(expected);
    t += 1.0;
  }
  c.recording = oracle::synthesizeOracleRecording(script, t + 0.5);
  return c;
}

}  // namespace vantrel::demo
