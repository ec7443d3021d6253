/*
 * Packs words greedily into subtitle cues in transcript order. Each word is cleaned first, then
 * joins the last line of the open cue, starts another line in it, or opens a new cue, whichever is
 * the first that the rules allow. Only the last cue is ever extended.
 */
#include "tools/export/SubtitleCues.h"

#include "av/records/ResultReading.h"

namespace vantrel {
namespace {

// Runs of spaces and control characters collapse to one space and the ends are trimmed: "\ta\n\nb
// " becomes "a b".
std::string cleanWord(const std::string& w) {
  std::string out;
  out.reserve(w.size());
  for (unsigned char c : w) {
    bool control = c < 0x20 || c == 0x7f;
    if (control || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string prefixOf(const std::string& speaker) { return speaker.empty() ? "" : speaker + ": "; }

}  // namespace

size_t displayLength(const std::string& utf8) {
  size_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so a two-byte character counts
  // once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<Cue> buildCues(const Transcript& t, const CueRules& rules) {
  const auto labels = speakerLabels(t);
  const auto speakers = wordSpeakers(t, labels);

  std::vector<Cue> cues;
  size_t lineLength = 0;  // of the cue's last line, prefix included on the first
  bool open = false;
  for (size_t i = 0; i < t.words.size(); ++i) {
    std::string word = cleanWord(t.words[i].w);
    if (word.empty()) continue;
    const Word& w = t.words[i];
    // A label is outside text like a word: a line break in it could end the cue and forge another.
    std::string speaker = speakers[i] >= 0 ? cleanWord(labels[static_cast<size_t>(speakers[i])]) : "";
    size_t length = displayLength(word);

    if (open) {
      Cue& cue = cues.back();
      bool sameCue =
          speaker == cue.speaker && w.s - cue.end <= rules.pauseSeconds && w.e - cue.start <= rules.maxCueSeconds;
      // The 1 is the joining space. With 42 characters allowed, a line of 36 takes a word of 5
      // (42) but not one of 6 (43).
      if (sameCue && lineLength + 1 + length <= rules.maxLineChars) {
        cue.lines.back() += ' ' + word;
        lineLength += 1 + length;
        // A word may end before an earlier, overlapping one; max keeps the cue from shrinking.
        cue.end = std::max(cue.end, w.e);
        continue;
      }
      if (sameCue && cue.lines.size() < rules.maxLines) {
        cue.lines.push_back(word);
        lineLength = length;
        cue.end = std::max(cue.end, w.e);
        continue;
      }
    }
    // No limit applies to a cue's first word, so one that lasts longer than maxCueSeconds still
    // gets its cue.
    cues.push_back(Cue{w.s, w.e, speaker, {word}});
    lineLength = displayLength(prefixOf(speaker)) + length;
    open = true;
  }
  return cues;
}

}  // namespace vantrel
