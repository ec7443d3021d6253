#include "av/Commands.h"

namespace vantrel {

TextResult recognizeText(const std::string&, double) {
  throw UnavailableError("text recognition is not available in this build");
}

}  // namespace vantrel
