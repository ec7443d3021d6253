/*
 * Holds the result reader to the writer and to its own error messages. Sample records are written,
 * parsed and written again, and both texts must be equal. Faulty documents must then raise a
 * ResultError whose message gives the path of the bad field.
 */
#include "av/records/ResultReading.h"

#include <gtest/gtest.h>

#include <string>

#include "av/records/Records.h"

using namespace vantrel;

namespace {

// The slash and the quotes are escaped in the JSON, so the reader has to undo both to get the
// words back.
Transcript sampleTranscript() {
  return {12.2, {{"a/b", 0.48, 0.64}, {"\"q\"", 1.12, 1.28}}, {{"S1", 0.16, 1.28}, {"S2", 1.5, 2}}};
}

// The five numbers of the face all differ, so two swapped fields would show. The second frame has
// no faces and must still come back as a frame.
FaceTrackResult sampleFaces() { return {1280, 720, 5, {{0, {{0.42, 0.12, 0.1, 0.18, 0.09}}}, {0.2, {}}}}; }

// The line's text has two words but its list only one, so the words must come from the list and
// not from splitting the text.
TextResult sampleText() {
  return {640, 480, 2, {{0.5, {{"VANTREL DEMO", 0.93, 0.1, 0.8, 0.5, 0.1, {{"VANTREL", 0.1, 0.8, 0.3, 0.1}}}}}}};
}

}  // namespace

// What the tool writes, the reader reads back to the same record: every field of every table
// makes the trip, and writing the record read gives the same bytes.
TEST(ResultReading, WrittenRecordsReadBackWhole) {
  const std::string transcript = toJSON(sampleTranscript());
  EXPECT_EQ(toJSON(parseTranscript(transcript)), transcript);
  const std::string faces = toJSON(sampleFaces());
  EXPECT_EQ(toJSON(parseFaceTrack(faces)), faces);
  const std::string text = toJSON(sampleText());
  EXPECT_EQ(toJSON(parseTextResult(text)), text);
}

// Paths count from zero, as in frames[0].lines[0].words[0].width, and top-level fields stand
// alone. An absent key is "missing", while a null is present with the wrong type. A document of
// another kind is reported as such, not by the first field it lacks.
TEST(ResultReading, VideoResultsNameTheFieldThatIsWrong) {
  struct Case {
    const char* json;
    const char* error;
    bool text;  // a text result, else faces
  } cases[] = {
      {R"({"width":-1,"height":1,"fps":5,"frames":[]})", "width is negative", false},
      {R"({"width":1.5,"height":1,"fps":5,"frames":[]})", "width is not an integer", false},
      {R"({"width":1,"height":1,"fps":"5","frames":[]})", "fps is not a number", false},
      {R"({"width":1,"height":1,"fps":5,"frames":{}})", "frames is not an array", false},
      {R"({"width":1,"height":1,"fps":5,"frames":[{"t":-0.5,"faces":[]}]})", "frames[0].t is negative", false},
      {R"({"width":1,"height":1,"fps":5,"frames":[{"t":0,"faces":[{"x":0,"y":0,"w":0,"h":0}]}]})",
       "frames[0].faces[0].mouth is missing", false},
      {R"({"width":1,"height":1,"fps":5,"frames":[{"t":0,"faces":[7]}]})", "frames[0].faces[0] is not an object",
       false},
      {R"({"width":1,"height":1,"fps":5,"frames":[{"t":0,"lines":[{"text":"a","confidence":1,"x":0,"y":0,"w":0,"h":0,"words":[{"w":"a","x":0,"y":0,"width":null,"height":0}]}]}]})",
       "frames[0].lines[0].words[0].width is not a number", true},
      {R"({"width":1,"height":1,"fps":5,"frames":[{"t":0,"lines":[{"text":3}]}]})",
       "frames[0].lines[0].text is not a string", true},
      {R"({"duration":1,"words":[],"turns":[]})", "not a faces result: it is a transcribe result", false},
  };
  for (const Case& c : cases) {
    try {
      if (c.text)
        parseTextResult(c.json);
      else
        parseFaceTrack(c.json);
      // ADD_FAILURE records the case and lets the loop go on, where FAIL would leave the test at
      // the first one.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ResultError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.json;
    }
  }
}
