/*
 * Exercises the vision classes on synthetic input: hand-made boxes, uniform pictures and paths
 * that lead nowhere. Picture tests fill a byte vector, wrap it as pointer, width, height and bytes
 * per row, and expect an empty result, or a VisionError when the row length is too short. The
 * blank-picture face test is skipped without its landmark model. One test changes the process
 * environment and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/vision/faces/FaceDetector.h"
#include "platform/vision/text/TextRecognizer.h"
#include "tests/support/TestSupport.h"

#include <leptonica/allheaders.h>

using namespace platform::vision;

TEST(NormalizedRect, IntersectionNeedsSharedArea) {
  // Binary fractions, so that edges meet exactly.
  NormalizedRect a{0.125, 0.125, 0.25, 0.25};
  // Box a spans 0.125 to 0.375 on both axes. A box starting at 0.25 shares the part up to 0.375
  // with it, while one starting at 0.375 shares only an edge, which must not count.
  struct Case {
    NormalizedRect b;
    bool intersects;
  } cases[] = {
      {{0.25, 0.25, 0.25, 0.25}, true},     {{0.375, 0.125, 0.25, 0.25}, false},  // touching edge
      {{0.125, 0.375, 0.25, 0.25}, false},  {{0.375, 0.375, 0.25, 0.25}, false},  // touching corner
      {{0.25, 0.25, 0.0625, 0.0625}, true},                                       // inside
      {{0.25, 0.25, 0, 0.125}, false},                                            // empty
      {{0.5, 0.5, 0.125, 0.125}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a.intersects(c.b), c.intersects) << c.b.x << "," << c.b.y;
    // The answer must not depend on which box is asked.
    EXPECT_EQ(c.b.intersects(a), c.intersects);
  }
}

TEST(FaceDetector, MissingLandmarkModelNamesThePath) {
  try {
    FaceDetector::load("/nonexistent/landmarks.dat");
    FAIL() << "loaded a missing model";
  } catch (const VisionError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/landmarks.dat"), std::string::npos) << e.what();
  }
}

TEST(FaceDetector, BlankPicturesAndDegenerateRegions) {
  if (!std::filesystem::exists(FaceDetector::defaultModelPath()))
    GTEST_SKIP() << "the 68-point landmark model (Debian package libdlib-data) is not installed";
  auto d = FaceDetector::load();
  std::vector<uint8_t> grey(200 * 100, 128);
  GrayImageView view{grey.data(), 200, 100, 200};
  EXPECT_TRUE(d->detectLandmarks(view).empty());
  // This region reaches from 0.4 to 1.0, so it ends at the picture's lower right corner.
  EXPECT_TRUE(d->detectRectangles(view, {0.4, 0.4, 0.6, 0.6}).empty());
  EXPECT_TRUE(d->detectRectangles(view, {1.5, 1.5, 0.6, 0.6}).empty());  // outside the picture
  EXPECT_TRUE(d->detectRectangles(view, {0.2, 0.2, 0, 0}).empty());
  // Refining a given box keeps it, whatever the picture shows.
  auto refined = d->detectLandmarks(view, {{0.25, 0.25, 0.5, 0.5}});
  ASSERT_EQ(refined.size(), 1u);
  EXPECT_EQ(refined[0].boundingBox.x, 0.25);
  EXPECT_EQ(refined[0].boundingBox.height, 0.5);
  // Rows of 10 bytes cannot hold 200 grey pixels, so the view must be refused.
  EXPECT_THROW(d->detectLandmarks(GrayImageView{grey.data(), 200, 100, 10}), VisionError);
}

TEST(RecognizedTextLine, BoxOfARangeIsTheUnionOfOverlappingCharacters) {
  RecognizedTextLine l;
  l.text = "ab c";
  // Offsets are half-open: b is 1 to 2 and c is 3 to 4. The space at 2 has no entry.
  l.characters = {{0, 1, {0.1, 0.2, 0.1, 0.1}}, {1, 2, {0.2, 0.25, 0.1, 0.1}}, {3, 4, {0.4, 0.2, 0.1, 0.05}}};
  auto ab = l.boundingBox(0, 2);
  ASSERT_TRUE(ab);
  EXPECT_DOUBLE_EQ(ab->x, 0.1);
  EXPECT_DOUBLE_EQ(ab->y, 0.2);
  // The union runs from x 0.1 to 0.3 and, because b sits lower, from y 0.2 to 0.35.
  EXPECT_DOUBLE_EQ(ab->width, 0.2);
  EXPECT_DOUBLE_EQ(ab->height, 0.15);
  EXPECT_FALSE(l.boundingBox(2, 3));  // the space has no box
  EXPECT_TRUE(l.boundingBox(1, 4));
}

TEST(TextRecognizer, BlankPictureHasNoLines) {
  TextRecognizer r;
  std::vector<uint8_t> white(320 * 4 * 200, 255);
  EXPECT_TRUE(r.recognize({white.data(), 320, 200, 320 * 4}).empty());
  // Four bytes per pixel need 1280 bytes for a row of 320, so 100 is too few.
  EXPECT_THROW(r.recognize({white.data(), 320, 200, 100}), VisionError);
}

TEST(TextRecognizer, TheImageLibraryUnderneathKeepsOffStandardError) {
  TextRecognizer r;
  // The capture has to exist before the calls below, or their output would miss it.
  vantrel::testing::StderrCapture err;
  // The image library's own complaint about a bad argument, as it makes on some video frames.
  EXPECT_EQ(boxClipToRectangle(nullptr, 10, 10), nullptr);
  std::vector<uint8_t> white(64 * 4 * 48, 255);
  r.recognize({white.data(), 64, 48, 64 * 4});
  EXPECT_EQ(err.text(), "");
}

TEST(TextRecognizer, MissingLanguageDataIsAClearError) {
  auto dir = std::filesystem::temp_directory_path() / "vantrel-empty-tessdata";
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("TESSDATA_PREFIX");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TESSDATA_PREFIX", dir.c_str(), 1);
  // An EXPECT, not an ASSERT, so that a failure still reaches the restoring code below.
  EXPECT_THROW(TextRecognizer(), VisionError);
  if (old)
    setenv("TESSDATA_PREFIX", saved.c_str(), 1);
  else
    unsetenv("TESSDATA_PREFIX");
  std::filesystem::remove_all(dir);
}
