/*
 * Writes any result record as JSON by walking its field table, recursing wherever a field is a
 * list of records.
 */
#include "av/records/Records.h"

#include "av/records/Schema.h"

namespace vantrel {
namespace {

// Declared ahead because the list overload below calls it for its elements, while its own body
// calls encodeField.
template <class Record>
void encodeRecord(JsonWriter& j, const Record& r);

template <class Record, class T>
void encodeField(JsonWriter& j, const Record& r, const schema::Scalar<Record, T>& f) {
  j.field(f.key, r.*f.member);
}

template <class Record, class Element>
void encodeField(JsonWriter& j, const Record& r, const schema::List<Record, Element>& f) {
  j.key(f.key);
  // The brackets are written for an empty list too, so its key appears with [].
  j.beginArray();
  for (const Element& e : r.*f.member) encodeRecord(j, e);
  j.endArray();
}

template <class Record>
void encodeRecord(JsonWriter& j, const Record& r) {
  j.beginObject();
  schema::forEachField<Record>([&](const auto& f) { encodeField(j, r, f); });
  j.endObject();
}

}  // namespace

void encode(JsonWriter& j, const Transcript& v) { encodeRecord(j, v); }
void encode(JsonWriter& j, const FaceTrackResult& v) { encodeRecord(j, v); }
void encode(JsonWriter& j, const TextResult& v) { encodeRecord(j, v); }
void encode(JsonWriter& j, const MaskCount& v) { encodeRecord(j, v); }

}  // namespace vantrel
