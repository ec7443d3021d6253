/*
 * Gives compute units their names and finds input and output descriptions by exact name; the
 * pointers returned lead into the description's own vectors, so changing those can invalidate
 * them, and an unknown name gives null.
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
