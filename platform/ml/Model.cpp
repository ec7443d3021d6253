/*
 * Defines the static entry points for loading a bundle and listing its functions; both throw a
 * ModelError naming the folder, without reading it.
 */
#include "platform/ml/Model.h"

namespace platform::ml {

std::shared_ptr<Model> Model::load(const std::string& bundleFolder, const ModelConfiguration&) {
  throw ModelError("Failed to load model at " + bundleFolder + ": the program loader is not available yet");
}

std::vector<std::string> Model::functionNames(const std::string& bundleFolder) {
  throw ModelError("Failed to read model at " + bundleFolder + ": the program loader is not available yet");
}

}  // namespace platform::ml
