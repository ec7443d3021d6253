/*
 * Checks text recognition at two levels. Hand-built lines go through wordRanges and textFrameFrom
 * with near-exact expectations, while clips rendered by ffmpeg go through recognizeText and, in
 * one case, on to toJSON, with tolerances on the positions. The hand-built boxes measure y upward
 * from the bottom of the picture and the resulting frames measure it downward from the top, which
 * is why expected values carry a 1 - y flip. The rendered tests share a fixture that owns the
 * temporary folder and skips them when the font is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "av/Commands.h"
#include "av/TextRecognition.h"
#include "tests/platform/media/video/VideoFixtures.h"

using namespace vantrel;
using platform::vision::NormalizedRect;
using platform::vision::RecognizedCharacter;
using platform::vision::RecognizedTextLine;
using platform::vision::wordRanges;
using vantrel::fixtures::TempDir;

namespace {

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> out;
  // Ranges are byte offsets with an exclusive end, so the length is end - begin.
  for (const auto& r : wordRanges(text)) out.push_back(text.substr(r.begin, r.end - r.begin));
  return out;
}

// A line whose characters sit side by side, 0.01 wide each, from x = 0.1; spaces get no box.
RecognizedTextLine lineOf(const std::string& text, bool withBoxes = true) {
  RecognizedTextLine l;
  l.text = text;
  l.confidence = 0.3f;
  // The box runs from 0.5 to 0.6 above the bottom edge, so its top is 0.4 below the top of the
  // picture.
  l.box = {0.1, 0.5, 0.01 * text.size(), 0.1};
  if (!withBoxes) return l;
  // One entry per byte, so this suits ASCII text; a two-byte letter would be split across two
  // boxes.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    l.characters.push_back({i, i + 1, {0.1 + 0.01 * i, 0.5, 0.01, 0.05 + (text[i] == 'l' ? 0.05 : 0)}});
  }
  return l;
}

}  // namespace

// Commas, slashes and quotes separate words, but the apostrophe inside "don't" does not.
// Punctuation alone gives no words, the same as empty text.
TEST(WordRanges, UnicodeWordBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"Hello, world", {"Hello", "world"}},
      {"Invoice 12/05/2024", {"Invoice", "12", "05", "2024"}},
      {"He said \"hello\"", {"He", "said", "hello"}},
      {"Café au lait", {"Café", "au", "lait"}},
      {"don't stop", {"don't", "stop"}},
      {" -- ... ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wordsOf(c.text), c.words) << c.text;
  // Byte offsets, not UTF-16 units, past a two-byte letter.
  auto r = wordRanges("é x");
  ASSERT_EQ(r.size(), 2u);
  // The é fills bytes 0 and 1 and the space byte 2, so x begins at 3; counted in UTF-16 units it
  // would be 2.
  EXPECT_EQ(r[1].begin, 3u);
  // The byte 0xff cannot occur in UTF-8, so malformed text raises an error instead of yielding
  // ranges.
  EXPECT_THROW(wordRanges("bad \xff byte"), platform::vision::VisionError);
}

TEST(TextFrame, WordsTakeTheUnionOfTheirCharacterBoxes) {
  TextFrame f = textFrameFrom(1.5, {lineOf("Hello, world")});
  EXPECT_EQ(f.t, 1.5);
  ASSERT_EQ(f.lines.size(), 1u);
  const TextLine& line = f.lines[0];
  EXPECT_EQ(line.text, "Hello, world");
  // This is 0.3f widened to double, compared exactly: the confidence must pass through without
  // rounding.
  EXPECT_EQ(line.confidence, 0.30000001192092896);
  EXPECT_DOUBLE_EQ(line.y, 1 - 0.6);
  ASSERT_EQ(line.words.size(), 2u);
  EXPECT_EQ(line.words[0].w, "Hello");
  EXPECT_DOUBLE_EQ(line.words[0].x, 0.1);
  // Five letters of 0.01 each; the comma belongs to no word and must not widen the box to 0.06.
  EXPECT_DOUBLE_EQ(line.words[0].width, 0.05);
  EXPECT_DOUBLE_EQ(line.words[0].height, 0.1);  // the tall l's set the height
  EXPECT_DOUBLE_EQ(line.words[0].y, 1 - 0.6);
  EXPECT_EQ(line.words[1].w, "world");
  // "world" starts at index 7, after five letters, a comma and a space.
  EXPECT_DOUBLE_EQ(line.words[1].x, 0.1 + 0.07);
  EXPECT_DOUBLE_EQ(line.words[1].width, 0.05);
}

TEST(TextFrame, WordsWithoutBoxesAreLeftOutButTheLineStays) {
  RecognizedTextLine partly = lineOf("ab cd");
  // The space has no entry, so the characters are a, b, c, d and erasing from index 2 removes
  // exactly "cd".
  partly.characters.erase(partly.characters.begin() + 2, partly.characters.end());  // "cd" loses its boxes
  TextFrame f = textFrameFrom(0, {lineOf("no boxes here", false), partly});
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0].text, "no boxes here");
  EXPECT_TRUE(f.lines[0].words.empty());
  ASSERT_EQ(f.lines[1].words.size(), 1u);
  EXPECT_EQ(f.lines[1].words[0].w, "ab");
  EXPECT_TRUE(textFrameFrom(0, {}).lines.empty());
}

class RealText : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTREL_REQUIRE_FFMPEG();
    // A skip raised in SetUp also keeps the test body from running, so no clip is rendered without
    // the font.
    if (!std::filesystem::exists(font)) GTEST_SKIP() << font << " (Debian package fonts-dejavu-core) is not installed";
  }
  // One drawtext filter per line, text from a file so that no character needs filter escaping.
  std::string drawLine(const std::string& name, const std::string& text, int x, int y, const std::string& when) {
    std::string path = dir.file(name);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // ffmpeg opens the file.
    std::ofstream(path) << text;
    // The single quotes around the enable expression matter: the comma in gte(t,1) would otherwise
    // end the filter.
    return "drawtext=fontfile=" + font + ":textfile='" + path + "':x=" + std::to_string(x) + ":y=" + std::to_string(y) +
           ":fontsize=48:fontcolor=black:enable='" + when + "'";
  }
  TempDir dir;
  std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
};

TEST_F(RealText, RenderedLinesWordsAndBoxes) {
  std::string clip = dir.file("text.mp4");
  // Blank for the first second, then three lines.
  std::string filters = drawLine("a.txt", "Invoice 12/05/2024", 100, 100, "gte(t,1)") + "," +
                        drawLine("b.txt", "He said \"hello there\"", 100, 300, "gte(t,1)") + "," +
                        drawLine("c.txt", "Café au lait", 600, 550, "gte(t,1)") + ",format=yuv420p";
  ASSERT_TRUE(fixtures::ffmpeg(
      "-f lavfi -i color=c=white:s=1280x720:r=10:d=2 -vf \"" + filters + "\" -c:v libx264 -preset ultrafast", clip));
  // One sample a second over two seconds gives t = 0, before the text appears, and t = 1. The
  // blank frame must still be listed.
  TextResult r = recognizeText(clip, 1);
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].t, 0);
  EXPECT_TRUE(r.frames[0].lines.empty());
  EXPECT_EQ(r.frames[1].t, 1);
  const auto& lines = r.frames[1].lines;
  ASSERT_EQ(lines.size(), 3u);

  struct Expected {
    std::string text;
    std::vector<std::string> words;
    // Top left corner as a fraction of the picture, from the pixel positions given to drawtext.
    double x, y;
  } expected[] = {
      {"Invoice 12/05/2024", {"Invoice", "12", "05", "2024"}, 100.0 / 1280, 100.0 / 720},
      {"He said \"hello there\"", {"He", "said", "hello", "there"}, 100.0 / 1280, 300.0 / 720},
      {"Café au lait", {"Café", "au", "lait"}, 600.0 / 1280, 550.0 / 720},
  };
  for (size_t i = 0; i < 3; ++i) {
    const TextLine& l = lines[i];
    EXPECT_EQ(l.text, expected[i].text);
    EXPECT_GT(l.confidence, 0.5);
    EXPECT_LE(l.confidence, 1);
    // The tolerance of 0.02 is about 26 pixels across and 14 down, room for the gap between
    // drawtext's origin and the ink.
    EXPECT_NEAR(l.x, expected[i].x, 0.02) << l.text;
    EXPECT_NEAR(l.y, expected[i].y, 0.02) << l.text;
    EXPECT_NEAR(l.h, 48.0 / 720, 0.03) << l.text;
    std::vector<std::string> words;
    for (const auto& w : l.words) {
      words.push_back(w.w);
      // Every word lies inside its line, left to right.
      EXPECT_GE(w.x, l.x - 1e-9);
      // The 1e-9 absorbs rounding when a position and a size are added.
      EXPECT_LE(w.x + w.width, l.x + l.w + 1e-9);
      EXPECT_GE(w.y, l.y - 1e-9);
      EXPECT_LE(w.y + w.height, l.y + l.h + 1e-9);
    }
    EXPECT_EQ(words, expected[i].words);
    for (size_t k = 1; k < l.words.size(); ++k) EXPECT_GT(l.words[k].x, l.words[k - 1].x + l.words[k - 1].width);
  }

  std::string json = toJSON(r);
  // Slashes and quotes are escaped in the JSON, whereas é stays as plain UTF-8.
  EXPECT_NE(json.find("\"text\":\"Invoice 12\\/05\\/2024\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"text\":\"He said \\\"hello there\\\"\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"w\":\"Café\""), std::string::npos) << json;
}

TEST_F(RealText, FramesRecognisedInParallelStayInFileOrder) {
  // Each frame shows its own number.
  std::string clip = dir.file("numbers.mp4");
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i color=c=white:s=400x120:r=10:d=2 -vf \"drawtext=fontfile=" + font +
                                   ":text='Frame %{n}':x=20:y=30:fontsize=48:fontcolor=black,format=yuv420p\" "
                                   "-c:v libx264 -preset ultrafast",
                               clip));
  // The sampling rate equals the clip's 10 frames a second, so its 20 frames are each read once.
  TextResult r = recognizeText(clip, 10);
  ASSERT_EQ(r.frames.size(), 20u);
  for (size_t i = 0; i < r.frames.size(); ++i) {
    EXPECT_NEAR(r.frames[i].t, i / 10.0, 1e-9);
    ASSERT_EQ(r.frames[i].lines.size(), 1u) << "frame " << i;
    // The text names the frame it came from, so two swapped results show up here even if their
    // times look right.
    EXPECT_EQ(r.frames[i].lines[0].text, "Frame " + std::to_string(i));
  }
}

TEST_F(RealText, CaptionsOverABusyPicture) {
  // Outlined, boxed and shadowed captions over a colourful fractal: light type on every shade.
  struct Caption {
    // The style follows the text in the filter; in the second caption, w-text_w-60 leaves 60
    // pixels to the right edge.
    std::string text, style;
  } captions[] = {
      {"Breaking news from the harbour", "x=80:y=80:fontsize=40:fontcolor=white:borderw=3:bordercolor=black"},
      {"Meeting at noon, room 12",
       "x=(w-text_w-60):y=330:fontsize=32:fontcolor=yellow:box=1:boxcolor=black@0.6:boxborderw=8"},
      {"Live from the harbour", "x=80:y=640:fontsize=44:fontcolor=white:shadowx=3:shadowy=3:shadowcolor=black"},
  };
  std::string filters;
  for (size_t i = 0; i < 3; ++i) {
    std::string path = dir.file("caption" + std::to_string(i) + ".txt");
    std::ofstream(path) << captions[i].text;
    // The trailing comma lets the next caption, or the final format filter, follow directly.
    filters += "drawtext=fontfile=" + font + ":textfile='" + path + "':" + captions[i].style + ",";
  }
  std::string clip = dir.file("captions.mp4");
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i mandelbrot=s=1280x720:r=10 -t 0.5 -vf \"" + filters +
                                   "format=yuv420p\" -c:v libx264 -preset ultrafast",
                               clip));
  TextResult r = recognizeText(clip, 2);
  ASSERT_EQ(r.frames.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& l : r.frames[0].lines) texts.push_back(l.text);
  // Comparing the whole list also catches text falsely read out of the fractal, and fixes the
  // order from top to bottom.
  EXPECT_EQ(texts, (std::vector<std::string>{captions[0].text, captions[1].text, captions[2].text}));
}
