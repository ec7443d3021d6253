#include "av/records/Records.h"

namespace vantrel {
namespace {

template <class T, class F>
void array(JsonWriter& j, std::string_view key, const std::vector<T>& items, F each) {
  j.key(key);
  j.beginArray();
  for (const T& item : items) each(item);
  j.endArray();
}

}  // namespace

void encode(JsonWriter& j, const Transcript& v) {
  j.beginObject();
  j.field("duration", v.duration);
  array(j, "words", v.words, [&](const Word& w) {
    j.beginObject();
    j.field("w", w.w);
    j.field("s", w.s);
    j.field("e", w.e);
    j.endObject();
  });
  array(j, "turns", v.turns, [&](const SpeakerTurn& t) {
    j.beginObject();
    j.field("spk", t.spk);
    j.field("s", t.s);
    j.field("e", t.e);
    j.endObject();
  });
  j.endObject();
}

void encode(JsonWriter& j, const FaceTrackResult& v) {
  j.beginObject();
  j.field("width", v.width);
  j.field("height", v.height);
  j.field("fps", v.fps);
  array(j, "frames", v.frames, [&](const FaceFrame& f) {
    j.beginObject();
    j.field("t", f.t);
    array(j, "faces", f.faces, [&](const Face& face) {
      j.beginObject();
      j.field("x", face.x);
      j.field("y", face.y);
      j.field("w", face.w);
      j.field("h", face.h);
      j.field("mouth", face.mouth);
      j.endObject();
    });
    j.endObject();
  });
  j.endObject();
}

void encode(JsonWriter& j, const TextResult& v) {
  j.beginObject();
  j.field("width", v.width);
  j.field("height", v.height);
  j.field("fps", v.fps);
  array(j, "frames", v.frames, [&](const TextFrame& f) {
    j.beginObject();
    j.field("t", f.t);
    array(j, "lines", f.lines, [&](const TextLine& l) {
      j.beginObject();
      j.field("text", l.text);
      j.field("confidence", l.confidence);
      j.field("x", l.x);
      j.field("y", l.y);
      j.field("w", l.w);
      j.field("h", l.h);
      array(j, "words", l.words, [&](const TextWord& w) {
        j.beginObject();
        j.field("w", w.w);
        j.field("x", w.x);
        j.field("y", w.y);
        j.field("width", w.width);
        j.field("height", w.height);
        j.endObject();
      });
      j.endObject();
    });
    j.endObject();
  });
  j.endObject();
}

void encode(JsonWriter& j, const MaskCount& v) {
  j.beginObject();
  j.field("count", v.count);
  j.endObject();
}

}  // namespace vantrel
