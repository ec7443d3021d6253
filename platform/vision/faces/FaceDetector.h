#pragma once
// Face rectangles and face landmarks on 8-bit grey pictures. Boxes are normalised to the picture
// (0 to 1 across its width and height) with the origin at the lower-left corner.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/vision/faces/FaceNetwork.h"
#include "platform/vision/faces/VisionTypes.h"

namespace platform::vision {

struct FaceObservation {
  NormalizedRect boundingBox;
  // The inner-lip outline, points normalised to boundingBox (lower-left origin); absent when the
  // landmark detector gave no outline.
  std::optional<std::vector<NormalizedPoint>> innerLips;
};

// The face detection network file the package installs.
inline constexpr const char* kFaceDetectionModel = "face_detection_short_range.tflite";

// How a search finds faces: the smallest face looked for, in pixels of the picture (faces well
// under it are not reported, so that each search answers for a known range of sizes), the largest
// (0: up to the whole region), and the scores a face needs.
struct FaceSearch {
  double minFace = 40;
  double maxFace = 0;
  // A candidate needs minScore in the search, then minVerifiedScore when the network looks at it
  // again centred and at its best size; textures that pass the first seldom pass the second.
  float minScore = 0.6f;
  float minVerifiedScore = 0.68f;
};

// Faces found by the face detection network over an image pyramid of windows, and the 68-point
// landmark model for the inner lips.
class FaceDetector {
 public:
  // Loads the landmark model and the detection network. Without a path the landmark model is looked
  // up as "shape_predictor_68_face_landmarks.dat" in $VANTREL_MODEL_DIR, then in the system's dlib
  // data folder; without one the network is looked up as kFaceDetectionModel in the package's model
  // folders. Throws VisionError naming the places it looked.
  static std::shared_ptr<const FaceDetector> load(const std::string& landmarkModelPath = "",
                                                  const std::string& networkPath = "");
  ~FaceDetector();

  // Finds faces over the whole picture, and their landmarks. Thread-safe.
  std::vector<FaceObservation> detectLandmarks(const GrayImageView& image, const FaceSearch& search = {}) const;
  // Landmarks for the given face boxes; one observation per box, with that box.
  std::vector<FaceObservation> detectLandmarks(const GrayImageView& image,
                                               const std::vector<NormalizedRect>& faces) const;
  // Face boxes found inside `region`, in whole-picture coordinates. Thread-safe.
  std::vector<NormalizedRect> detectRectangles(const GrayImageView& image, const NormalizedRect& region,
                                               const FaceSearch& search = {}) const;

  // The faces found inside `region` in the picture's pixels, with both scores. Thread-safe.
  std::vector<FaceCandidate> detectCandidates(const GrayImageView& image, const NormalizedRect& region,
                                              const FaceSearch& search = {}) const;

  static std::string defaultModelPath();
  static std::string defaultNetworkPath();

 private:
  FaceDetector();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::vision
