/*
 * Resolves features by name with a linear scan, yielding null for a name that isn't listed, and
 * supplies the Model behaviour for models without state, where both stateful calls throw.
 */
#include "platform/ml/Model.h"

namespace platform::ml {

const char* computeUnitsName(ComputeUnits u) {
  switch (u) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // Reached only when the value matches no enumerator, for example one cast from an integer; the
  // caller still gets a printable name.
  return "all";
}

const FeatureDescription* ModelDescription::input(const std::string& name) const {
  for (const auto& f : inputs)
    if (f.name == name) return &f;
  return nullptr;
}

const FeatureDescription* ModelDescription::output(const std::string& name) const {
  for (const auto& f : outputs)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace platform::ml

namespace platform::ml {

std::shared_ptr<ModelState> Model::makeState() const {
  throw ModelError("Failed to make a state for " + bundlePath() + ": the model keeps no state");
}

DictionaryFeatureProvider Model::predict(const FeatureProvider&, ModelState&, const PredictionOptions&) {
  throw ModelError(bundlePath() + ": the model keeps no state; predict without one");
}

}  // namespace platform::ml
