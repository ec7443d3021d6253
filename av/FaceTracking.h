#pragma once
// How the faces command drives its detectors on one frame: a whole-frame landmark pass, then a
// tile search that remembers the tile where a face was last found.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "av/records/Records.h"
#include "platform/vision/faces/FaceDetector.h"

namespace vantrel {

using platform::vision::FaceObservation;
using platform::vision::NormalizedRect;

// Four overlapping regions, 0.6 of the frame each way, lower-left origin: lower left, lower right,
// upper left, upper right.
inline constexpr std::array<NormalizedRect, 4> faceTiles{{
    {0.0, 0.0, 0.6, 0.6},
    {0.4, 0.0, 0.6, 0.6},
    {0.0, 0.4, 0.6, 0.6},
    {0.4, 0.4, 0.6, 0.6},
}};

// The detectors bound to one frame.
class FrameFaceDetectors {
 public:
  virtual ~FrameFaceDetectors() = default;
  // Faces found over the whole frame, with landmarks.
  virtual std::vector<FaceObservation> landmarks() = 0;
  // Landmarks for the given boxes.
  virtual std::vector<FaceObservation> landmarks(const std::vector<NormalizedRect>& faces) = 0;
  // Face boxes inside each of `tiles` (indices into faceTiles), in whole-frame coordinates, one
  // list per tile in the order asked. The tiles may be searched at the same time.
  virtual std::vector<std::vector<NormalizedRect>> rectangles(const std::vector<int>& tiles) = 0;
};

// The detection network's detectors over one frame's grey picture; the tiles are searched on several
// cores.
std::unique_ptr<FrameFaceDetectors> frameFaceDetectors(const platform::vision::FaceDetector& detector,
                                                       platform::vision::GrayImageView image);

// The faces of one frame. `tile` is the remembered tile, read and updated.
std::vector<FaceObservation> facesIn(FrameFaceDetectors& detectors, std::optional<int>& tile);

// A result record from an observation: top-left origin, mouth as the inner-lip opening over the
// face box height.
Face faceFrom(const FaceObservation& observation);

}  // namespace vantrel
