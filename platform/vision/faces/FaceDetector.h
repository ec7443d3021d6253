#pragma once
// Face rectangles and face landmarks on 8-bit grey pictures. Boxes are normalised to the picture
// (0 to 1 across its width and height) with the origin at the lower-left corner.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/vision/faces/VisionTypes.h"

namespace platform::vision {

struct GrayImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

struct FaceObservation {
  NormalizedRect boundingBox;
  // The inner-lip outline, points normalised to boundingBox (lower-left origin); absent when the
  // landmark detector gave no outline.
  std::optional<std::vector<NormalizedPoint>> innerLips;
};

// The histogram-of-gradients frontal face detector and the 68-point landmark model.
class FaceDetector {
 public:
  // Loads the landmark model. Without a path it is looked up as "shape_predictor_68_face_landmarks.dat"
  // in $VANTREL_MODEL_DIR, then in the system's dlib data folder. Throws VisionError naming the
  // places it looked.
  static std::shared_ptr<const FaceDetector> load(const std::string& landmarkModelPath = "");
  ~FaceDetector();

  // Finds faces over the whole picture, searched at `scale` times its resolution, and their
  // landmarks on the picture itself. Thread-safe.
  std::vector<FaceObservation> detectLandmarks(const GrayImageView& image, double scale = 1) const;
  // Landmarks for the given face boxes; one observation per box, with that box.
  std::vector<FaceObservation> detectLandmarks(const GrayImageView& image,
                                               const std::vector<NormalizedRect>& faces) const;
  // Face boxes inside `region`, searched at `scale` times the picture's resolution (above 1 so that
  // small faces are seen); boxes come back in whole-picture coordinates. Thread-safe.
  std::vector<NormalizedRect> detectRectangles(const GrayImageView& image, const NormalizedRect& region,
                                               double scale = 2) const;

  static std::string defaultModelPath();

 private:
  FaceDetector();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::vision
