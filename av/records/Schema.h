/*
 * Ties JSON keys to struct members at compile time. forEachField picks the Table specialization of
 * a record and passes its entries on one by one, each as a Scalar or a List, and callers overload
 * on those two types to treat them differently. A List leads to the table of its element type, so
 * nested records are handled by recursion. A struct member without an entry here is neither
 * written nor read, and nothing reports it.
 */
#pragma once
// The result records' one field table: each record's keys in their written order, the member each
// key holds and how a reader checks its value. The JSON writer and the results reader both walk
// it, so a field added here is written and read alike.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "av/records/Records.h"

namespace vantrel::schema {

// What a reader accepts for a value.
enum class Check {
  // For a double the reader distinguishes just this and `time`; whole numbers and strings are
  // recognised by the member's type.
  number,  // a finite number
  time,    // a finite number, not negative
  count,   // a whole number, not negative
  text,    // a string
};

// T comes from the member pointer, so an entry whose type differs from the struct's member does
// not compile.
template <class Record, class T>
struct Scalar {
  const char* key;
  T Record::*member;
  Check check;
};

// An array of records, each with a table of its own.
template <class Record, class Element>
struct List {
  // Carries no Check, since the values inside each element are checked through the element's own
  // table.
  const char* key;
  std::vector<Element> Record::*member;
};

// Left undefined on purpose of the lookup: using a record that has no specialization stops the
// build.
template <class Record>
struct Table;

template <>
struct Table<Word> {
  // Tuple order is the order of keys in the output, so moving an entry changes the written bytes.
  static constexpr std::tuple fields{Scalar<Word, std::string>{"w", &Word::w, Check::text},
                                     Scalar<Word, double>{"s", &Word::s, Check::time},
                                     Scalar<Word, double>{"e", &Word::e, Check::time}};
};

template <>
struct Table<SpeakerTurn> {
  static constexpr std::tuple fields{Scalar<SpeakerTurn, std::string>{"spk", &SpeakerTurn::spk, Check::text},
                                     Scalar<SpeakerTurn, double>{"s", &SpeakerTurn::s, Check::time},
                                     Scalar<SpeakerTurn, double>{"e", &SpeakerTurn::e, Check::time}};
};

// "words" holds Word entries here, with times; the key of the same name in TextLine holds TextWord
// entries, with boxes.
template <>
struct Table<Transcript> {
  static constexpr std::tuple fields{Scalar<Transcript, double>{"duration", &Transcript::duration, Check::time},
                                     List<Transcript, Word>{"words", &Transcript::words},
                                     List<Transcript, SpeakerTurn>{"turns", &Transcript::turns}};
};

template <>
struct Table<Face> {
  // Plain numbers, so a box that reaches to negative coordinates is still read back.
  static constexpr std::tuple fields{
      Scalar<Face, double>{"x", &Face::x, Check::number}, Scalar<Face, double>{"y", &Face::y, Check::number},
      Scalar<Face, double>{"w", &Face::w, Check::number}, Scalar<Face, double>{"h", &Face::h, Check::number},
      Scalar<Face, double>{"mouth", &Face::mouth, Check::number}};
};

template <>
struct Table<FaceFrame> {
  static constexpr std::tuple fields{Scalar<FaceFrame, double>{"t", &FaceFrame::t, Check::time},
                                     List<FaceFrame, Face>{"faces", &FaceFrame::faces}};
};

template <>
struct Table<FaceTrackResult> {
  // The sizes must be whole and not negative, but fps is only required to be finite: zero or a
  // negative rate passes.
  static constexpr std::tuple fields{Scalar<FaceTrackResult, int64_t>{"width", &FaceTrackResult::width, Check::count},
                                     Scalar<FaceTrackResult, int64_t>{"height", &FaceTrackResult::height, Check::count},
                                     Scalar<FaceTrackResult, double>{"fps", &FaceTrackResult::fps, Check::number},
                                     List<FaceTrackResult, FaceFrame>{"frames", &FaceTrackResult::frames}};
};

template <>
struct Table<TextWord> {
  // "w" is the word's text in this record, which is why its box uses "width" and "height" where
  // TextLine has "w" and "h".
  static constexpr std::tuple fields{Scalar<TextWord, std::string>{"w", &TextWord::w, Check::text},
                                     Scalar<TextWord, double>{"x", &TextWord::x, Check::number},
                                     Scalar<TextWord, double>{"y", &TextWord::y, Check::number},
                                     Scalar<TextWord, double>{"width", &TextWord::width, Check::number},
                                     Scalar<TextWord, double>{"height", &TextWord::height, Check::number}};
};

template <>
struct Table<TextLine> {
  // The confidence is checked for being finite and for nothing else; no range such as 0 to 1 is
  // enforced.
  static constexpr std::tuple fields{Scalar<TextLine, std::string>{"text", &TextLine::text, Check::text},
                                     Scalar<TextLine, double>{"confidence", &TextLine::confidence, Check::number},
                                     Scalar<TextLine, double>{"x", &TextLine::x, Check::number},
                                     Scalar<TextLine, double>{"y", &TextLine::y, Check::number},
                                     Scalar<TextLine, double>{"w", &TextLine::w, Check::number},
                                     Scalar<TextLine, double>{"h", &TextLine::h, Check::number},
                                     List<TextLine, TextWord>{"words", &TextLine::words}};
};

template <>
struct Table<TextFrame> {
  static constexpr std::tuple fields{Scalar<TextFrame, double>{"t", &TextFrame::t, Check::time},
                                     List<TextFrame, TextLine>{"lines", &TextFrame::lines}};
};

template <>
struct Table<TextResult> {
  // The same four top-level keys as FaceTrackResult. The two documents differ inside "frames",
  // where this one has "lines" and the other "faces".
  static constexpr std::tuple fields{Scalar<TextResult, int64_t>{"width", &TextResult::width, Check::count},
                                     Scalar<TextResult, int64_t>{"height", &TextResult::height, Check::count},
                                     Scalar<TextResult, double>{"fps", &TextResult::fps, Check::number},
                                     List<TextResult, TextFrame>{"frames", &TextResult::frames}};
};

template <>
struct Table<MaskCount> {
  static constexpr std::tuple fields{Scalar<MaskCount, int64_t>{"count", &MaskCount::count, Check::count}};
};

// Calls `each` with every field of `Record`'s table, in order.
template <class Record, class F>
void forEachField(F&& each) {
  // A fold over the comma operator runs left to right, which is what guarantees the table's order:
  // for Word the calls come as w, s, e. `each` is called many times, so it is used as an lvalue
  // and not forwarded.
  std::apply([&](const auto&... field) { (each(field), ...); }, Table<Record>::fields);
}

}  // namespace vantrel::schema
