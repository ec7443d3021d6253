#pragma once
// Internal: the loaders behind Model::load, one per bundle kind.
#include <memory>
#include <string>

#include "platform/ml/Model.h"

namespace platform::ml {

// A bundle holding model.mil (an ML Program).
std::shared_ptr<Model> loadProgramBundle(const std::string& bundle, const ModelConfiguration& configuration);
// A bundle whose stages are the folders model0/, model1/, ... run in order.
std::shared_ptr<Model> loadPipelineBundle(const std::string& bundle, const ModelConfiguration& configuration);
bool isPipelineBundle(const std::string& bundle);

}  // namespace platform::ml
