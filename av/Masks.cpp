#include "av/Commands.h"

namespace vantrel {

int64_t personMasks(const std::string&, double, double, const std::string&) {
  throw UnavailableError("person segmentation is not available in this build");
}

}  // namespace vantrel
