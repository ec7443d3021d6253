#include "av/Commands.h"

namespace vantrel {

FaceTrackResult detectFaces(const std::string&, double) {
  throw UnavailableError("face tracking is not available in this build");
}

}  // namespace vantrel
