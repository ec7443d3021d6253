/*
 * Turns a parsed transcript into SRT, VTT, RTTM or CTM text, built up in one string. Each writer
 * first has requireWritableTimes check the times it is about to print and then rounds them to
 * milliseconds, so the order of these two steps matters. SRT and VTT number the cues that
 * buildCues makes from the words, while RTTM walks the turns and CTM the words directly. Those two
 * refuse a value that would split their space-separated lines.
 */
#include "tools/export/Formats.h"

#include <cmath>
#include <cstdio>

#include "tools/export/SubtitleCues.h"
#include "av/records/ResultReading.h"

namespace vantrel {
namespace {

// Rounds to the nearest millisecond, halves away from zero: 0.0625 s is 62.5 ms and becomes 63.
// llround has no specified result for values beyond long long, so the writers check the range
// before they get here.
long long milliseconds(double seconds) { return std::llround(seconds * 1000.0); }

// Whole milliseconds are exact in a double (and so in the sums of start and length) up to 2^53.
constexpr double maxSeconds = 9007199254740.0;

enum class WrittenTimes { words, turns };

// Every time a format writes as whole milliseconds, or a ResultError naming the first that has
// none: a larger value would wrap into garbage timestamps and negative lengths.
void requireWritableTimes(const Transcript& t, WrittenTimes written) {
  const bool words = written == WrittenTimes::words, turns = written == WrittenTimes::turns;
  auto check = [](double v, const std::string& what) {
    // NaN fails this comparison, so it is refused along with the values that are too large.
    if (v <= maxSeconds) return;
    char text[160];
    std::snprintf(text, sizeof text, " is %.17g s, beyond the largest time these files hold (%.0f s)", v, maxSeconds);
    throw ResultError(what + text);
  };
  for (size_t i = 0; words && i < t.words.size(); ++i) {
    check(t.words[i].s, "words[" + std::to_string(i) + "].s");
    check(t.words[i].e, "words[" + std::to_string(i) + "].e");
  }
  for (size_t i = 0; turns && i < t.turns.size(); ++i) {
    check(t.turns[i].s, "turns[" + std::to_string(i) + "].s");
    check(t.turns[i].e, "turns[" + std::to_string(i) + "].e");
  }
}

// Seconds with exactly three decimals, from whole milliseconds so start + duration adds up.
std::string decimalSeconds(long long ms) {
  char text[32];
  // The zero padding carries meaning: 1005 ms gives "1.005", where an unpadded remainder would
  // read "1.5". Expects ms >= 0.
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

// The parameter must stay unsigned: the bytes of a multi-byte UTF-8 character are 0x80 and up, and
// as negative signed values they would count as spaces.
bool isFieldSpace(unsigned char c) { return c <= 0x20 || c == 0x7f; }

bool isOneField(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (isFieldSpace(c)) return false;
  return true;
}

// Works in a single pass, so the "&" of an entity it has just written is not escaped again. With
// ">" replaced, cue text cannot contain the "-->" of a timing line either.
std::string escapeVtt(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Names match exactly and in lower case; "SRT" gives nullopt, which the caller has to handle.
std::optional<ExportFormat> exportFormatNamed(std::string_view name) {
  if (name == "srt") return ExportFormat::srt;
  if (name == "vtt") return ExportFormat::vtt;
  if (name == "rttm") return ExportFormat::rttm;
  if (name == "ctm") return ExportFormat::ctm;
  if (name == "json") return ExportFormat::json;
  return std::nullopt;
}

std::string subtitleTime(double seconds, char separator) {
  long long ms = milliseconds(seconds);
  char text[48];
  // For 3661.5 s, ms is 3661500, which gives 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and
  // 500 ms: "01:01:01,500" with a comma. The hours have no modulo, so they keep growing.
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                separator, ms % 1000);
  return text;
}

std::string toSrt(const Transcript& t) {
  requireWritableTimes(t, WrittenTimes::words);
  std::string out;
  size_t number = 0;
  for (const Cue& cue : buildCues(t)) {
    out += std::to_string(++number) + '\n';
    out += subtitleTime(cue.start, ',') + " --> " + subtitleTime(cue.end, ',') + '\n';
    for (size_t i = 0; i < cue.lines.size(); ++i)
      out += (i == 0 && !cue.speaker.empty() ? cue.speaker + ": " : "") + cue.lines[i] + '\n';
    // The blank line ends the cue. Cue lines must therefore not be empty, which buildCues ensures
    // by dropping words that clean to nothing.
    out += '\n';
  }
  return out;
}

std::string toVtt(const Transcript& t) {
  requireWritableTimes(t, WrittenTimes::words);
  std::string out = "WEBVTT\n\n";
  size_t number = 0;
  for (const Cue& cue : buildCues(t)) {
    out += std::to_string(++number) + '\n';
    out += subtitleTime(cue.start, '.') + " --> " + subtitleTime(cue.end, '.') + '\n';
    // The voice tag goes on the first line and is left open, so it covers the remaining lines of
    // the cue too.
    for (size_t i = 0; i < cue.lines.size(); ++i)
      out +=
          (i == 0 && !cue.speaker.empty() ? "<v " + escapeVtt(cue.speaker) + ">" : "") + escapeVtt(cue.lines[i]) + '\n';
    out += '\n';
  }
  return out;
}

std::string toRttm(const Transcript& t, const std::string& fileId) {
  requireWritableTimes(t, WrittenTimes::turns);
  std::string out;
  for (size_t i = 0; i < t.turns.size(); ++i) {
    const SpeakerTurn& turn = t.turns[i];
    if (!isOneField(turn.spk))
      throw ResultError("turns[" + std::to_string(i) + "].spk contains spaces, which RTTM cannot hold");
    // Both ends are rounded before subtracting. A turn from 1.0004 to 2.0006 gives 1000 and 2001
    // ms, so start 1.000 plus length 1.001 hits the rounded end; rounding the raw length would
    // give 1.000 and miss it.
    long long s = milliseconds(turn.s), e = milliseconds(turn.e);
    out += "SPEAKER " + fileId + " 1 " + decimalSeconds(s) + ' ' + decimalSeconds(e - s) + " <NA> <NA> " + turn.spk +
           " <NA> <NA>\n";
  }
  return out;
}

std::string toCtm(const Transcript& t, const std::string& fileId) {
  requireWritableTimes(t, WrittenTimes::words);
  std::string out;
  for (size_t i = 0; i < t.words.size(); ++i) {
    const Word& w = t.words[i];
    // An empty word would leave the line one field short, so it fails the export here, although
    // the subtitle formats skip such a word.
    if (!isOneField(w.w))
      throw ResultError("words[" + std::to_string(i) + "].w " + (w.w.empty() ? "is empty" : "contains spaces") +
                        ", which CTM cannot hold");
    long long s = milliseconds(w.s), e = milliseconds(w.e);
    out += fileId + " 1 " + decimalSeconds(s) + ' ' + decimalSeconds(e - s) + ' ' + w.w + '\n';
  }
  return out;
}

std::string fileIdProblem(const std::string& id) {
  if (id.empty()) return "the file id is empty";
  if (!isOneField(id)) return "the file id \"" + id + "\" contains spaces or control characters";
  return "";
}

}  // namespace vantrel
