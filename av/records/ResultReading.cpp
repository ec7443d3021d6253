/*
 * Parses JSON text into result records and assigns transcript words to speakers. Each parse
 * function goes through the same steps: parse the text, check that the document is of the wanted
 * kind, then decode it recursively through the schema tables. Field carries the path down that
 * recursion, so an error names the exact value at fault. Keys that the tables do not list are
 * ignored. The speaker functions work on a decoded Transcript and rely on the start order that
 * parseTranscript enforces.
 */
#include "av/records/ResultReading.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "av/records/Schema.h"

namespace vantrel {
namespace {

using nlohmann::json;

json parseDocument(std::string_view text) {
  // nlohmann prefixes its own exception id; the rest is the useful part.
  auto reason = [](const json::exception& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
  };
  try {
    // parse_error derives from json::exception, so its handler has to stay first or syntax errors
    // would be reported as unreadable values.
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    throw ResultError("not JSON: " + reason(e));
  } catch (const json::exception& e) {
    // Well-formed text with a value nothing can hold, such as 1e400.
    throw ResultError("unreadable JSON: " + reason(e));
  }
}

// A field reader that knows the path of the value it reads, for the error text.
class Field {
 public:
  // Keeps a reference to the value, not a copy, so the parsed document must outlive every Field
  // made from it.
  Field(const json& value, std::string path) : v_(value), path_(std::move(path)) {}

  const json& object() const {
    if (!v_.is_object()) fail("is not an object");
    return v_;
  }
  // Extends the path before looking at the result, so a missing key is named in full: "s" under
  // "turns[2]" gives "turns[2].s is missing".
  Field member(const char* key) const {
    const json& o = object();
    auto it = o.find(key);
    std::string p = path_.empty() ? key : path_ + "." + key;
    if (it == o.end()) throw ResultError(p + " is missing");
    return Field(*it, p);
  }
  const json& array() const {
    if (!v_.is_array()) fail("is not an array");
    return v_;
  }
  // Does no checking of its own. Call size() first, which rejects a value that is not an array,
  // and keep i below it.
  Field element(size_t i) const { return Field(v_[i], path_ + "[" + std::to_string(i) + "]"); }
  size_t size() const { return array().size(); }

  double number() const {
    if (!v_.is_number()) fail("is not a number");
    double d = v_.get<double>();
    if (!std::isfinite(d)) fail("is not a finite number");
    return d;
  }
  double time() const {
    double d = number();
    if (d < 0) fail("is negative");
    return d;
  }
  int64_t count() const {
    // A number written with a fraction, such as 3.0, is a float to the parser and is rejected
    // here.
    if (!v_.is_number_integer()) fail("is not an integer");
    int64_t n = v_.get<int64_t>();
    if (n < 0) fail("is negative");
    return n;
  }
  std::string text() const {
    if (!v_.is_string()) fail("is not a string");
    return v_.get<std::string>();
  }
  [[noreturn]] void fail(const std::string& what) const { throw ResultError(path_ + " " + what); }
  const std::string& path() const { return path_; }

 private:
  const json& v_;
  std::string path_;
};

// Names the kind of document that was given instead, which is the usual mistake.
void requireKind(const json& doc, const char* wanted, const char* marker) {
  if (!doc.is_object()) throw ResultError("not a " + std::string(wanted) + " result: the document is not an object");
  // Faces and text results share the "frames" marker, so this test does not tell them apart; the
  // difference shows up when the first frame lacks "faces" or "lines".
  if (doc.contains(marker)) return;
  std::string kind = doc.contains("words")                           ? "a transcribe result"
                     : doc.contains("count")                         ? "a masks result"
                     : doc.contains("frames") && doc.contains("fps") ? "a faces or text result"
                                                                     : "";
  if (!kind.empty()) throw ResultError("not a " + std::string(wanted) + " result: it is " + kind);
  throw ResultError("not a " + std::string(wanted) + " result: \"" + marker + "\" is missing");
}

template <class T>
T valueOf(const Field& f, schema::Check check) {
  // The member's type picks the reader first. The check is consulted for doubles alone, to decide
  // whether a negative value is allowed.
  if constexpr (std::is_same_v<T, std::string>) {
    return f.text();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return f.count();
  } else {
    return check == schema::Check::time ? f.time() : f.number();
  }
}

template <class Record>
Record decodeRecord(const Field& f);

template <class Record, class T>
void decodeField(const Field& f, Record& r, const schema::Scalar<Record, T>& field) {
  r.*field.member = valueOf<T>(f.member(field.key), field.check);
}

template <class Record, class Element>
void decodeField(const Field& f, Record& r, const schema::List<Record, Element>& field) {
  const Field items = f.member(field.key);
  std::vector<Element>& out = r.*field.member;
  // The size() call also proves that the value is an array, which element() depends on in the
  // loop.
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) out.push_back(decodeRecord<Element>(items.element(i)));
}

// What a record must hold beyond the types of its fields.
template <class Record>
void checkRecord(const Field&, const Record&) {}

// Equal times pass, so a word or turn of zero length is valid.
void checkInterval(const Field& f, double s, double e) {
  if (e < s) f.fail("ends before it starts");
}

template <>
void checkRecord(const Field& f, const Word& w) {
  checkInterval(f, w.s, w.e);
}

template <>
void checkRecord(const Field& f, const SpeakerTurn& turn) {
  // Goes through member() again only to get the longer path, so the error reads "turns[0].spk is
  // empty".
  if (turn.spk.empty()) f.member("spk").fail("is empty");
  checkInterval(f, turn.s, turn.e);
}

template <class Record>
Record decodeRecord(const Field& f) {
  Record r;
  schema::forEachField<Record>([&](const auto& field) { decodeField(f, r, field); });
  // Runs after all fields are filled, because the interval checks compare two of them. Records
  // without a specialization get the empty template.
  checkRecord(f, r);
  return r;
}

}  // namespace

Transcript parseTranscript(std::string_view text) {
  json doc = parseDocument(text);
  requireKind(doc, "transcribe", "words");
  Transcript t = decodeRecord<Transcript>(Field(doc, ""));
  // Equal starts are accepted. wordSpeakers needs this order for its binary search.
  for (size_t i = 1; i < t.turns.size(); ++i)
    if (t.turns[i].s < t.turns[i - 1].s) throw ResultError("turns[" + std::to_string(i) + "] is out of start order");
  return t;
}

FaceTrackResult parseFaceTrack(std::string_view text) {
  json doc = parseDocument(text);
  requireKind(doc, "faces", "frames");
  return decodeRecord<FaceTrackResult>(Field(doc, ""));
}

TextResult parseTextResult(std::string_view text) {
  json doc = parseDocument(text);
  requireKind(doc, "text", "frames");
  return decodeRecord<TextResult>(Field(doc, ""));
}

std::vector<std::string> speakerLabels(const Transcript& t) {
  std::vector<std::string> labels;
  for (const auto& turn : t.turns)
    if (std::find(labels.begin(), labels.end(), turn.spk) == labels.end()) labels.push_back(turn.spk);
  // Comparing lengths first puts "S2" before "S10", which plain text order would reverse.
  std::sort(labels.begin(), labels.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return labels;
}

std::vector<int> wordSpeakers(const Transcript& t, const std::vector<std::string>& labels) {
  std::map<std::string, int> index;
  for (size_t i = 0; i < labels.size(); ++i) index[labels[i]] = static_cast<int>(i);
  // Turns are sorted by start; the running maximum of their ends bounds a backward scan.
  std::vector<double> reach(t.turns.size());
  // Turns ending at 9, 3 and 5 give a reach of 9, 9 and 9, so a long early turn is still found
  // behind shorter ones.
  for (size_t i = 0; i < t.turns.size(); ++i) reach[i] = std::max(t.turns[i].e, i ? reach[i - 1] : t.turns[i].e);

  std::vector<int> out(t.words.size(), -1);
  for (size_t k = 0; k < t.words.size(); ++k) {
    const Word& w = t.words[k];
    // n counts the turns that start no later than the word ends; those after them cannot overlap
    // it.
    size_t n = std::upper_bound(t.turns.begin(), t.turns.end(), w.e,
                                [](double e, const SpeakerTurn& turn) { return e < turn.s; }) -
               t.turns.begin();
    double best = -1;
    int bestTurn = -1;
    // Stops at the first position where no turn up to it ends at or after the word's start. For a
    // word from 4 to 5 and turns 0 to 4.25 and 4.25 to 6, the overlaps are 0.75, then 0.25, so the
    // second turn is kept.
    for (size_t i = n; i-- > 0 && reach[i] >= w.s;) {
      const SpeakerTurn& turn = t.turns[i];
      if (turn.e < w.s) continue;
      double overlap = std::min(turn.e, w.e) - std::max(turn.s, w.s);
      // Scanning backwards, so an equal overlap moves the choice to the earlier turn.
      if (overlap >= best && (overlap > 0 || w.e == w.s)) best = overlap, bestTurn = static_cast<int>(i);
    }
    // at() throws std::out_of_range when a chosen turn's label is not in `labels`, so pass the
    // list speakerLabels() gives for the same transcript.
    if (bestTurn >= 0) out[k] = index.at(t.turns[static_cast<size_t>(bestTurn)].spk);
  }
  return out;
}

}  // namespace vantrel
