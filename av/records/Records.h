#pragma once
// The tool's result records. Plain immutable values; their JSON form is fixed by `encode`, which
// writes the keys of each record's table in Schema.h.
#include <cstdint>
#include <string>
#include <vector>

#include "av/records/Json.h"

namespace vantrel {

struct Word {
  std::string w;
  double s = 0;
  double e = 0;
};

struct SpeakerTurn {
  std::string spk;
  double s = 0;
  double e = 0;
};

struct Transcript {
  double duration = 0;
  std::vector<Word> words;
  std::vector<SpeakerTurn> turns;
};

struct Face {
  double x = 0, y = 0, w = 0, h = 0;
  double mouth = 0;
};

struct FaceFrame {
  double t = 0;
  std::vector<Face> faces;
};

struct FaceTrackResult {
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  std::vector<FaceFrame> frames;
};

struct TextWord {
  std::string w;
  double x = 0, y = 0, width = 0, height = 0;
};

struct TextLine {
  std::string text;
  double confidence = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::vector<TextWord> words;
};

struct TextFrame {
  double t = 0;
  std::vector<TextLine> lines;
};

struct TextResult {
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  std::vector<TextFrame> frames;
};

// The masks command's result: {"count":N}.
struct MaskCount {
  int64_t count = 0;
};

void encode(JsonWriter& j, const Transcript& v);
void encode(JsonWriter& j, const FaceTrackResult& v);
void encode(JsonWriter& j, const TextResult& v);
void encode(JsonWriter& j, const MaskCount& v);

// The whole document for a record; throws JsonEncodingError for a non-finite double.
template <class Record>
std::string toJSON(const Record& r) {
  JsonWriter j;
  encode(j, r);
  return j.take();
}

}  // namespace vantrel
