#include "av/Commands.h"

namespace vantrel {

Transcript transcribe(const std::string&, bool) {
  throw UnavailableError("speech recognition is not available in this build");
}

}  // namespace vantrel
